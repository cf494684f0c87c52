"""Shared helpers for the drovix-companion system tests.

The companion is started on ports the system chooses; the bound ports are read
from its banner. Tests that talk WebSocket are written as ``async def`` and run
by the small hook below, each under an overall time limit.
"""

import asyncio
import inspect
import json
import os
import pty
import re
import select
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest
import websockets

REPO = Path(__file__).resolve().parents[2]
BINARY = os.environ.get("DROVIX_BINARY") or str(REPO / "build" / "debug" / "drovix-companion")

TEST_TIMEOUT = 30.0  # upper bound for one async test body
RECV_TIMEOUT = 5.0  # upper bound for one message
START_TIMEOUT = 15.0  # upper bound for the banner to appear (ASan start-up)
STOP_TIMEOUT = 10.0

RULE = "=" * 62
AUX_OFF = [0, 0, 0, 0, 0]

HELLO_TAIL = (
    '"proto": 1, "aux": {"channels": 5, "positions": 3, '
    '"positions_per_channel": [2, 3, 3, 2, 2], '
    '"functions": ["arm", "rate", "turtle", "beeper", ""]}}'
)
GRANTED = '{"type": "control", "granted": true}'
TAKEN_OVER = '{"type": "control", "granted": false, "reason": "control taken over by another client"}'
REASON_TOKEN = "pairing token required -- scan the qr code in the companion window"
REASON_WINDOW = "pairing window is not open -- press pair a new phone on the companion"


def hello_raw(cid, role):
    return '{"type": "hello", "id": "%s", "role": "%s", %s' % (cid, role, HELLO_TAIL)


# --------------------------------------------------------------------------
# async test runner
# --------------------------------------------------------------------------


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    if not inspect.iscoroutinefunction(pyfuncitem.obj):
        return None
    names = pyfuncitem._fixtureinfo.argnames
    kwargs = {name: pyfuncitem.funcargs[name] for name in names}
    asyncio.run(_run_test(pyfuncitem.obj(**kwargs)))
    return True


_OPEN = []  # client connections of the running test


async def _run_test(body):
    try:
        await asyncio.wait_for(body, TEST_TIMEOUT)
    finally:
        # drop whatever the test left open so the event loop ends at once
        for ws in _OPEN:
            ws.transport.abort()
        for ws in _OPEN:
            try:
                await asyncio.wait_for(ws.wait_closed(), 1)
            except asyncio.TimeoutError:
                pass
        _OPEN.clear()


# --------------------------------------------------------------------------
# the companion process
# --------------------------------------------------------------------------


def child_env(config_dir=None):
    env = dict(os.environ)
    # Each companion gets a settings folder of its own unless the test names one, so no
    # run reads or writes the real per-user settings.
    if config_dir is not None:
        env["DROVIX_CONFIG_DIR"] = str(config_dir)
    elif "DROVIX_CONFIG_DIR" not in env:
        env["DROVIX_CONFIG_DIR"] = tempfile.mkdtemp(prefix="drovix-config-")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    return env


