"""The control panel page in a real headless Chromium: what the pilot sees and can do,
and what a page from another origin cannot do to it.

The companion runs with the panel on a port the system chooses; the panel URL is read
from the "[panel] " line it prints.
"""

import asyncio
import functools
import http.server
import json
import re
import threading
import time
import urllib.request
from pathlib import Path

import pytest
import websockets

from browser_cdp import BrowserError, Chromium, Page
from conftest import START_TIMEOUT, Companion, connect, next_hud

ARTIFACTS = Path(__file__).resolve().parent / "artifacts"
PANEL_LINE = r"^\[panel\] control panel: (http://127\.0\.0\.1:\d+/)"
WIDTH, HEIGHT = 1280, 1000


class PanelCompanion(Companion):
    """A companion with its control panel on (the shared default switches it off)."""

    FLAGS = ["--no-http", "--no-mdns", "--no-usb", "--no-update-check"]


@pytest.fixture(scope="module")
def browser():
    b = Chromium(WIDTH, HEIGHT)
    yield b
    b.close()


@pytest.fixture
def panel(tmp_path):
    comp = PanelCompanion(["--panel-port", "0"], config_dir=tmp_path)
    _, m = comp.wait_line(PANEL_LINE, START_TIMEOUT)
    comp.panel_url = m.group(1)
    comp.config_dir = tmp_path
    assert (tmp_path / "panel-url").read_text().strip() == comp.panel_url
    yield comp
    was_running = comp.alive()
    rc = comp.stop()
    assert not was_running or rc == 0, f"companion: exit status {rc}\n{comp.tail()}"


def api(comp, path):
    with urllib.request.urlopen(comp.panel_url.rstrip("/") + path, timeout=5) as r:
        return json.loads(r.read())


async def wait_api(comp, pred, what, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        state = await asyncio.to_thread(api, comp, "/api/state")
        if pred(state):
            return state
        assert time.monotonic() < deadline, f"/api/state never showed {what} within {timeout}s"
        await asyncio.sleep(0.05)


async def open_page(browser, url):
    page = await Page.open(browser.ws_url, WIDTH, HEIGHT, scale=1)
    # every CSP violation and uncaught error of the page, in the page itself
    await page.call(
        "Page.addScriptToEvaluateOnNewDocument",
        {
            "source": "window.__problems = [];"
            "document.addEventListener('securitypolicyviolation', e =>"
            " window.__problems.push('csp ' + e.violatedDirective + ' ' + e.blockedURI));"
            "window.addEventListener('error', e => window.__problems.push('error ' + e.message));"
        },
    )
    await page.goto(url)
    return page


async def click(page, selector):
    r = await page.rect(selector)
    x, y = r["x"] + r["w"] / 2, r["y"] + r["h"] / 2
    for kind in ("mousePressed", "mouseReleased"):
        await page.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})


async def key(page, name, code, keycode, text=None):
    down = {"type": "keyDown", "key": name, "code": code, "windowsVirtualKeyCode": keycode}
    if text:
        down["text"] = text
    await page.call("Input.dispatchKeyEvent", down)
    await page.call("Input.dispatchKeyEvent", {"type": "keyUp", "key": name, "code": code, "windowsVirtualKeyCode": keycode})


async def tab_to(page, element_id, limit=80):
    """Press Tab until ``element_id`` has the focus; returns the ids passed on the way."""
    seen = []
    for _ in range(limit):
        await key(page, "Tab", "Tab", 9)
        active = await page.eval("document.activeElement && document.activeElement.id")
        seen.append(active)
        if active == element_id:
            return seen
    raise BrowserError(f"Tab never reached #{element_id}; passed {seen}")


async def no_problems(page):
    problems = await page.eval("window.__problems")
    assert problems == [], problems


# --------------------------------------------------------------------------


