"""The browser controller: the page the companion serves to a phone, driven in a
headless Chromium the way a pilot drives it (touches on the sticks, taps on the
switches) and read back only from its DOM, from a watcher connection to the
companion, or, where the exact packets matter, from a stand-in control link
the test runs itself.

The companion serves the page from its own HTTP server, switched on in its
settings file. While that server is being built, DROVIX_BROWSER_FALLBACK=1
serves the same files with python's http.server next to a companion started
on the command line.
"""

import asyncio
import contextlib
import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest
import websockets

from browser_cdp import CHROMIUM, Chromium, Page
from conftest import AUX_OFF, REPO, Companion, drain, frame, handshake, hud_until, huds, open_client

STATIC = REPO / "assets" / "static"
ARTIFACTS = Path(__file__).resolve().parent / "artifacts"
SCREENSHOT = ARTIFACTS / "browser_controller.png"
FALLBACK = os.environ.get("DROVIX_BROWSER_FALLBACK") == "1"
SERVE_TIMEOUT = 5.0  # for the page to be served once the banner is out

# where a thumb goes on a stick, as fractions of the stick's square: the outer
# few percent lie beyond the knob's travel, so they mean full deflection
TOP, BOTTOM, LEFT_EDGE, RIGHT_EDGE, MIDDLE = 0.03, 0.97, 0.03, 0.97, 0.5


# --------------------------------------------------------------------------
# where the page comes from
# --------------------------------------------------------------------------


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=2.0):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return reply.status, reply.read().decode("utf-8", "replace")


def wait_served(http_port):
    """GET / until it answers with the controller page; returns the failure text
    (None when served)."""
    deadline = time.monotonic() + SERVE_TIMEOUT
    while True:
        try:
            status, body = http_get(f"http://127.0.0.1:{http_port}/")
            if status == 200 and "app.js" in body:
                return None
            problem = f"GET / answered {status} without the controller page"
        except OSError as err:
            problem = f"GET / failed: {err}"
        if time.monotonic() >= deadline:
            return problem
        time.sleep(0.05)


class Site:
    def __init__(self, comp, http_port):
        self.comp, self.http_port = comp, http_port

    def url(self, fragment=""):
        return f"http://127.0.0.1:{self.http_port}/" + (f"#{fragment}" if fragment else "")

    def pair_url(self, ws_port=None, token=None):
        """The page opened from a pairing link (host and port in the fragment)."""
        fragment = f"v=1&h=127.0.0.1&ws={ws_port or self.comp.ws_port}"
        return self.url(fragment + (f"&t={token}" if token else ""))


class SettingsCompanion(Companion):
    """The companion as a user runs it: ports and switches from its settings file."""

    DEFAULTS = {}
    FLAGS = ["--no-usb"]


@pytest.fixture
def companion_site(tmp_path, monkeypatch):
    http_port, ws_port, udp_port = free_port(), free_port(), free_port(socket.SOCK_DGRAM)
    config = tmp_path / "config"
    config.mkdir()
    settings = {
        "version": 2,
        "http_enabled": True,
        "http_port": http_port,
        "ws_port": ws_port,
        "udp_port": udp_port,
        "require_pair_token": False,
        "panel_enabled": False,
        "update_check": False,
        "mdns_enabled": False,
    }
    (config / "settings.json").write_text(json.dumps(settings))
    monkeypatch.setenv("DROVIX_CONFIG_DIR", str(config))
    comp = SettingsCompanion()
    try:
        problem = wait_served(http_port)
        if problem:
            pytest.fail(
                f"the companion does not serve the browser controller on its HTTP port {http_port} "
                f"(settings.json: http_enabled true): {problem}. Until it does, run with "
                f"DROVIX_BROWSER_FALLBACK=1.\ncompanion output:\n{comp.tail()}",
                pytrace=False,
            )
        assert comp.ws_port == ws_port, f"the companion ignored ws_port {ws_port} of settings.json"
        status, body = http_get(f"http://127.0.0.1:{http_port}/config.json")
        assert status == 200 and json.loads(body)["ws_port"] == ws_port, body
        yield Site(comp, http_port)
    finally:
        was_running = comp.alive()
        rc = comp.stop()
    assert not was_running or rc == 0, f"companion did not stop cleanly: {rc}\n{comp.tail()}"