class Companion:
    """One running drovix-companion, its output collected line by line."""

    DEFAULTS = {"--ws-port": "0", "--udp-port": "0"}
    FLAGS = ["--no-http", "--no-mdns", "--no-usb", "--no-panel", "--no-update-check"]

    def __init__(self, args=(), tty=False, gamepad="mock", wait_banner=True, config_dir=None):
        args = list(args)
        base = ["--gamepad", gamepad]
        for flag, value in self.DEFAULTS.items():
            if flag not in args:  # an option may be given only once
                base += [flag, value]
        self.args = [BINARY, *base, *self.FLAGS, *args]
        self.tty = tty
        self.lines = []
        self._cond = threading.Condition()
        self._eof = False
        self.returncode = None
        if tty:
            master, slave = pty.openpty()
            self.proc = subprocess.Popen(
                self.args, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=child_env(config_dir)
            )
            os.close(slave)
            self._master = master
            target = self._read_pty
        else:
            self.proc = subprocess.Popen(
                self.args,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                env=child_env(config_dir),
            )
            target = self._read_pipe
        self._reader = threading.Thread(target=target, daemon=True)
        self._reader.start()
        self.ws_port = self.udp_port = None
        if wait_banner:
            self._read_banner()

    # ---- output ---------------------------------------------------------

    def _add(self, line):
        with self._cond:
            self.lines.append(line)
            self._cond.notify_all()

    def _read_pipe(self):
        for raw in self.proc.stdout:
            self._add(raw.decode("utf-8", "replace").rstrip("\r\n"))
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _read_pty(self):
        pending = b""
        while True:
            try:
                ready, _, _ = select.select([self._master], [], [], 0.2)
                if not ready:
                    continue
                chunk = os.read(self._master, 65536)
            except OSError:  # EIO once the child side is gone
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for raw in complete:
                self._add(raw.decode("utf-8", "replace").rstrip("\r"))
        if pending:
            self._add(pending.decode("utf-8", "replace").rstrip("\r"))
        os.close(self._master)
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait_line(self, pattern, timeout=RECV_TIMEOUT, start=0):
        """Wait for a line matching regex ``pattern`` at index >= start.

        Returns (index, match)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self.lines)):
                    m = rx.search(self.lines[i])
                    if m:
                        return i, m
                start = max(start, len(self.lines))
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    raise AssertionError(
                        f"no line matching {pattern!r} within {timeout}s; output:\n{self.tail()}"
                    )
                self._cond.wait(left)

    async def await_line(self, pattern, timeout=RECV_TIMEOUT, start=0):
        return await asyncio.to_thread(self.wait_line, pattern, timeout, start)

    def tail(self, n=60):
        return "\n".join(self.lines[-n:])

    def _read_banner(self):
        _, m = self.wait_line(r"^  control ws:  ws://([0-9.]+):(\d+)   \(exactly one writer\)$", START_TIMEOUT)
        self.ws_host, self.ws_port = m.group(1), int(m.group(2))
        _, m = self.wait_line(r"^  telemetry:   udp \('127\.0\.0\.1', (\d+)\)  60-byte frames$", START_TIMEOUT)
        self.udp_port = int(m.group(1))
        self.banner_end, _ = self.wait_line("^" + RULE + "$", START_TIMEOUT, start=1)

    # ---- process --------------------------------------------------------

    def alive(self):
        return self.proc.poll() is None

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def stop(self, sig=signal.SIGINT, timeout=STOP_TIMEOUT):
        if self.returncode is None:
            if self.proc.poll() is None:
                self.proc.send_signal(sig)
            try:
                self.returncode = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.returncode = "hung"
            self._reader.join(5)
        return self.returncode

    def wait_exit(self, timeout=START_TIMEOUT):
        self.returncode = self.proc.wait(timeout)
        self._reader.join(5)
        return self.returncode

    # ---- helpers --------------------------------------------------------

    def uri(self, query=""):
        return f"ws://127.0.0.1:{self.ws_port}/" + (f"?{query}" if query else "")

    async def connect(self, query="", **kw):
        return await connect(self.uri(query), **kw)

    def send_udp(self, data):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(data, ("127.0.0.1", self.udp_port))


@pytest.fixture
def start_companion():
    """Factory: start_companion(*args, tty=False). Every companion still running
    at the end of the test is stopped with SIGINT and must exit with status 0."""
    started = []

    def factory(*args, tty=False, gamepad="mock", wait_banner=True, config_dir=None):
        comp = Companion(args, tty=tty, gamepad=gamepad, wait_banner=wait_banner, config_dir=config_dir)
        started.append(comp)
        return comp

    yield factory
    problems = []
    for comp in started:
        was_running = comp.returncode is None and comp.alive()
        rc = comp.stop()
        if was_running and rc != 0:
            problems.append(f"{comp.args}: exit status {rc}\n{comp.tail()}")
    assert not problems, "companion did not stop cleanly:\n" + "\n".join(problems)


@pytest.fixture(scope="module")
def shared_companion():
    """One companion with the token gate off, shared by the tests of a module
    whose cases do not depend on what came before (connection ids, counts)."""
    comp = Companion(["--no-pair-token"])
    yield comp
    was_running = comp.alive()
    rc = comp.stop()
    assert was_running and rc == 0, f"shared companion: exit status {rc}\n{comp.tail()}"


@pytest.fixture
def open_companion(start_companion):
    """A companion with the token gate off."""
    return start_companion("--no-pair-token")


@pytest.fixture
def gated_companion(start_companion):
    """A companion with the token gate on, run on a terminal so the banner
    shows the pairing link and code."""
    comp = start_companion(tty=True)
    _, m = comp.wait_line(r"^  pair:        https://\S*#v=1&h=[^&]+&ws=(\d+)&t=([^&\s]+)$", START_TIMEOUT)
    assert int(m.group(1)) == comp.ws_port
    comp.token = m.group(2)
    _, m = comp.wait_line(r"^  or type:     (\d{3}) (\d{3}) (\d{3})$", START_TIMEOUT)
    comp.code = "".join(m.groups())
    return comp


# --------------------------------------------------------------------------
# WebSocket helpers
# --------------------------------------------------------------------------


async def connect(uri, **kw):
    opts = dict(open_timeout=5, close_timeout=2, ping_interval=None, max_size=2**22)
    opts.update(kw)
    ws = await websockets.connect(uri, **opts)
    _OPEN.append(ws)
    return ws


async def recv_raw(ws, timeout=RECV_TIMEOUT):
    return await asyncio.wait_for(ws.recv(), timeout)


async def recv_json(ws, timeout=RECV_TIMEOUT):
    raw = await recv_raw(ws, timeout)
    return json.loads(raw)


async def handshake(ws):
    """The first two messages of a connection, as raw text: hello, control."""
    return await recv_raw(ws), await recv_raw(ws)


async def open_client(comp, query="", **kw):
    """Connect and consume hello + control; returns (ws, hello, control) with
    the two messages decoded."""
    ws = await comp.connect(query, **kw)
    hello, control = await handshake(ws)
    return ws, json.loads(hello), json.loads(control)


def is_hud(msg):
    return isinstance(msg, dict) and "type" not in msg and "aux" in msg and "clients" in msg


async def next_hud(ws, timeout=RECV_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no HUD message in time")
        msg = await recv_json(ws, left)
        if is_hud(msg):
            return msg


async def hud_until(ws, pred, timeout=RECV_TIMEOUT, what="condition"):
    """Read HUD messages until pred(hud) holds; returns that HUD. Fails with the
    last HUD seen when the deadline passes."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"HUD never showed {what} within {timeout}s; last HUD: {last}")
        try:
            msg = await recv_json(ws, left)
        except asyncio.TimeoutError:
            continue
        if is_hud(msg):
            last = msg
            if pred(msg):
                return msg


