"""Start-up, banner, command line and shutdown of the companion."""

import asyncio
import signal
import socket

import pytest
import websockets

from conftest import RULE, Companion, next_hud, open_client


def test_banner_on_a_pipe_withholds_the_pairing_details(start_companion):
    comp = start_companion()
    first = comp.wait_line("^" + RULE + "$")[0]
    banner = comp.lines[first : comp.banner_end + 1]
    assert banner[1] == f"  control ws:  ws://{comp.ws_host}:{comp.ws_port}   (exactly one writer)"
    assert banner[2] == f"  telemetry:   udp ('127.0.0.1', {comp.udp_port})  60-byte frames"
    assert "  pair:        (withheld -- this output is being written to a file)" in banner
    assert "  open the control panel to see the pairing link, code and QR." in banner
    text = "\n".join(banner)
    assert "https://" not in text and "or type:" not in text and "t=" not in text
    assert comp.ws_port != 0 and comp.udp_port != 0


def test_banner_on_a_terminal_shows_link_code_and_qr(start_companion):
    comp = start_companion(tty=True)
    i, m = comp.wait_line(r"^  pair:        https://\S+#v=1&h=[^&]+&ws=(\d+)&t=([A-Za-z0-9_-]{8,})$")
    assert int(m.group(1)) == comp.ws_port
    j, _ = comp.wait_line(r"^  or type:     \d{3} \d{3} \d{3}$", start=i)
    assert j == i + 1
    end, _ = comp.wait_line("^" + RULE + "$", start=j)
    qr = [line for line in comp.lines[j + 1 : end] if line.strip()]
    assert len(qr) >= 10, "no QR printed under the code"
    assert all(set(line.strip()) <= set("█▀▄ ") for line in qr), qr
    assert "withheld" not in comp.output()


def test_each_run_mints_its_own_token_and_code(start_companion):
    seen = []
    for _ in range(2):
        comp = start_companion(tty=True)
        _, link = comp.wait_line(r"&t=(\S+)$")
        _, code = comp.wait_line(r"^  or type:     (.*)$")
        seen.append((link.group(1), code.group(1)))
        assert comp.stop() == 0
    assert seen[0][0] != seen[1][0]
    assert seen[0][1] != seen[1][1]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
async def test_signal_stops_cleanly_with_clients_connected(start_companion, sig):
    comp = start_companion("--no-pair-token")
    writer, _, _ = await open_client(comp)
    watcher, _, _ = await open_client(comp, "role=watch")
    comp.send_udp(b"\0" * 60)
    await next_hud(watcher)
    rc = await asyncio.to_thread(comp.stop, sig)
    assert rc == 0, comp.tail()
    for ws in (writer, watcher):
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await asyncio.wait_for(ws.recv(), 5)


@pytest.mark.parametrize(
    "args",
    [
        ["--bogus"],
        ["--pad-hz", "0"],
        ["--pad-hz", "1001"],
        ["--ws-port", "70000"],
        ["--udp-port", "-1"],
        ["--pad-hz", "fast"],
    ],
    ids=lambda a: " ".join(a),
)
def test_bad_command_line_exits_2(start_companion, args):
    comp = start_companion(*args, wait_banner=False)
    assert comp.wait_exit() == 2, comp.output()
    assert "control ws:" not in comp.output()


def test_unknown_gamepad_backend_exits_2(start_companion):
    comp = start_companion(gamepad="joystick", wait_banner=False)
    assert comp.wait_exit() == 2, comp.output()


def test_uinput_without_device_explains_and_exits_1(start_companion):
    comp = start_companion(gamepad="uinput", wait_banner=False)
    assert comp.wait_exit() == 1, comp.output()
    assert any(line.startswith("[pad] /dev/uinput does not exist on this system.") for line in comp.lines), comp.output()


def _hold_tcp():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("0.0.0.0", 0))
    s.listen()
    return s


def _hold_udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


@pytest.mark.parametrize(
    "hold, flag, what",
    [
        (_hold_tcp, "--ws-port", "the phone control link"),
        (_hold_udp, "--udp-port", "the simulator telemetry listener"),
    ],
    ids=["ws", "udp"],
)
def test_busy_port_explains_and_exits_1(start_companion, hold, flag, what):
    with hold() as held:
        port = held.getsockname()[1]
        comp = start_companion(flag, str(port), wait_banner=False)
        assert comp.wait_exit() == 1, comp.output()
    expected = (
        f"[port] port {port} is already in use, so {what} cannot start. another program holds it -- "
        "another copy of the companion, a simulator, or something unrelated. close that program, "
        f"or start with {flag} <number> to use a different port."
    )
    assert expected in comp.lines, comp.output()


def test_explicit_free_ports_are_used(start_companion):
    ports = []
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            ports.append(s.getsockname()[1])
    comp = start_companion("--ws-port", str(ports[0]), "--udp-port", str(ports[1]))
    assert (comp.ws_port, comp.udp_port) == tuple(ports)