@pytest.fixture
def fallback_site(tmp_path, start_companion):
    """Development stand-in: the companion from the command line, the page files
    from python's http.server, /config.json written next to them."""
    comp = start_companion("--no-pair-token")
    docroot = tmp_path / "www"
    shutil.copytree(STATIC, docroot)
    (docroot / "config.json").write_text(json.dumps({"ws_port": comp.ws_port}))
    http_port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(http_port), "--directory", str(docroot)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        problem = wait_served(http_port)
        assert problem is None, problem
        yield Site(comp, http_port)
    finally:
        server.terminate()
        server.wait(5)


@pytest.fixture
def site(request):
    return request.getfixturevalue("fallback_site" if FALLBACK else "companion_site")


@pytest.fixture(scope="module")
def chromium():
    if not os.access(CHROMIUM, os.X_OK):
        pytest.fail(f"{CHROMIUM} is missing: scripts/setup installs the chromium package", pytrace=False)
    browser = Chromium()
    yield browser
    browser.close()


@contextlib.asynccontextmanager
async def opened(browser, url):
    page = await Page.open(browser.ws_url)
    try:
        await page.goto(url)
        yield page
    except BaseException:
        # leave a picture of what the page showed when the test failed
        name = os.environ.get("PYTEST_CURRENT_TEST", "page").split(" ")[0].split("::")[-1]
        shot = ARTIFACTS / ("failed-" + re.sub(r"[^\w.-]", "_", name) + ".png")
        with contextlib.suppress(Exception):
            await asyncio.wait_for(page.screenshot(str(shot)), 3)
        raise
    finally:
        with contextlib.suppress(Exception):
            await page.close()


# --------------------------------------------------------------------------
# reading and touching the page
# --------------------------------------------------------------------------


RATE_SHOWN = "/^[1-9]\\d* Hz$/.test(document.querySelector('#rate').textContent)"


def switch(channel):
    return f'#switches .switch[data-channel="{channel}"]'


async def link_state(page, state, timeout=5.0):
    await page.wait_for(f"document.querySelector('#link').dataset.state === {json.dumps(state)}", timeout, f"link {state}")


async def granted(page, other_than=None, timeout=5.0):
    """Wait for the page to hold control; returns its client id as it shows it."""
    await link_state(page, "granted", timeout)
    cid = await page.wait_for(
        f"(t => t && t !== {json.dumps(other_than)} ? t : '')(document.querySelector('#client-id').textContent)",
        timeout,
        "its client id",
    )
    assert (await page.text("#link")) == "Control granted"
    return cid


async def armed_shown(page, armed, timeout=5.0):
    text = "ARMED" if armed else "DISARMED"
    await page.wait_for(f"document.querySelector('#arm').textContent === '{text}'", timeout, text)


async def stick_point(page, side, fx, fy):
    r = await page.rect(f"#stick-{side} .gate")
    return r["x"] + fx * r["w"], r["y"] + fy * r["h"]


async def hold(page, finger, side, fx, fy):
    await page.down(finger, *await stick_point(page, side, fx, fy))


async def slide(page, finger, side, fx, fy):
    await page.move(finger, *await stick_point(page, side, fx, fy))


async def watcher(comp):
    ws = await comp.connect("role=watch")
    await handshake(ws)
    return ws


# --------------------------------------------------------------------------
# with the companion
# --------------------------------------------------------------------------


async def test_pilot_arms_and_flips_switches_with_a_thumb_on_the_throttle(site, chromium):
    comp = site.comp
    watch = await watcher(comp)
    # opened without a fragment: the page asks /config.json for the control port
    async with opened(chromium, site.url()) as page:
        pid = await granted(page)
        assert await page.text("#arm") == "DISARMED"

        await hold(page, 0, "left", MIDDLE, BOTTOM)  # throttle at the bottom, thumb stays there
        await page.tap(switch(0))  # a second finger flips the arm switch
        await hud_until(watch, lambda h: h["writer"] == pid and h["aux"][0] == 1, what=f"{pid} armed")
        await armed_shown(page, True)

        await page.tap(switch(1))
        await hud_until(watch, lambda h: h["aux"] == [1, 1, 0, 0, 0], what="rate switch on")
        await page.up(0)
        await drain(watch)

        # thumbs off: the page keeps talking, so the companion never failsafes (2 s of HUD)
        for hud in await huds(watch, 60):
            assert hud["writer"] == pid and hud["aux"] == [1, 1, 0, 0, 0], hud
        await armed_shown(page, True)

        # a picture of the page in flight: attitude from the simulator, right stick held
        sim = asyncio.ensure_future(stream_telemetry(comp, lambda: quat(roll=20, pitch=8, yaw=30), alt=12.5))
        try:
            await hold(page, 1, "right", 0.75, 0.3)
            await page.wait_for("document.querySelector('#attitude').textContent.startsWith('R 20')", what="roll 20")
            await page.wait_for(RATE_SHOWN, what="a link rate")
            await page.screenshot(str(SCREENSHOT))
            await page.up(1)
        finally:
            sim.cancel()


