"""The control panel's JSON API over real HTTP: who may ask, what each action does to
the running companion, and the hand-off of a second launch to the first."""

import http.client
import json
import os
import re
import subprocess

import pytest
import websockets

from conftest import BINARY, START_TIMEOUT, Companion, child_env, connect, open_client

PANEL_LINE = r"^\[panel\] control panel: http://127\.0\.0\.1:(\d+)/"


class PanelCompanion(Companion):
    FLAGS = ["--no-http", "--no-mdns", "--no-usb", "--no-update-check"]


@pytest.fixture
def panel_factory(tmp_path):
    started = []

    def start(*args):
        comp = PanelCompanion(["--panel-port", "0", *args], config_dir=tmp_path)
        _, m = comp.wait_line(PANEL_LINE, START_TIMEOUT)
        comp.panel_port = int(m.group(1))
        comp.config_dir = tmp_path
        started.append(comp)
        return comp

    yield start
    for comp in started:
        was_running = comp.alive()
        rc = comp.stop()
        assert not was_running or rc == 0, comp.tail()


def request(comp, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", comp.panel_port, timeout=5)
    data = json.dumps(body).encode() if body is not None else None
    conn.request(method, path, body=data, headers=headers or {})
    res = conn.getresponse()
    payload = res.read()
    conn.close()
    return res.status, dict(res.getheaders()), payload


def csrf(comp):
    status, _, page = request(comp, "GET", "/")
    assert status == 200
    m = re.search(rb'name="panel-csrf" content="([^"]+)"', page)
    assert m, "the page carries its CSRF token"
    return m.group(1).decode()


def post(comp, path, body=None, token=None):
    headers = {"Content-Type": "application/json"}
    if token is not None:
        headers["X-Panel-Csrf"] = token
    status, _, payload = request(comp, "POST", path, body if body is not None else {}, headers)
    return status, json.loads(payload) if payload else None


@pytest.mark.parametrize(
    "method,path,headers,status",
    [
        ("GET", "/api/state", {"Host": "evil.example:8766"}, 403),  # DNS rebinding
        ("GET", "/api/state", {"Origin": "http://evil.example"}, 403),
        ("GET", "/api/state", {"Origin": "null"}, 403),  # a sandboxed or file page
        ("GET", "/api/state", {"Origin": "http://127.0.0.1:1"}, 200),  # loopback: the token guards actions
        ("GET", "/nope.js", {}, 404),
        ("GET", "/api/state", {}, 200),
    ],
)
def test_admission_and_routing(panel_factory, method, path, headers, status):
    comp = panel_factory()
    got, hdrs, _ = request(comp, method, path, headers=headers)
    assert got == status
    assert hdrs.get("Cache-Control") == "no-store" or got == 200


def test_actions_need_the_page_token_and_known_routes(panel_factory):
    comp = panel_factory()
    token = csrf(comp)
    assert post(comp, "/api/pair/code")[0] == 403
    status, answer = post(comp, "/api/pair/code", token="x" * 32)
    assert status == 403 and answer["message"] == "refused: stale panel, reload the page"
    assert post(comp, "/api/nothing-here", token=token)[0] == 404
    assert post(comp, "/api/pair/code", token=token)[0] == 200


async def test_rotation_drops_connected_devices_and_the_old_token(panel_factory):
    comp = panel_factory()
    token = csrf(comp)
    old = json.loads(request(comp, "GET", "/api/state")[2])["pairing"]["token"]
    ws, _, control = await open_client(comp, "token=" + old)
    assert control["granted"] is True
    status, answer = post(comp, "/api/token/rotate", token=token)
    assert status == 200 and answer["ok"] is True
    closed = None
    try:
        while True:
            await ws.recv()
    except websockets.ConnectionClosed as e:
        closed = e
    assert closed.rcvd.code == 4002
    saved = json.loads((comp.config_dir / "settings.json").read_text())
    assert saved["pair_token"] and saved["pair_token"] != old
    again, _, control = await open_client(comp, "token=" + old)
    assert control["granted"] is False and control["cause"] == "bad_token"
    await again.close()


def test_settings_patch_is_validated_and_saved(panel_factory):
    comp = panel_factory()
    token = csrf(comp)
    status, answer = post(comp, "/api/settings", {"pad_hz": 250, "ws_port": 70000}, token=token)
    assert status == 200
    saved = json.loads((comp.config_dir / "settings.json").read_text())
    assert saved["pad_hz"] == 250.0 and saved["ws_port"] == 8765
    assert answer["ok"] is True and "ws_port" in answer["message"], answer


def test_pairing_window_is_409_with_the_gate_off(panel_factory):
    comp = panel_factory("--no-pair-token")
    assert post(comp, "/api/pairing/open", token=csrf(comp))[0] == 409


def test_pairing_window_opens_with_the_gate_on(panel_factory):
    comp = panel_factory()
    status, answer = post(comp, "/api/pairing/open", token=csrf(comp))
    assert status == 200 and answer["ok"] is True


def test_second_launch_hands_off_without_opening_a_pad(panel_factory, tmp_path):
    first = panel_factory()
    env = child_env(tmp_path)
    env["BROWSER"] = "true"  # xdg-open must not start a real browser here
    env.pop("DISPLAY", None)
    # uinput cannot open on this machine: reaching the pad would end with status 1.
    second = subprocess.run(
        [BINARY, "--gamepad", "uinput", "--ws-port", "0", "--udp-port", "0", "--no-update-check"],
        env=env, capture_output=True, text=True, timeout=60,
    )
    assert second.returncode == 0, second.stdout + second.stderr
    assert f"[panel] a companion is already running; opening http://127.0.0.1:{first.panel_port}/" in second.stdout
    assert "[pad]" not in second.stdout
    assert first.alive()
