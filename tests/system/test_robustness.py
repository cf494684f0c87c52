"""Hostile or broken input on the control link: it may cost the sender its
connection, never the service."""

import asyncio
import base64
import json
import os
import socket
import time

import pytest
import websockets
from websockets.frames import OP_BINARY, OP_CONT, OP_TEXT

from conftest import AUX_OFF, Streamer, huds, hud_until, next_hud, open_client, packet

ARMED = [1, 1, 0, 0, 0]
LIMIT = 64 * 1024


def padded(size, binary=False):
    """An arming control packet padded with an extra member to exactly ``size`` bytes."""
    head = '{"t": 0.0, "y": 0.0, "p": 0.0, "r": 0.0, "a": [1, 1, 0, 0, 0], "pad": "'
    text = head + "x" * (size - len(head) - 2) + '"}'
    assert len(text) == size
    return text.encode() if binary else text


async def assert_closed(ws, timeout=5):
    with pytest.raises(websockets.ConnectionClosed):
        while True:
            await asyncio.wait_for(ws.recv(), timeout)


async def assert_service_fine(comp, bystander):
    """The process lives, an existing connection keeps getting HUD messages and
    a new connection is served."""
    assert comp.alive(), comp.tail()
    await huds(bystander, 3)
    ws, hello, _ = await open_client(comp, "role=watch")
    assert hello["type"] == "hello"
    await next_hud(ws)
    await ws.close()


@pytest.mark.parametrize("binary", [False, True], ids=["text", "binary"])
async def test_message_of_64_kib_is_accepted(shared_companion, binary):
    comp = shared_companion
    writer, _, _ = await open_client(comp)
    watcher, _, _ = await open_client(comp, "role=watch")
    streamer = Streamer(writer, padded(LIMIT, binary), interval=0.05)
    await hud_until(watcher, lambda h: h["aux"] == ARMED, what="armed by 64 KiB packets")
    assert not writer.closed
    await streamer.stop()


@pytest.mark.parametrize("binary", [False, True], ids=["text", "binary"])
@pytest.mark.parametrize("fragments", [1, 9], ids=["whole", "fragmented"])
async def test_message_over_64_kib_closes_only_that_connection(shared_companion, binary, fragments):
    comp = shared_companion
    writer, _, _ = await open_client(comp)
    watcher, _, _ = await open_client(comp, "role=watch")
    data = padded(LIMIT + 1, binary)
    if fragments == 1:
        await writer.send(data)
    else:
        step = len(data) // fragments + 1
        await writer.send(data[i : i + step] for i in range(0, len(data), step))
    await assert_closed(writer)
    hud = await hud_until(watcher, lambda h: h["writer"] is None, what="the writer gone")
    assert hud["aux"] == AUX_OFF
    await assert_service_fine(comp, watcher)