async def test_page_shows_status_pairing_square_code_and_live_sticks(browser, panel):
    page = await open_page(browser, panel.panel_url)
    try:
        state = api(panel, "/api/state")
        code = state["pairing"]["code_display"]
        assert re.fullmatch(r"\d{3} \d{3} \d{3}", code), code
        await page.wait_for("document.querySelector('#qr svg path') !== null", what="the QR square")
        await page.wait_for(f"document.getElementById('code').textContent === {json.dumps(code)}", what="the code")
        await page.wait_for(
            "/number good for \\d+:\\d\\d/.test(document.getElementById('code-countdown').textContent)",
            what="the code countdown",
        )
        assert await page.text("#pair-url") == state["pairing"]["url"]
        # the square is drawn at a real size by the style sheet
        r = await page.rect("#qr svg")
        assert r["w"] >= 120 and abs(r["w"] - r["h"]) < 1, r
        # status at a glance, from the companion's own snapshot
        assert await page.wait_for(
            "document.getElementById('link-state').textContent === 'discovered'", what="the link state"
        )
        assert await page.text("#link-reason") == "nothing has connected yet"
        assert await page.text("#writer") == "nobody"
        assert await page.text("#pad-backend") == "mock"
        assert await page.text("#pad-ok") == "ok"
        assert "0 dropped" in await page.text("#telem-detail")
        assert await page.text("#mdns-state") == "off"
        assert await page.text("#version") == "version " + state["meta"]["version"]
        # the live sample is polled: its packet count is shown
        await page.wait_for(
            "/0 packets/.test(document.getElementById('sticks-meta').textContent)", what="the live sample"
        )
        assert await page.eval("document.querySelectorAll('#switches li').length") == 5
        # every settings field is in the form, filled from the saved settings
        for k, v in state["settings"].items():
            if k == "version":  # the file format's version, not a setting
                continue
            got = await page.eval(
                f"(e => e && (e.type === 'checkbox' ? e.checked : e.value))(document.getElementById('set-{k}'))"
            )
            assert got is not None, f"no field for {k}"
            if isinstance(v, bool):
                assert got is v, (k, got, v)
            elif isinstance(v, (int, float)):
                assert float(got) == v, (k, got, v)
        # nothing came from anywhere but the panel, and the policy refused nothing
        origin = panel.panel_url.rstrip("/")
        urls = await page.eval("performance.getEntriesByType('resource').map(e => e.name)")
        assert urls and all(u.startswith(origin + "/") for u in urls), urls
        await no_problems(page)
        await page.screenshot(str(ARTIFACTS / "panel_overview.png"))
    finally:
        await page.close()



async def test_pair_a_new_phone_from_the_keyboard_shows_the_window_countdown(browser, panel):
    page = await open_page(browser, panel.panel_url)
    try:
        await page.wait_for("document.querySelector('#qr svg') !== null", what="the page filled in")
        assert api(panel, "/api/state")["status"]["pairing_window"]["open"] is False
        assert await page.text("#window-state") == ""
        passed = await tab_to(page, "pair-open")
        assert "new-code" not in passed  # the pairing button comes before "new number"
        outline = await page.eval("getComputedStyle(document.activeElement).outlineStyle")
        assert outline not in ("", "none"), "the focused button shows no focus ring"
        await key(page, "Enter", "Enter", 13, "\r")
        left = await page.wait_for(
            "Number(document.getElementById('window-state').dataset.secondsLeft || 0)", what="a countdown"
        )
        assert 55 <= left <= 60, left
        # the countdown's number and its text are drawn on the same tick, but read in two steps
        await page.wait_for(
            "document.getElementById('window-state').textContent.includes('s left')", what="the countdown text"
        )
        # the companion's snapshot is refreshed twice a second
        await wait_api(panel, lambda s: s["status"]["pairing_window"]["open"] is True, "the window open")
        await page.wait_for(
            "document.getElementById('action-result').textContent.includes('pairing window open')",
            what="the action's answer",
        )
        await page.wait_for(
            "[...document.querySelectorAll('#notes li')].some(li => li.textContent.startsWith('pairing window open'))",
            what="the note",
        )
        await no_problems(page)
        await page.screenshot(str(ARTIFACTS / "panel_pairing_window.png"))
    finally:
        await page.close()



@pytest.mark.parametrize(
    "field, typed, saved, problem",
    [
        ("pad_hz", "250", 250, None),
        ("ws_port", "70000", 8765, "ws_port: out of range 1-65535; using default 8765"),
    ],
    ids=["pad rate", "port out of range"],
)
async def test_settings_change_is_saved_and_reported(browser, panel, field, typed, saved, problem):
    settings_file = panel.config_dir / "settings.json"
    page = await open_page(browser, panel.panel_url)
    try:
        await page.wait_for(f"document.getElementById('set-{field}').value !== ''", what="the form filled in")
        await page.eval(f"document.getElementById('set-{field}').focus(); document.getElementById('set-{field}').select()")
        await page.type_text(typed)
        await page.wait_for(
            f"document.querySelector('[data-key={field}]').classList.contains('changed')", what="the changed mark"
        )
        await click(page, "#save")
        msg = await page.wait_for(
            "(t => t.startsWith('saved') && t)(document.getElementById('settings-result').textContent)",
            what="the save answer",
        )
        assert "apply on restart" in msg
        assert json.loads(settings_file.read_text())[field] == saved
        assert api(panel, "/api/state")["settings"][field] == saved
        if problem:
            assert msg.endswith(problem)
            await page.wait_for(
                f"[...document.querySelectorAll('#problems li')].some(li => li.textContent === {json.dumps(problem)})",
                what="the problem listed",
            )
        else:
            assert await page.eval("document.querySelectorAll('#problems li').length") == 0
        assert "waiting for a restart" in (await page.text("#restart-note")).lower()
        # the form shows what was saved, not what was typed
        await page.wait_for(
            f"Number(document.getElementById('set-{field}').value) === {saved}", what="the saved value"
        )
        await no_problems(page)
        await page.screenshot(str(ARTIFACTS / f"panel_settings_{field}.png"))
    finally:
        await page.close()