async def test_arm_indicator_follows_the_companion_not_the_switch(site, chromium):
    comp = site.comp
    watch = await watcher(comp)
    # opened from a pairing link: host and control port come from the fragment
    async with opened(chromium, site.pair_url()) as page:
        pid = await granted(page)
        # throttle pushed up and let go: it stays up
        await hold(page, 0, "left", MIDDLE, TOP)
        await page.up(0)
        await page.tap(switch(0))
        await page.wait_for(f"document.querySelector('{switch(0)}').dataset.position === '1'", what="arm switch on")

        # the companion refuses to arm with the throttle up, and the page says so
        await hud_until(watch, lambda h: h["writer"] == pid, what=f"{pid} writing")
        await drain(watch)
        for hud in await huds(watch, 20):
            assert hud["aux"] == AUX_OFF, hud
        assert await page.text("#arm") == "DISARMED"

        # throttle down with the switch still on: now it arms
        await hold(page, 0, "left", MIDDLE, BOTTOM)
        await hud_until(watch, lambda h: h["aux"][0] == 1, what="armed at low throttle")
        await armed_shown(page, True)
        await page.up(0)


async def test_taken_over_page_waits_until_the_pilot_takes_control_back(site, chromium):
    comp = site.comp
    async with opened(chromium, site.pair_url()) as page:
        first = await granted(page)
        other, hello, control = await open_client(comp)  # another device takes over
        assert control["granted"] is True
        await link_state(page, "takenover")
        await page.wait_for("!document.querySelector('#take-control').hidden", what="the take control button")

        # the page must not reconnect (and so steal control back) by itself: 1.5 s of HUD
        # once its old connection is gone
        await hud_until(other, lambda h: h["clients"] == 1, what="the page's old connection gone")
        for hud in await huds(other, 45):
            assert hud["writer"] == hello["id"] and hud["clients"] == 1, hud

        await page.tap("#take-control")
        second = await granted(page, other_than=first)
        with pytest.raises(websockets.ConnectionClosed) as closed:
            while True:
                await asyncio.wait_for(other.recv(), 5)
        assert closed.value.code == 4001
        watch = await watcher(comp)
        await hud_until(watch, lambda h: h["writer"] == second, what=f"{second} writing")


def quat_mul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (
        aw * bx + ax * bw + ay * bz - az * by,
        aw * by - ax * bz + ay * bw + az * bx,
        aw * bz + ax * by - ay * bx + az * bw,
        aw * bw - ax * bx - ay * by - az * bz,
    )


def axis_quat(axis, degrees):
    h = math.radians(degrees) / 2
    v = [0.0, 0.0, 0.0]
    v["xyz".index(axis)] = math.sin(h)
    return (*v, math.cos(h))


def quat(roll=0.0, pitch=0.0, yaw=0.0):
    """Attitude in the simulator's y-up world, body x right, y up, z forward:
    heading about y, then nose up about x, then right side down about z."""
    q = quat_mul(axis_quat("y", yaw), axis_quat("x", -pitch))
    return quat_mul(q, axis_quat("z", -roll))


async def stream_telemetry(comp, attitude, alt=0.0, interval=0.02):
    """Be the simulator: telemetry frames until cancelled, the attitude read anew each time."""
    ts = 0.0
    while True:
        comp.send_udp(frame(ts=ts, pos=(3.0, alt, -4.0), quat=attitude()))
        ts += interval
        await asyncio.sleep(interval)


ATTITUDES = [  # roll, pitch, yaw in degrees: the horizon must ignore the heading
    (30, 0, 0),
    (0, 20, 0),
    (-45, -15, 0),
    (25, 10, 90),
    (-60, 35, -135),
]