@pytest.mark.parametrize(
    "bad",
    [b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82"],
    ids=["0xff", "overlong", "surrogate", "above U+10FFFF", "truncated"],
)
async def test_invalid_utf8_text_closes_only_that_connection(shared_companion, bad):
    comp = shared_companion
    victim, _, _ = await open_client(comp)
    watcher, _, _ = await open_client(comp, "role=watch")
    payload = b'{"t": 0.0, "a": [1, 1, 0, 0, 0], "n": "' + bad + b'"}'
    await victim.write_frame(True, OP_TEXT, payload)
    await assert_closed(victim)
    await assert_service_fine(comp, watcher)


async def test_text_split_inside_a_character_is_valid(shared_companion):
    comp = shared_companion
    writer, _, _ = await open_client(comp)
    watcher, _, _ = await open_client(comp, "role=watch")
    data = ('{"t": 0.0, "y": 0.0, "p": 0.0, "r": 0.0, "a": [1, 1, 0, 0, 0], "n": "h\u00e9\u20ac\U0001F681"}').encode()
    cut = data.index("\u20ac".encode()) + 1  # in the middle of the euro sign
    deadline = time.monotonic() + 5
    while True:
        await writer.write_frame(False, OP_TEXT, data[:cut])
        await writer.write_frame(True, OP_CONT, data[cut:])
        hud = await next_hud(watcher)
        if hud["aux"] == ARMED:
            break
        assert not writer.closed
        assert time.monotonic() < deadline, f"never armed; last HUD {hud}"


JUNK = [
    "",
    "hello",
    "{",
    '{"t": 0.0, "a": [1, 1',
    "[1, 2, 3]",
    "42",
    "null",
    '"text"',
    "true",
    b"\xff\xfe\x00",
    b"[0]",
]


async def test_non_objects_are_skipped_and_the_link_stays(shared_companion):
    comp = shared_companion
    writer, hello, _ = await open_client(comp)
    watcher, _, _ = await open_client(comp, "role=watch")
    for junk in JUNK:
        await writer.send(junk)
    for hud in await huds(watcher, 5):
        assert hud["aux"] == AUX_OFF
    assert not writer.closed
    streamer = Streamer(writer, packet(0.0, ARMED))
    await hud_until(watcher, lambda h: h["aux"] == ARMED, what="armed after the junk")
    assert (await next_hud(watcher))["writer"] == hello["id"]
    await streamer.stop()


async def test_binary_json_object_is_a_control_packet(shared_companion):
    comp = shared_companion
    writer, _, _ = await open_client(comp)
    watcher, _, _ = await open_client(comp, "role=watch")
    streamer = Streamer(writer, packet(0.0, ARMED).encode())
    await hud_until(watcher, lambda h: h["aux"] == ARMED, what="armed by binary frames")
    await streamer.stop()


HOSTILE = {
    "deep nesting": '{"a": ' + "[" * 30000 + "]" * 30000 + "}",
    "deep objects": '{"t": ' + '{"x": ' * 10000 + "0" + "}" * 10000 + "}",
    "huge numbers": '{"t": 1e999, "y": -1e999, "p": 1e-999, "r": 123456789012345678901234567890, "a": [1e999, -1, 3, 99999999999, -1e999]}',
    "wrong types": '{"t": "0", "y": null, "p": [], "r": {}, "a": "11000"}',
    "empty switch list": '{"t": 0.0, "a": []}',
    "too many switches": '{"t": 0.0, "a": [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]}',
    "bad escapes": '{"t": 0.0, "a": [1, 1, 0, 0, 0], "s": "\\ud800\\u00zz\\x"}',
    "nul bytes": '{"t": 0.0, "a": [1, 1, 0, 0, 0], "s": "\u0000"}\u0000\u0000',
    "duplicate keys": '{"t": 0.0, "t": 1.0, "a": [1, 1, 0, 0, 0], "a": null}',
}


@pytest.mark.parametrize("payload", list(HOSTILE.values()), ids=list(HOSTILE))
async def test_hostile_json_does_not_hurt_the_service(shared_companion, payload):
    comp = shared_companion
    sender, _, _ = await open_client(comp)
    watcher, _, _ = await open_client(comp, "role=watch")
    try:
        for _ in range(3):
            await sender.send(payload)
    except websockets.ConnectionClosed:
        pass
    await assert_service_fine(comp, watcher)


def raw_handshake(port, query="role=watch"):
    """A client that completes the WebSocket handshake and then never reads."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(
        (
            f"GET /?{query} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        ).encode()
    )
    s.setblocking(False)
    return s


def masked_ping(payload=b"p" * 125):
    mask = b"\x11\x22\x33\x44"
    data = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x89, 0x80 | len(payload)]) + mask + data


async def test_slow_consumer_does_not_stall_others_or_grow_memory(open_companion):
    """A watcher that never reads, and keeps the server's answers (pongs and
    HUD messages) piling up, must neither hold up the other connections nor
    make the process grow without bound."""
    comp = open_companion
    watcher, _, _ = await open_client(comp, "role=watch")
    slow = raw_handshake(comp.ws_port)
    await hud_until(watcher, lambda h: h["clients"] == 2, what="two clients")
    rss_before = comp.rss_kb()

    blob = masked_ping() * 8000  # about 1 MB of pings, each asking for a pong
    sent = 0

    async def flood():
        nonlocal sent
        while True:
            try:
                sent += slow.send(blob)
            except BlockingIOError:
                await asyncio.sleep(0.005)
            except OSError:  # the server may drop the slow client: fine
                return
            await asyncio.sleep(0)

    flooder = asyncio.ensure_future(flood())
    try:
        counts = []
        for _ in range(2):
            start, n = time.monotonic(), 0
            while time.monotonic() - start < 1.0:
                await next_hud(watcher, timeout=2)
                n += 1
            counts.append(n)
    finally:
        flooder.cancel()
        slow.close()
    growth_mb = (comp.rss_kb() - rss_before) / 1024
    assert all(n >= 20 for n in counts), f"HUD messages per second to the reader: {counts}"
    assert growth_mb < 48, f"RSS grew {growth_mb:.1f} MB while {sent / 1e6:.1f} MB of pings were accepted"
    assert comp.alive()