# --------------------------------------------------------------------------
# another origin


ATTACK_PAGE = """<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<script>
const PANEL = __PANEL__;
window.results = {};
async function attempt(name, path, init) {
  try {
    const r = await fetch(PANEL + path, init);
    let text = null;
    try { text = await r.text(); } catch (e) { text = null; }
    window.results[name] = {type: r.type, status: r.status, text: text};
  } catch (e) {
    window.results[name] = {error: String(e)};
  }
}
async function go() {
  await attempt('read', 'api/state', {});
  await attempt('read_no_cors', 'api/state', {mode: 'no-cors'});
  await attempt('unpair', 'api/pair/unpair', {method: 'POST', mode: 'no-cors'});
  await attempt('unpair_guess', 'api/pair/unpair', {method: 'POST', headers: {'X-Panel-Csrf': 'x'.repeat(32)}});
  await attempt('quit', 'api/quit', {method: 'POST', mode: 'no-cors', body: '{}'});
  window.done = true;
}
</script>
"""


@pytest.fixture
def other_origin(tmp_path):
    """A plain web page on another 127.0.0.1 port."""
    site = tmp_path / "site"
    site.mkdir()
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(site))

    class Quiet(handler.func):
        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(site)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.site = site
    server.url = f"http://127.0.0.1:{server.server_address[1]}/"
    yield server
    server.shutdown()
    server.server_close()
    thread.join(5)


async def test_other_origin_can_neither_read_the_state_nor_act(browser, panel, other_origin):
    token = api(panel, "/api/state")["settings"]["pair_token"]
    port = int(panel.panel_url.rsplit(":", 1)[1].strip("/"))
    assert port != other_origin.server_address[1]
    (other_origin.site / "index.html").write_text(ATTACK_PAGE.replace("__PANEL__", json.dumps(panel.panel_url)))
    watcher = await connect(f"ws://127.0.0.1:{panel.ws_port}/?role=watch&token={token}")
    await next_hud(watcher)

    attacker = await open_page(browser, other_origin.url)
    try:
        await attacker.eval("go()")
        await attacker.wait_for("window.done === true", timeout=10, what="the attempts")
        results = await attacker.eval("window.results")
    finally:
        await attacker.close()

    # reading: the CORS fetch fails and the no-cors answer is opaque
    assert "error" in results["read"], results["read"]
    assert results["read_no_cors"]["type"] == "opaque" and results["read_no_cors"]["text"] == ""
    # acting: nothing got through, and a guessed token with a preflight never reached the action
    assert "error" in results["unpair_guess"], results["unpair_guess"]
    assert results["unpair"].get("type") == "opaque"
    assert results["quit"].get("type") == "opaque"

    # the companion kept running and the watcher kept its connection through two more HUDs,
    # which are sent after the attempts above were answered
    await next_hud(watcher)
    await next_hud(watcher)
    assert panel.alive()
    assert watcher.close_code is None
    notes = api(panel, "/api/state")["meta"]["notes"]
    assert "dropped all connected devices" not in notes

    # the panel itself can do both: unpair drops the watcher, quit stops the companion
    page = await open_page(browser, panel.panel_url)
    try:
        await page.wait_for("document.querySelector('#qr svg') !== null", what="the page filled in")
        await click(page, "#unpair")
        await page.wait_for(
            "document.getElementById('action-result').textContent.startsWith('dropped every connected device')",
            what="the unpair answer",
        )
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await asyncio.wait_for(watcher.recv(), 5)
        await click(page, "#quit")
        await page.wait_for("document.getElementById('confirm').open", what="the confirmation")
        await page.screenshot(str(ARTIFACTS / "panel_quit_confirm.png"))
        await click(page, "#confirm-ok")
        assert await asyncio.to_thread(panel.wait_exit, 10) == 0
        await page.wait_for("!document.getElementById('offline').hidden", what="the offline banner")
    finally:
        await page.close()

