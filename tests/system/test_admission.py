"""Who gets to fly: the hello, the control answer, the token gate and the
one-time pairing code."""

import json

import pytest

from conftest import (
    GRANTED,
    REASON_TOKEN,
    REASON_WINDOW,
    handshake,
    hello_raw,
    hud_until,
    next_hud,
    open_client,
)

WATCH_ONLY = (
    '{"type": "control", "granted": false, "reason": "watch-only connection", "cause": "watch", '
    '"detail": "this device asked for a watch-only connection. it is reading telemetry by its own '
    'choice and was never going to fly"}'
)


def refusal_prefix(cause):
    reason = REASON_WINDOW if cause == "pairing_closed" else REASON_TOKEN
    return '{"type": "control", "granted": false, "reason": "%s", "cause": "%s", "detail": "' % (reason, cause)


def wrong_code(code):
    """A well-formed code that differs from ``code`` in every digit."""
    return "".join(str((int(d) + 5) % 10) for d in code)


def granted_with_token(token):
    return '{"type": "control", "granted": true, "token": "%s"}' % token


async def test_gate_off_grants_control_with_hello_first(open_companion):
    comp = open_companion
    ws = await comp.connect()
    hello, control = await handshake(ws)
    assert hello == hello_raw("c1", "control")
    assert control == GRANTED
    await hud_until(ws, lambda h: h["writer"] == "c1" and h["clients"] == 1, what="c1 as writer")
    await comp.await_line(r"^\[ws\] \+ c1 127\.0\.0\.1 role=control \(clients=1\)$")


async def test_connection_ids_count_up_and_are_never_reused(open_companion):
    comp = open_companion
    a, hello_a, _ = await open_client(comp, "role=watch")
    b, hello_b, _ = await open_client(comp, "role=watch")
    assert (hello_a["id"], hello_b["id"]) == ("c1", "c2")
    await a.close()
    await comp.await_line(r"^\[ws\] - c1 127\.0\.0\.1 \(clients=1\)$")
    c, hello_c, _ = await open_client(comp, "role=watch")
    assert hello_c["id"] == "c3"
    await b.close()
    await c.close()
    await comp.await_line(r"^\[ws\] - c3 127\.0\.0\.1 \(clients=0\)$")
    d, hello_d, _ = await open_client(comp)
    assert hello_d["id"] == "c4"


@pytest.mark.parametrize(
    "role, expected",
    [("watch", "watch"), ("Watch", "control"), ("watcher", "control"), ("", "control"), ("control", "control")],
)
async def test_only_role_watch_asks_for_watching(shared_companion, role, expected):
    ws = await shared_companion.connect(f"role={role}")
    hello, control = await handshake(ws)
    assert json.loads(hello)["role"] == expected
    assert control == (WATCH_ONLY if expected == "watch" else GRANTED)


@pytest.mark.parametrize("gate", ["off", "on with the right token"])
async def test_voluntary_watcher_reads_telemetry_and_never_takes_control(start_companion, gate):
    if gate == "off":
        comp = start_companion("--no-pair-token")
        query = "role=watch"
    else:
        comp = start_companion(tty=True)
        _, m = comp.wait_line(r"&t=(\S+)$")
        query = f"role=watch&token={m.group(1)}"
    writer, _, _ = await open_client(comp, query.replace("role=watch", "role=control"))
    ws = await comp.connect(query)
    hello, control = await handshake(ws)
    assert hello == hello_raw("c2", "watch")
    assert control == WATCH_ONLY
    hud = await hud_until(ws, lambda h: h["clients"] == 2, what="two clients")
    assert hud["writer"] == "c1"
    await comp.await_line(r"^\[ws\] \+ c2 127\.0\.0\.1 role=watch \(clients=2\)$")
    assert not any("refused control" in line for line in comp.lines)
    # the writer was not disturbed
    assert (await next_hud(writer))["writer"] == "c1"


