"""What the pad presents: switches only from a live, armed writer; everything
back to off the moment the writer's link is lost."""

import asyncio
import socket
import struct
import sys
import textwrap

import pytest
import websockets

from conftest import AUX_OFF, Streamer, arm, handshake, huds, hud_until, open_client, packet

ARMED = [1, 1, 0, 0, 0]


async def watch_pair(comp):
    writer, _, control = await open_client(comp)
    assert control["granted"] is True
    watcher, _, _ = await open_client(comp, "role=watch")
    return writer, watcher


async def assert_stays_off(watcher, count=15):
    for hud in await huds(watcher, count):
        assert hud["aux"] == AUX_OFF, hud


@pytest.mark.parametrize("throttle", [0.06, 0.3, 1.0])
async def test_arming_needs_low_throttle(open_companion, throttle):
    writer, watcher = await watch_pair(open_companion)
    streamer = Streamer(writer, packet(throttle, ARMED))
    await assert_stays_off(watcher)

    # the same switches at low throttle do arm ...
    streamer.pkt = packet(0.05, ARMED)
    await hud_until(watcher, lambda h: h["aux"] == ARMED, what="armed")
    # ... and once armed, throttle may go up
    streamer.pkt = packet(throttle, [1, 2, 1, 1, 0])
    await hud_until(watcher, lambda h: h["aux"] == [1, 2, 1, 1, 0], what="new switches")
    await streamer.stop()


async def test_switches_stay_hidden_until_armed_and_disarm_requires_low_throttle_again(open_companion):
    writer, watcher = await watch_pair(open_companion)
    streamer = Streamer(writer, packet(0.0, [0, 2, 2, 1, 1]))
    await assert_stays_off(watcher)

    streamer.pkt = packet(0.0, [1, 2, 2, 1, 1])
    await hud_until(watcher, lambda h: h["aux"] == [1, 2, 2, 1, 1], what="armed")

    streamer.pkt = packet(0.5, [0, 2, 2, 1, 1])
    await hud_until(watcher, lambda h: h["aux"] == AUX_OFF, what="disarmed")

    streamer.pkt = packet(0.5, ARMED)  # arm switch back on with throttle up
    await assert_stays_off(watcher)
    await streamer.stop()


def _reset(ws):
    sock = ws.transport.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    ws.transport.abort()


def _half_close(ws):
    sock = ws.transport.get_extra_info("socket")
    sock.shutdown(socket.SHUT_RDWR)


@pytest.mark.parametrize("how", ["close", "reset", "eof without close frame"])
async def test_writer_leaving_turns_everything_off(open_companion, how):
    writer, watcher = await watch_pair(open_companion)
    streamer = await arm(writer, watcher, ARMED)
    await streamer.stop()
    if how == "close":
        await writer.close()
    elif how == "reset":
        _reset(writer)
    else:
        _half_close(writer)
    # the first HUD without the writer must already show everything off,
    # long before any silence timeout could have done it
    hud = await hud_until(watcher, lambda h: h["writer"] != "c1", what="the writer gone")
    assert hud["writer"] is None
    assert hud["aux"] == AUX_OFF, hud
    await assert_stays_off(watcher, 5)


async def test_killed_client_process_turns_everything_off(open_companion):
    comp = open_companion
    watcher, _, _ = await open_client(comp, "role=watch")
    script = textwrap.dedent(
        f"""
        import asyncio, websockets
        async def main():
            async with websockets.connect("{comp.uri()}", ping_interval=None) as ws:
                while True:
                    await ws.send('{packet(0.0, ARMED)}')
                    await asyncio.sleep(0.04)
        asyncio.run(main())
        """
    )
    child = await asyncio.create_subprocess_exec(sys.executable, "-c", script)
    try:
        await hud_until(watcher, lambda h: h["aux"] == ARMED, timeout=10, what="armed by the child")
    finally:
        child.kill()
        await asyncio.wait_for(child.wait(), 5)
    hud = await hud_until(watcher, lambda h: h["writer"] is None, what="the writer gone")
    assert hud["aux"] == AUX_OFF, hud
    await assert_stays_off(watcher, 5)


async def test_silent_writer_is_failsafed_while_still_connected(open_companion):
    writer, watcher = await watch_pair(open_companion)
    streamer = await arm(writer, watcher, ARMED)
    # a writer that keeps talking stays armed
    for hud in await huds(watcher, 30):
        assert hud["aux"] == ARMED, hud
    await streamer.stop()
    hud = await hud_until(watcher, lambda h: h["aux"] == AUX_OFF, timeout=3, what="failsafe after silence")
    assert hud["writer"] == "c1"
    assert not writer.closed
    # talking again needs a fresh arm at low throttle
    streamer = Streamer(writer, packet(0.5, ARMED))
    await assert_stays_off(watcher)
    streamer.pkt = packet(0.0, ARMED)
    await hud_until(watcher, lambda h: h["aux"] == ARMED, what="re-armed")
    await streamer.stop()


@pytest.mark.parametrize("how", ["takeover", "close then reconnect"])
async def test_new_writer_does_not_inherit_the_arm(open_companion, how):
    comp = open_companion
    writer, watcher = await watch_pair(comp)
    streamer = await arm(writer, watcher, ARMED)
    if how == "close then reconnect":
        await streamer.stop()
        await writer.close()
        await hud_until(watcher, lambda h: h["writer"] is None, what="the writer gone")
    new = await comp.connect()
    _, control = await handshake(new)
    assert '"granted": true' in control
    hud = await hud_until(watcher, lambda h: h["writer"] == "c3", what="writer c3")
    assert hud["aux"] == AUX_OFF, hud
    await streamer.stop()

    # switches held on with the throttle up: the new writer is not armed
    new_streamer = Streamer(new, packet(0.4, ARMED))
    await assert_stays_off(watcher)
    new_streamer.pkt = packet(0.0, ARMED)
    await hud_until(watcher, lambda h: h["aux"] == ARMED, what="armed by the new writer")
    await new_streamer.stop()


@pytest.mark.parametrize("query", ["role=watch", "", "token=wrong", "pair=1"])
async def test_packets_from_non_writers_change_nothing(gated_companion, query):
    comp = gated_companion
    writer, _, _ = await open_client(comp, f"token={comp.token}")
    watcher, _, _ = await open_client(comp, "role=watch")
    streamer = await arm(writer, watcher, ARMED)

    intruder, _, control = await open_client(comp, query)
    assert control["granted"] is False
    flood = [packet(0.0, [1, 2, 2, 1, 1]), packet(1.0, [0, 0, 0, 0, 0]), packet(0.0, [0, 2, 2, 1, 1])]
    for i in range(300):
        await intruder.send(flood[i % 3])
        if i % 50 == 0:
            await asyncio.sleep(0)
    for hud in await huds(watcher, 20):
        assert hud["aux"] == ARMED and hud["writer"] == "c1", hud
    await streamer.stop()


async def test_packets_without_any_writer_arm_nothing(gated_companion):
    comp = gated_companion
    watcher, _, _ = await open_client(comp, "role=watch")
    intruder, _, _ = await open_client(comp)
    streamer = Streamer(intruder, packet(0.0, ARMED), interval=0.01)
    for hud in await huds(watcher, 20):
        assert hud["aux"] == AUX_OFF and hud["writer"] is None, hud
    await streamer.stop()
