"""Simulator telemetry in over UDP, HUD messages out to every connection."""

import asyncio
import struct
import time

import pytest

from conftest import drain, frame, huds, hud_until, next_hud, open_client

HUD_KEYS = ["ts", "alt", "q", "g", "in", "pos", "rate", "alive", "clients", "writer", "aux"]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


async def test_hud_reaches_every_connection_about_30_times_a_second(open_companion):
    comp = open_companion
    writer, _, _ = await open_client(comp)
    watcher, _, _ = await open_client(comp, "role=watch")
    first = await hud_until(watcher, lambda h: h["clients"] == 2, what="two clients")
    assert list(first) == HUD_KEYS
    assert first["writer"] == "c1"
    assert "type" not in first

    async def count_one_second(ws):
        await drain(ws)
        await next_hud(ws)
        count, start = 0, time.monotonic()
        while time.monotonic() - start < 1.0:
            hud = await next_hud(ws)
            assert hud["clients"] == 2 and hud["writer"] == "c1"
            count += 1
        return count

    counts = await asyncio.gather(count_one_second(watcher), count_one_second(writer))
    assert all(20 <= n <= 40 for n in counts), f"HUD messages in one second: {counts}"


async def test_writer_becomes_null_when_it_leaves(open_companion):
    comp = open_companion
    writer, _, _ = await open_client(comp)
    watcher, _, _ = await open_client(comp, "role=watch")
    await hud_until(watcher, lambda h: h["writer"] == "c1" and h["clients"] == 2, what="writer c1")
    await writer.close()
    hud = await hud_until(watcher, lambda h: h["clients"] == 1, what="one client")
    assert hud["writer"] is None


async def test_frame_values_are_reflected(open_companion):
    comp = open_companion
    ws, _, _ = await open_client(comp, "role=watch")
    before = await next_hud(ws)
    assert before["alive"] is False and before["ts"] is None

    pos = (12.5, 34.25, -7.75)
    quat = (0.1234567, -0.2345678, 0.3456789, 0.8765432)
    gyro = (1.23456, -2.34567, 3.45678)
    inputs = (0.1234567, -0.2345678, 0.3456789, -0.4567891)
    comp.send_udp(frame(ts=42.5, pos=pos, quat=quat, gyro=gyro, inputs=inputs))
    hud = await hud_until(ws, lambda h: h["ts"] == 42.5, what="the frame")

    assert hud["alive"] is True
    assert hud["alt"] == pytest.approx(34.25)
    assert hud["pos"] == pytest.approx(list(pos))
    assert hud["q"] == [round(f32(v), 5) for v in quat]
    assert hud["g"] == [round(f32(v), 2) for v in gyro]
    assert hud["in"] == [round(f32(v), 3) for v in inputs]
    assert hud["aux"] == [0, 0, 0, 0, 0]


@pytest.mark.parametrize("length", [0, 59, 61, 64, 120])
async def test_datagrams_of_other_lengths_are_dropped(shared_companion, length):
    comp = shared_companion
    ws, _, _ = await open_client(comp, "role=watch")
    comp.send_udp(frame(ts=1.0, pos=(0.0, 1.0, 0.0)))
    await hud_until(ws, lambda h: h["ts"] == 1.0, what="first frame")

    # a bad datagram that would read as altitude 99 if it were taken
    bad = (frame(ts=2.0, pos=(0.0, 99.0, 0.0)) * 2)[:length]
    comp.send_udp(bad)
    for hud in await huds(ws, 6):
        assert hud["alt"] == 1.0 and hud["ts"] == 1.0, hud

    comp.send_udp(frame(ts=3.0, pos=(0.0, 2.0, 0.0)))
    hud = await hud_until(ws, lambda h: h["ts"] != 1.0, what="the next good frame")
    assert (hud["ts"], hud["alt"]) == (3.0, 2.0)
    assert comp.alive()
