"""A headless Chromium driven over the Chrome DevTools Protocol, with nothing but
python3-websockets: start the browser, open an isolated page, touch it, read
its DOM and take a screenshot. Every wait has a deadline.
"""

import asyncio
import base64
import itertools
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time

import websockets

CHROMIUM = os.environ.get("DROVIX_CHROMIUM") or "/usr/bin/chromium"
START_TIMEOUT = 20.0  # the browser's first start on a cold disk
CALL_TIMEOUT = 10.0  # one DevTools command
POLL = 0.03  # how often a page condition is re-read


class BrowserError(AssertionError):
    pass


class Chromium:
    """One headless Chromium process; its DevTools address is read from stderr."""

    def __init__(self, width=900, height=420):
        self.profile = tempfile.mkdtemp(prefix="drovix-chromium-")
        self.args = [
            CHROMIUM,
            "--headless=new",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--disable-dev-shm-usage",
            # timers of a page must keep their pace even though no one looks at it
            "--disable-background-timer-throttling",
            "--disable-renderer-backgrounding",
            "--disable-backgrounding-occluded-windows",
            f"--user-data-dir={self.profile}",
            "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=0",
            f"--window-size={width},{height}",
            "about:blank",
        ]
        self.proc = subprocess.Popen(
            self.args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
        )
        self.lines = []
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.ws_url = self._wait_devtools()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip()
            self.lines.append(line)
            self._lines.put(line)
        self._lines.put(None)

    def _wait_devtools(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.close()
                raise BrowserError(f"chromium gave no DevTools address in {START_TIMEOUT}s:\n{self.tail()}")
            try:
                line = self._lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                self.close()
                raise BrowserError(f"chromium exited before it listened:\n{self.tail()}")
            m = re.search(r"DevTools listening on (ws://\S+)", line)
            if m:
                return m.group(1)

    def tail(self, n=30):
        return "\n".join(self.lines[-n:])

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        shutil.rmtree(self.profile, ignore_errors=True)


class DevTools:
    """One DevTools WebSocket: commands with replies, and events by name."""

    def __init__(self, ws):
        self.ws = ws
        self._ids = itertools.count(1)
        self._pending = {}
        self._events = []  # (method, sessionId, params), in order of arrival
        self._changed = asyncio.Event()
        self._task = asyncio.ensure_future(self._pump())

    @classmethod
    async def connect(cls, url):
        ws = await websockets.connect(url, open_timeout=5, close_timeout=2, ping_interval=None, max_size=2**27)
        return cls(ws)

    async def _pump(self):
        try:
            async for raw in self.ws:
                msg = json.loads(raw)
                if "id" in msg:
                    fut = self._pending.pop(msg["id"], None)
                    if fut and not fut.done():
                        fut.set_result(msg)
                else:
                    self._events.append((msg.get("method"), msg.get("sessionId"), msg.get("params", {})))
                    self._changed.set()
        except websockets.ConnectionClosed:
            pass
        finally:
            for fut in self._pending.values():
                if not fut.done():
                    fut.set_exception(BrowserError("DevTools connection closed"))

    async def call(self, method, params=None, session=None, timeout=CALL_TIMEOUT):
        msg_id = next(self._ids)
        msg = {"id": msg_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        fut = asyncio.get_running_loop().create_future()
        self._pending[msg_id] = fut
        await self.ws.send(json.dumps(msg))
        try:
            reply = await asyncio.wait_for(fut, timeout)
        except asyncio.TimeoutError:
            raise BrowserError(f"no reply to {method} in {timeout}s") from None
        finally:
            self._pending.pop(msg_id, None)
        if "error" in reply:
            raise BrowserError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    async def event(self, method, session=None, timeout=CALL_TIMEOUT, since=0):
        """The first event ``method`` (of ``session``) at index >= since."""
        deadline = time.monotonic() + timeout
        while True:
            for name, sid, params in self._events[since:]:
                if name == method and (session is None or sid == session):
                    return params
            since = len(self._events)
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError(f"no {method} event in {timeout}s")
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    def mark(self):
        return len(self._events)

    async def close(self):
        self._task.cancel()
        try:
            await self._task
        except (asyncio.CancelledError, Exception):
            pass
        await self.ws.close()


class Page:
    """A page in its own browser context (its own storage), shaped like a phone held
    sideways, with touch input."""

    def __init__(self, devtools, context, target, session):
        self.dt, self.context, self.target, self.session = devtools, context, target, session
        self.fingers = {}  # touch id -> (x, y)

    @classmethod
    async def open(cls, browser_url, width=900, height=420, scale=2):
        dt = await DevTools.connect(browser_url)
        context = (await dt.call("Target.createBrowserContext"))["browserContextId"]
        target = (await dt.call("Target.createTarget", {"url": "about:blank", "browserContextId": context}))[
            "targetId"
        ]
        session = (await dt.call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
        page = cls(dt, context, target, session)
        await page.call("Page.enable")
        await page.call("Runtime.enable")
        await page.call(
            "Emulation.setDeviceMetricsOverride",
            {
                "width": width,
                "height": height,
                "deviceScaleFactor": scale,
                "mobile": True,
                "screenOrientation": {"type": "landscapePrimary", "angle": 90},
            },
        )
        await page.call("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
        return page

    async def call(self, method, params=None, timeout=CALL_TIMEOUT):
        return await self.dt.call(method, params, self.session, timeout)

    async def close(self):
        try:
            await self.dt.call("Target.closeTarget", {"targetId": self.target}, timeout=3)
            await self.dt.call("Target.disposeBrowserContext", {"browserContextId": self.context}, timeout=3)
        finally:
            await self.dt.close()

    # ---- navigation and reading ----------------------------------------

    async def goto(self, url, timeout=CALL_TIMEOUT):
        mark = self.dt.mark()
        result = await self.call("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise BrowserError(f"navigating to {url}: {result['errorText']}")
        await self.dt.event("Page.loadEventFired", self.session, timeout, since=mark)

    async def eval(self, expression):
        result = await self.call(
            "Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True}
        )
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    async def wait_for(self, expression, timeout=5.0, what=None):
        """Re-read ``expression`` until it is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = await self.eval(expression)
            if value:
                return value
            if time.monotonic() >= deadline:
                raise BrowserError(f"page never showed {what or expression} within {timeout}s (last: {value!r})")
            await asyncio.sleep(POLL)

    async def text(self, selector):
        return await self.eval(f"(document.querySelector({json.dumps(selector)}) || {{}}).textContent")

    async def rect(self, selector):
        r = await self.eval(
            f"(() => {{ const e = document.querySelector({json.dumps(selector)}); if (!e) return null;"
            " const r = e.getBoundingClientRect(); return {x: r.x, y: r.y, w: r.width, h: r.height}; })()"
        )
        if not r or r["w"] <= 0 or r["h"] <= 0:
            raise BrowserError(f"{selector} is not on screen: {r}")
        return r

    # ---- touch ------------------------------------------------------------

    async def _touch(self, kind, fingers):
        points = [{"x": x, "y": y, "id": i, "radiusX": 8, "radiusY": 8, "force": 1} for i, (x, y) in fingers.items()]
        await self.call("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})

    async def down(self, finger, x, y):
        """Put ``finger`` down; fingers already down stay where they are."""
        self.fingers[finger] = (x, y)
        await self._touch("touchStart", self.fingers)

    async def move(self, finger, x, y):
        self.fingers[finger] = (x, y)
        await self._touch("touchMove", self.fingers)

    async def up(self, finger):
        """Lift ``finger``; the others stay down. (Chromium releases exactly the
        points a touchEnd lists.)"""
        await self._touch("touchEnd", {finger: self.fingers.pop(finger)})

    async def tap(self, selector, finger=9):
        r = await self.rect(selector)
        await self.down(finger, r["x"] + r["w"] / 2, r["y"] + r["h"] / 2)
        await self.up(finger)

    async def type_text(self, text):
        await self.call("Input.insertText", {"text": text})

    async def screenshot(self, path):
        data = (await self.call("Page.captureScreenshot", {"format": "png"}))["data"]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