async def test_hud_shows_the_simulator_attitude_altitude_and_link(site, chromium):
    comp = site.comp
    current = [quat()]
    async with opened(chromium, site.pair_url()) as page:
        await granted(page)
        assert await page.text("#alive") == "off"  # no simulator yet
        sim = asyncio.ensure_future(stream_telemetry(comp, lambda: current[0], alt=12.34))
        try:
            await page.wait_for("document.querySelector('#alive').textContent === 'live'", what="simulator live")
            await page.wait_for("document.querySelector('#alt').textContent === '12.3 m'", what="altitude 12.3 m")
            await page.wait_for(RATE_SHOWN, what="a link rate")
            for roll, pitch, yaw in ATTITUDES:
                current[0] = quat(roll, pitch, yaw)
                await page.wait_for(
                    f"""(m => m && Math.abs(m[1] - {roll}) <= 1 && Math.abs(m[2] - {pitch}) <= 1)
                        (document.querySelector('#attitude').textContent.match(/R (-?\\d+)°\\s+P (-?\\d+)°/))""",
                    what=f"roll {roll} pitch {pitch} (yaw {yaw})",
                )
        finally:
            sim.cancel()
        # the simulator stops: the page stops calling it live
        await page.wait_for("document.querySelector('#alive').textContent === 'off'", what="simulator gone")


# --------------------------------------------------------------------------
# against a stand-in control link: exactly what the page sends, and how it
# behaves when the link goes wrong
# --------------------------------------------------------------------------


class LinkConn:
    def __init__(self, ws):
        self.ws = ws
        self.query = urllib.parse.parse_qs(urllib.parse.urlsplit(ws.path).query)
        self.packets = asyncio.Queue()

    def param(self, key):
        values = self.query.get(key)
        return values[0] if values else None

    async def greet(self, cid, granted=True, **extra):
        await self.ws.send(json.dumps({"type": "hello", "id": cid, "role": "control", "proto": 1}))
        await self.ws.send(json.dumps({"type": "control", "granted": granted, **extra}))

    async def packet(self, timeout=5.0):
        return await asyncio.wait_for(self.packets.get(), timeout)

    async def packet_until(self, pred, what, timeout=5.0):
        deadline = time.monotonic() + timeout
        last = None
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the page never sent {what} within {timeout}s; last packet: {last}")
            try:
                last = await self.packet(left)
            except asyncio.TimeoutError:
                continue
            if pred(last):
                return last

    async def silent_for(self, seconds):
        """Fails on any packet within ``seconds``."""
        with contextlib.suppress(asyncio.TimeoutError):
            got = await self.packet(seconds)
            raise AssertionError(f"the page sent {got} while it holds no control")


class StandInLink:
    """A WebSocket server on 127.0.0.1 that the page connects to as if it were the
    companion's control link; each connection is handed to the test."""

    async def __aenter__(self):
        self.conns = asyncio.Queue()
        self.server = await websockets.serve(self._serve, "127.0.0.1", 0, ping_interval=None)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await asyncio.wait_for(self.server.wait_closed(), 5)

    async def _serve(self, ws, *_path):
        conn = LinkConn(ws)
        await self.conns.put(conn)
        with contextlib.suppress(websockets.ConnectionClosed):
            async for raw in ws:
                await conn.packets.put(json.loads(raw))

    async def next_conn(self, timeout=5.0):
        return await asyncio.wait_for(self.conns.get(), timeout)

    async def no_conn_for(self, seconds):
        with contextlib.suppress(asyncio.TimeoutError):
            conn = await asyncio.wait_for(self.conns.get(), seconds)
            raise AssertionError(f"the page connected again by itself ({conn.ws.path})")


def sticks(p):
    return p["t"], p["y"], p["p"], p["r"]


