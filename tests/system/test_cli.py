"""Start-up, banner, command line and shutdown of the companion."""

import asyncio
import json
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


def test_first_start_keeps_its_token_in_the_settings_file(start_companion, tmp_path):
    tokens = []
    for _ in range(2):
        comp = start_companion(tty=True, config_dir=tmp_path)
        _, link = comp.wait_line(r"&t=(\S+)$")
        tokens.append(link.group(1))
        assert comp.stop() == 0
    saved = json.loads((tmp_path / "settings.json").read_text())
    assert saved["pair_token"] == tokens[0] == tokens[1]
    assert saved["require_pair_token"] is True and saved["version"] == 2
    assert (tmp_path / "settings.json").stat().st_mode & 0o777 == 0o600
    assert not list(tmp_path.glob(".settings-*"))


def test_gate_off_mints_no_token_and_writes_nothing(start_companion, tmp_path):
    comp = start_companion("--no-pair-token", tty=True, config_dir=tmp_path)
    i, _ = comp.wait_line(r"^  pair:        https://\S+$")
    assert "&t=" not in comp.lines[i] and "or type:" not in comp.output()
    assert comp.stop() == 0
    assert not (tmp_path / "settings.json").exists()


class UntypedPortCompanion(Companion):
    """Types no --ws-port, so the settings file decides it."""

    DEFAULTS = {"--udp-port": "0"}


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


async def test_settings_file_is_folded_under_typed_options(start_companion, tmp_path):
    port = free_tcp_port()
    (tmp_path / "settings.json").write_text(
        json.dumps({"version": 2, "ws_port": port, "require_pair_token": False}))
    typed = start_companion(config_dir=tmp_path)  # types --ws-port 0
    assert typed.ws_port != port, "a typed option wins over the file"
    assert typed.stop() == 0
    comp = UntypedPortCompanion((), config_dir=tmp_path)
    try:
        assert comp.ws_port == port, "the file's port is used when none is typed"
        ws, _, control = await open_client(comp)
        assert control["granted"] is True and "token" not in control, "the file turned the gate off"
        await ws.close()
    finally:
        assert comp.stop() == 0


def test_unreadable_settings_file_is_set_aside_not_destroyed(start_companion, tmp_path):
    (tmp_path / "settings.json").write_text('{"ws_port": 9000, "pair_token": "precious-token-value-123"')
    comp = start_companion(config_dir=tmp_path)
    comp.wait_line(r"^\[settings\] .* could not be used, so it was kept as .*settings\.json\.unreadable-")
    comp.stop()
    kept = list(tmp_path.glob("settings.json.unreadable-*"))
    assert len(kept) == 1 and "precious-token-value-123" in kept[0].read_text()
    assert json.loads((tmp_path / "settings.json").read_text())["pair_token"]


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
        ["--pad-hz", "0.5"],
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


@pytest.mark.parametrize("args", [["--pad-hz", "1"], ["--pad-hz", "1000"], ["--pad-hz", "62.5"]], ids=" ".join)
def test_option_boundaries_are_accepted(start_companion, args):
    comp = start_companion("--no-pair-token", *args)
    assert comp.alive() and comp.ws_port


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
