"""The status line printed every 5 s."""

import asyncio

from conftest import Streamer, frame, open_client, packet

STAT = (
    r"^\[stat\] ctrl (\d+)/s  telem_in (\d+)/s  clients (\d+) \(watch (\d+)\)  "
    r"writer (\S+)  link (\S+)  ignored (\d+)( \(.+\))?$"
)


async def test_status_line_reports_each_period(open_companion):
    """Traffic in the first period shows up in the first line; the next period,
    with the writer and watcher still connected but nothing arriving, reports a
    control rate of zero. The telemetry rate is the last measured frame rate and
    keeps its value once frames stop (the status pairs it with "telem_alive")."""
    comp = open_companion
    writer, _, _ = await open_client(comp)
    watcher, _, _ = await open_client(comp, "role=watch")
    streamer = Streamer(writer, packet(0.0, [1, 1, 0, 0, 0]))
    for _ in range(10):
        await watcher.send(packet(0.0, [1, 2, 2, 1, 1]))
    for i in range(50):
        comp.send_udp(frame(ts=float(i)))
        await asyncio.sleep(0.02)
    await streamer.stop()

    first, m = await comp.await_line(STAT, timeout=7)
    ctrl, telem, clients, watch, who, _link, ignored, why = m.groups()
    assert int(ctrl) > 0 and int(telem) > 0, comp.lines[first]
    first_telem = telem
    assert (clients, watch, who) == ("2", "1", "c1"), comp.lines[first]
    assert int(ignored) == 10 and why, comp.lines[first]

    second, m = await comp.await_line(STAT, timeout=7, start=first + 1)
    ctrl, telem, clients, watch, who = m.groups()[:5]
    assert (clients, watch, who) == ("2", "1", "c1"), comp.lines[second]
    assert ctrl == "0", "control rate for a period with no packets: " + comp.lines[second]
    assert telem == first_telem, "the telemetry rate keeps its last value: " + comp.lines[second]
