"""Exactly one writer: a newer granted connection takes control from the older."""

import pytest
import websockets

from conftest import GRANTED, TAKEN_OVER, handshake, hud_until, open_client, recv_raw


@pytest.mark.parametrize("gate", ["off", "on"])
async def test_second_writer_evicts_the_first(start_companion, gate):
    if gate == "off":
        comp = start_companion("--no-pair-token")
        query = ""
    else:
        comp = start_companion(tty=True)
        _, m = comp.wait_line(r"&t=(\S+)$")
        query = f"token={m.group(1)}"
    first, _, _ = await open_client(comp, query)
    await comp.await_line(r"^\[ctrl\] writer - -> c1 \(pad failsafed\)$")
    second = await comp.connect(query)
    _, control = await handshake(second)
    assert control == GRANTED

    # the first writer is told, then closed with 4001
    while True:
        raw = await recv_raw(first)
        if '"type"' in raw:
            break
    assert raw == TAKEN_OVER
    with pytest.raises(websockets.ConnectionClosed):
        while True:
            await recv_raw(first)
    assert first.close_code == 4001
    assert first.close_reason == "control taken over by another client"

    hud = await hud_until(second, lambda h: h["writer"] == "c2" and h["clients"] == 1, what="c2 alone as writer")
    assert hud["aux"] == [0, 0, 0, 0, 0]

    i, _ = await comp.await_line(r"^\[ctrl\] writer c1 -> c2 \(pad failsafed\)$")
    j, _ = await comp.await_line(r"^\[ctrl\] c2 took control from c1$")
    assert i < j, comp.tail()
    await comp.await_line(r"^\[ws\] - c1 127\.0\.0\.1 \(clients=1\)$")


async def test_watchers_and_refused_connections_do_not_evict(gated_companion):
    comp = gated_companion
    writer, _, _ = await open_client(comp, f"token={comp.token}")
    for query in ("role=watch", "", "token=wrong", "pair=1"):
        ws, _, control = await open_client(comp, query)
        assert control["granted"] is False
    hud = await hud_until(writer, lambda h: h["clients"] == 5, what="five clients")
    assert hud["writer"] == "c1"
    assert not writer.closed
    assert not any("took control" in line for line in comp.lines)