# query builders: (companion) -> query string
REFUSALS = [
    ("no credentials", lambda c: "", "unpaired"),
    ("empty token", lambda c: "token=", "unpaired"),
    ("empty pair", lambda c: "pair=", "unpaired"),
    ("empty code", lambda c: "code=", "unpaired"),
    ("wrong token", lambda c: "token=not-the-token", "bad_token"),
    ("token with extra char", lambda c: f"token={c.token}x", "bad_token"),
    ("token prefix", lambda c: f"token={c.token[:-1]}", "bad_token"),
    ("wrong code", lambda c: f"code={wrong_code(c.code)}", "bad_code"),
    ("wrong code beats wrong token", lambda c: f"token=nope&code={wrong_code(c.code)}", "bad_code"),
    ("pair without window", lambda c: "pair=1", "pairing_closed"),
    ("pair beats wrong token", lambda c: "token=nope&pair=yes", "pairing_closed"),
]


@pytest.mark.parametrize("query, cause", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
async def test_refusal_keeps_the_connection_as_a_watcher(gated_companion, query, cause):
    comp = gated_companion
    ws = await comp.connect(query(comp))
    hello, control = await handshake(ws)
    assert hello == hello_raw("c1", "watch")
    assert control.startswith(refusal_prefix(cause)), control
    msg = json.loads(control)
    assert list(msg) == ["type", "granted", "reason", "cause", "detail"]
    assert isinstance(msg["detail"], str) and msg["detail"]
    assert "token" not in msg and comp.token not in control
    # still open, reading telemetry, and not flying
    comp.send_udp(b"\0" * 60)
    hud = await hud_until(ws, lambda h: h["alive"], what="telemetry alive")
    assert hud["writer"] is None and hud["clients"] == 1
    await comp.await_line(rf"^\[ctrl\] c1 127\.0\.0\.1 refused control: {cause}$")


@pytest.mark.parametrize(
    "extra",
    ["", "&code=000000000", "&pair=1", "&role=control"],
    ids=["token", "token and wrong code", "token and pair", "token and role=control"],
)
async def test_correct_token_grants_without_handing_it_back(gated_companion, extra):
    comp = gated_companion
    if extra == "&code=000000000":
        extra = f"&code={wrong_code(comp.code)}"
    ws = await comp.connect(f"token={comp.token}{extra}")
    hello, control = await handshake(ws)
    assert hello == hello_raw("c1", "control")
    assert control == GRANTED
    assert (await next_hud(ws))["writer"] == "c1"


@pytest.mark.parametrize(
    "query",
    ["code={d}", "code={s}", "code={h}", "token=stale&code={d}"],
    ids=["digits", "spaced", "hyphenated", "code beats stale token"],
)
async def test_code_hands_over_the_token_once(gated_companion, query):
    comp = gated_companion
    c = comp.code
    forms = dict(d=c, s=f"{c[:3]}%20{c[3:6]}%20{c[6:]}", h=f"{c[:3]}-{c[3:6]}-{c[6:]}")
    first = await comp.connect(query.format(**forms))
    hello, control = await handshake(first)
    assert hello == hello_raw("c1", "control")
    assert control == granted_with_token(comp.token)

    # the handed-over token works on its own ...
    again, _, control2 = await open_client(comp, f"token={json.loads(control)['token']}")
    assert control2 == {"type": "control", "granted": True}
    await hud_until(again, lambda h: h["writer"] == "c2" and h["clients"] == 1, what="c2 alone as writer")

    # ... and the code it came from is spent
    spent = await comp.connect(f"code={c}")
    _, control3 = await handshake(spent)
    assert control3.startswith(refusal_prefix("bad_code")), control3
    assert comp.token not in control3


@pytest.mark.parametrize("failures, redeems", [(4, True), (5, False)])
async def test_wrong_codes_use_up_the_attempts(gated_companion, failures, redeems):
    comp = gated_companion
    for i in range(failures):
        bad = f"{(int(comp.code) + 1 + i) % 10**9:09d}"
        ws = await comp.connect(f"code={bad}")
        _, control = await handshake(ws)
        assert json.loads(control)["cause"] == "bad_code"
        await ws.close()
    ws = await comp.connect(f"code={comp.code}")
    _, control = await handshake(ws)
    if redeems:
        assert control == granted_with_token(comp.token)
    else:
        assert control.startswith(refusal_prefix("bad_code")), control
        assert comp.token not in control