async def test_sticks_and_switches_shape_the_packets(site, chromium):
    async with StandInLink() as link:
        async with opened(chromium, site.pair_url(link.port)) as page:
            conn = await link.next_conn()
            await conn.greet("c7")
            assert await granted(page) == "c7"

            # untouched, the page still sends: throttle at the bottom, sticks centred
            first = await conn.packet()
            assert first == {"t": 0, "y": 0, "p": 0, "r": 0, "a": [0, 0, 0, 0, 0]}, first

            # one thumb on each stick at once; up and right are positive
            await hold(page, 0, "left", RIGHT_EDGE, TOP)
            await hold(page, 1, "right", RIGHT_EDGE, TOP)
            await conn.packet_until(lambda p: sticks(p) == (1, 1, 1, 1), "full up and right on both sticks")
            await slide(page, 0, "left", LEFT_EDGE, BOTTOM)
            await slide(page, 1, "right", LEFT_EDGE, BOTTOM)
            await conn.packet_until(lambda p: sticks(p) == (0, -1, -1, -1), "full down and left on both sticks")

            await slide(page, 0, "left", 0.3, 0.25)
            await slide(page, 1, "right", 0.8, 0.6)
            part = await conn.packet_until(
                lambda p: 0.5 < p["t"] < 1 and -1 < p["y"] < 0 and -1 < p["p"] < 0 and 0 < p["r"] < 1,
                "part deflections",
            )
            assert all(round(v, 3) == v for v in sticks(part)), part

            # let go: yaw, pitch and roll spring back, the throttle stays where it was left
            await page.up(0)
            await page.up(1)
            released = await conn.packet_until(lambda p: sticks(p)[1:] == (0, 0, 0), "centred sticks")
            assert released["t"] == part["t"], (part, released)

            # a tap steps a switch to its next position and wraps around after the last
            for channel, positions in [
                (1, [0, 1, 0, 0, 0]),
                (1, [0, 2, 0, 0, 0]),
                (1, [0, 0, 0, 0, 0]),
                (0, [1, 0, 0, 0, 0]),
                (0, [0, 0, 0, 0, 0]),
                (4, [0, 0, 0, 0, 1]),
            ]:
                await page.tap(switch(channel))
                await conn.packet_until(lambda p: p["a"] == positions, f"switches {positions}")


TOKEN = "a+b%2Fc%3D%26%C3%A9"  # form-encoded in the fragment ...
TOKEN_SENT = "a b/c=&é"  # ... and what it stands for


async def test_dropped_link_comes_back_with_the_same_token(site, chromium):
    async with StandInLink() as link:
        async with opened(chromium, site.pair_url(link.port, TOKEN)) as page:
            conn = await link.next_conn()
            assert conn.param("token") == TOKEN_SENT
            await conn.greet("c1")
            await granted(page)

            conn.ws.transport.abort()  # the Wi-Fi drops
            await link_state(page, "connecting")
            again = await link.next_conn(timeout=5)
            assert again.param("token") == TOKEN_SENT
            await again.greet("c2")
            assert await granted(page, other_than="c1") == "c2"


async def test_unpaired_page_stays_off_the_link_until_asked(site, chromium):
    async with StandInLink() as link:
        async with opened(chromium, site.pair_url(link.port, "tok")) as page:
            conn = await link.next_conn()
            await conn.greet("c1")
            await granted(page)
            await conn.ws.send(json.dumps({"type": "control", "granted": False, "reason": "disconnected from the companion window -- pair again to fly"}))
            await conn.ws.close(4002, "unpaired from the companion window")
            await link_state(page, "unpaired")
            assert "unpaired from the companion window" in await page.text("#notice-detail")

            await link.no_conn_for(1.5)  # the first retry after a drop would come at 0.5 s
            # asked to, it tries again, without the token the unpairing revoked
            await page.tap("#retry")
            assert (await link.next_conn()).query == {}


async def test_refused_page_shows_why_sends_nothing_and_pairs_with_the_code(site, chromium):
    detail = "this device sent a pairing token this computer does not recognise"
    async with StandInLink() as link:
        async with opened(chromium, site.pair_url(link.port, "old")) as page:
            conn = await link.next_conn()
            await conn.greet("c1", granted=False, reason="pairing token required", cause="bad_token", detail=detail)
            await link_state(page, "refused")
            assert await page.text("#notice-detail") == detail
            assert "pairing token required" in await page.text("#notice-title")

            # not in control: no packets, not even with a thumb on a stick
            await hold(page, 0, "right", RIGHT_EDGE, TOP)
            await conn.silent_for(0.6)
            await page.up(0)

            await page.tap("#code-input")
            await page.type_text("123 456 789")
            await page.tap("#code-send")
            paired = await link.next_conn()
            assert paired.param("code") == "123456789" and paired.param("token") is None
            await paired.greet("c2", token="fresh")
            await granted(page, other_than="c1")

            # the token the companion handed out is what the page uses from now on
            paired.ws.transport.abort()
            assert (await link.next_conn()).param("token") == "fresh"