async def huds(ws, count, timeout=RECV_TIMEOUT * 2):
    """The next ``count`` HUD messages."""
    out = []
    deadline = time.monotonic() + timeout
    while len(out) < count:
        left = deadline - time.monotonic()
        assert left > 0, f"only {len(out)} of {count} HUD messages in {timeout}s"
        msg = await recv_json(ws, left)
        if is_hud(msg):
            out.append(msg)
    return out


def packet(t=0.0, a=(0, 0, 0, 0, 0), y=0.0, p=0.0, r=0.0):
    return json.dumps({"t": t, "y": y, "p": p, "r": r, "a": list(a)})


class Streamer:
    """Sends one control packet every ``interval`` seconds until stopped, the
    way a phone keeps its link alive."""

    def __init__(self, ws, pkt, interval=0.04):
        self.ws, self.pkt, self.interval = ws, pkt, interval
        self.task = asyncio.ensure_future(self._run())

    async def _run(self):
        try:
            while True:
                await self.ws.send(self.pkt)
                await asyncio.sleep(self.interval)
        except websockets.ConnectionClosed:
            pass

    async def stop(self):
        self.task.cancel()
        try:
            await self.task
        except asyncio.CancelledError:
            pass


async def arm(writer, watcher, switches=(1, 1, 0, 0, 0)):
    """Arm the pad from ``writer`` and wait until ``watcher`` sees the switches.
    Returns the running Streamer (still sending)."""
    streamer = Streamer(writer, packet(0.0, switches))
    await hud_until(watcher, lambda h: h["aux"] == list(switches), what=f"aux {list(switches)}")
    return streamer


async def drain(ws):
    """Discard whatever the client library has already buffered."""
    while True:
        try:
            await asyncio.wait_for(ws.recv(), 0.001)
        except asyncio.TimeoutError:
            return


# --------------------------------------------------------------------------
# telemetry
# --------------------------------------------------------------------------


def frame(ts=0.0, pos=(0.0, 0.0, 0.0), quat=(0.0, 0.0, 0.0, 1.0), gyro=(0.0, 0.0, 0.0), inputs=(0.0, 0.0, 0.0, 0.0)):
    """A 60-byte telemetry datagram: 15 little-endian float32."""
    values = [ts, *pos, *quat, *gyro, *inputs]
    assert len(values) == 15
    return struct.pack("<15f", *values)
