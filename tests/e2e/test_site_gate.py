"""The site gate: which pages reach the token, and how the pages of a site
being asked about wait for the answer.

The desktop tests run a private session bus with a scripted notification
server (see test_desktop_question.py); other accounts are played with
setpriv, which needs root.
"""
import asyncio
import json
import resource
import signal
import socket
import subprocess
import time

import pytest
import websockets

from conftest import HOST, PORT, URL, Client, run
from test_desktop_question import (ASK_BOUND_S, SITE, ask, asking_service, close_of,  # noqa: F401
                                   notifier, page, reply_ids, session_bus)
from test_host import handshake_request, handshake_status
from test_peer_user import FOREIGN_UID, PID, USER_PIN, as_foreign, skip_without_foreign_account
from test_sites import log_lines, user_env, user_list, write_list

FIND = {"Method": "VL40_FindToken", "Param": json.dumps([PID])}


def send_finds(client, count, tag):
    for n in range(count):
        client.send(json.dumps({"MsgId": f"{tag}{n}", **FIND}))


def test_a_page_that_sends_nothing_asks_nothing(asking_service, notifier):
    server = notifier()
    asking_service()
    probe = page()
    time.sleep(1)
    assert server.questions() == [], "a handshake alone raised a question"
    ask(probe, "1")
    server.wait_questions(1)


def test_the_question_leaves_with_the_last_page_waiting_on_it(asking_service, notifier):
    server = notifier()
    svc = asking_service()
    first, second = page(), page()
    ask(first, "1")
    ask(second, "2")
    server.wait_questions(1)
    first.close()
    time.sleep(0.5)
    assert server.calls("CloseNotification") == [], "withdrawn while a page still waits"
    second.close()
    deadline = time.monotonic() + ASK_BOUND_S
    while [int(c[0]) for c in server.calls("CloseNotification")] != [1]:
        assert time.monotonic() < deadline, server.calls("CloseNotification")
        time.sleep(0.05)
    # It counts as asked: the site is not asked again for a while, so that
    # a page cannot flash the question by coming and going.
    assert handshake_status(SITE) == 403
    assert log_lines(svc, "every page waiting on a question about site.example left less than"), \
        svc.stderr()


def test_a_page_that_asks_nothing_keeps_no_place(asking_service, notifier):
    server = notifier()
    asking_service()
    silent, asking = page(), page()
    ask(asking, "1")
    server.wait_questions(1)
    started = time.monotonic()
    assert close_of(silent) == (1008, "nothing was asked")
    assert 4 <= time.monotonic() - started <= 4 + ASK_BOUND_S
    # A page that asked waits on as before.
    assert asking.recv_none(0.5)
    server.answer(1, "allow")
    assert reply_ids(asking, 1) == ["1"]


def test_waiting_pages_are_bounded_per_registrable_domain_and_in_all(asking_service, notifier):
    server = notifier()
    svc = asking_service()

    def asking(origin, count):
        pages = [page(origin) for _ in range(count)]
        for n, client in enumerate(pages):
            ask(client, str(n))
        return pages

    # One site over four origins of its domain (sub-domains and ports) has
    # 16 places, not 64 ...
    waiting = []
    for n in range(4):
        waiting += asking(f"https://c{n}.evil.example:{8443 + n}", 4)
    assert handshake_status("https://c9.evil.example") == 403
    assert log_lines(svc, "16 pages of evil.example already wait for an answer")
    # ... so another site still has a place, and is asked.
    bank = asking("https://bank.example", 1)
    assert "https://bank.example" in [q[1].split()[0] for q in server.wait_questions(2)]
    for n, count in enumerate([16, 16, 15]):
        waiting += asking(f"https://s{n}.example", count)
    assert handshake_status("https://s4.example") == 403
    assert log_lines(svc, "64 pages of undecided sites already wait for an answer")
    # A page the lists admit still gets in, and is served.
    with Client() as local:
        assert local.call("VL40_GetSN")["Response"] == "2"
    for p in waiting + bank:
        p.close()


def arrival_order(clients, counts, local):
    """Reads `counts[i]` replies from each waiting client, and sends one
    request from `local` once the first of them has come; returns who
    answered in which order ("local" for the local page)."""
    order = []

    async def read(ws, count, tag):
        for _ in range(count):
            await asyncio.wait_for(ws.recv(), 60)
            order.append(tag)

    async def local_page():
        while not order:
            await asyncio.sleep(0.01)
        await local.ws.send(json.dumps({"MsgId": "l", "Method": "VL40_GetSN"}))
        await asyncio.wait_for(local.ws.recv(), 60)
        order.append("local")

    async def all_of_them():
        await asyncio.gather(local_page(), *(read(c.ws, n, i)
                                             for i, (c, n) in enumerate(zip(clients, counts))))

    run(all_of_them())
    return order


def test_allowed_requests_take_turns_with_other_pages(asking_service, notifier):
    server = notifier()
    asking_service()
    waiting = [page(), page()]
    for n, client in enumerate(waiting):
        send_finds(client, 4, f"p{n}-")
    server.wait_questions(1)
    with Client() as local:
        server.answer(1, "allow")
        order = arrival_order(waiting, [4, 4], local)
    # Each find takes a second; the local page waits for the one in
    # progress, not for all eight.
    assert order.index("local") <= 2, order


def test_a_deny_written_while_allowed_requests_run_stops_the_rest(asking_service, notifier,
                                                                  tmp_path):
    server = notifier()
    asking_service()
    waiting = [page(), page()]
    for n, client in enumerate(waiting):
        send_finds(client, 6, f"p{n}-")
    server.wait_questions(1)
    server.answer(1, "allow")
    json.loads(waiting[0].recv(ASK_BOUND_S))
    write_list(user_list(tmp_path), f"deny {SITE}\n")
    answered = 1
    for client in waiting:
        while True:
            try:
                client.recv(ASK_BOUND_S)
                answered += 1
            except websockets.exceptions.ConnectionClosed as e:
                assert (e.rcvd.code, e.rcvd.reason) == (1008, "the site was denied")
                break
    assert answered < 12, "every request ran although the site was denied meanwhile"


def test_a_deny_in_the_list_wins_over_the_click(asking_service, notifier, tmp_path):
    server = notifier()
    svc = asking_service()
    waiting = page()
    ask(waiting, "1")
    server.wait_questions(1)
    # Typed a moment before the click: the watch on the list has not seen it.
    write_list(user_list(tmp_path), f"deny {SITE}\n")
    server.answer(1, "allow")
    assert close_of(waiting) == (1008, "the site was denied")
    assert user_list(tmp_path).read_text().splitlines() == [f"deny {SITE}"]
    assert log_lines(svc, "the answer to allow it is not taken")


# --- Loopback pages are judged by who serves them ------------------------

# With a fourth argument, the socket is made by root and then held by that
# account alone, as when root binds a port and hands it to another account's
# server (or a server binds as root and then changes its account).
LISTENER = r"""
import os, socket, sys, time
family = socket.AF_INET6 if sys.argv[1] == "6" else socket.AF_INET
s = socket.socket(family)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[2], int(sys.argv[3])))
s.listen()
if len(sys.argv) > 4:
    uid = int(sys.argv[4])
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)
print("ready", flush=True)
time.sleep(600)
"""


@pytest.fixture
def listener():
    """Factory: listener(address, port, foreign=False) keeps a listening
    socket on address:port, of this account or of uid 65534."""
    started = []

    def start(address, port, foreign=False, handed=False):
        family = "6" if ":" in address else "4"
        args = [LISTENER, family, address, port]
        if handed:
            skip_without_foreign_account()
            argv = ["/usr/bin/python3", "-I", "-c", *map(str, args), str(FOREIGN_UID)]
        elif foreign:
            skip_without_foreign_account()
            argv = as_foreign(*args)
        else:
            argv = ["/usr/bin/python3", "-I", "-c", *map(str, args)]
        proc = subprocess.Popen(argv, cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                text=True)
        started.append(proc)
        assert proc.stdout.readline().strip() == "ready"

    yield start
    for proc in started:
        proc.kill()
        proc.wait(timeout=10)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Each row: listeners (address, whose), the page's origin, the status, and
# what the refusal's log line says.
@pytest.mark.parametrize("listeners, origin, status, logged", [
    ([("127.0.0.1", "own")], "http://127.0.0.1:{port}", 101, None),
    ([("::1", "own")], "http://[::1]:{port}", 101, None),
    ([("0.0.0.0", "own")], "https://localhost:{port}", 101, None),
    ([("127.0.0.1", "foreign")], "http://127.0.0.1:{port}", 403,
     f"it is served by user {FOREIGN_UID}"),
    ([("0.0.0.0", "foreign")], "http://localhost:{port}", 403, f"user {FOREIGN_UID}"),
    ([("127.0.0.1", "own"), ("::1", "foreign")], "http://localhost:{port}", 403,
     f"user {FOREIGN_UID}"),
    ([], "http://127.0.0.1:{port}", 403, "nothing on this computer serves it"),
    ([("127.0.0.1", "handed")], "http://127.0.0.1:{port}", 403,
     f"it is served by user {FOREIGN_UID} (nobody) through a socket root made"),
    ([("0.0.0.0", "handed")], "http://localhost:{port}", 403, "through a socket root made"),
], ids=["own on 127.0.0.1", "own on [::1]", "own on the wildcard", "another account's",
        "another account's wildcard", "localhost, one family another account's",
        "nothing listens", "root's socket held by another account",
        "root's wildcard held by another account"])
def test_a_loopback_page_is_admitted_only_when_an_admitted_account_serves_it(
        vl40d, listener, listeners, origin, status, logged):
    port = free_port()
    for address, whose in listeners:
        listener(address, port, foreign=whose == "foreign", handed=whose == "handed")
    svc = vl40d()
    origin = origin.format(port=port)
    assert handshake_status(origin) == status
    if logged:
        lines = log_lines(svc, f"refused a page from origin {origin}")
        assert len(lines) == 1 and logged in lines[0], svc.stderr()
        assert f"vl40-token allow {origin}" in lines[0]


def test_a_loopback_page_of_another_account_can_be_allowed_by_the_list(vl40d, listener,
                                                                       tmp_path):
    port = free_port()
    listener("127.0.0.1", port, foreign=True)
    origin = f"http://127.0.0.1:{port}"
    write_list(user_list(tmp_path), f"allow {origin}\n")
    vl40d(env=user_env(tmp_path))
    assert handshake_status(origin) == 101


def refused_lines(svc):
    """The library's lines for refused handshakes, by HTTP status: the error
    log's "Handshake ended with HTTP error", and the access log's fail lines."""
    ended = [int(line.rsplit(": ", 1)[1]) for line in svc.stderr().splitlines()
             if "Handshake ended with HTTP error" in line]
    failed = [line for line in svc.stdout().splitlines() if "[fail] WebSocket Connection" in line]
    return sorted(ended), failed


def test_refusal_lines_are_capped_whatever_the_origins(vl40d, client_factory):
    # A descriptor limit of 48 admits 24 pages: one more is refused with 503.
    svc = vl40d(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (32, 48)))
    for n in range(200):
        assert handshake_status(f"https://o{n}.example") == 403
    # Refusals the site gate does not log keep the library's lines.
    for _ in range(24):
        client_factory()
    with pytest.raises(websockets.InvalidStatusCode) as refused:
        Client()
    assert refused.value.status_code == 503
    time.sleep(0.3)
    ended, failed = refused_lines(svc)
    assert ended == [503] and len(failed) == 1 and " / 503 " in failed[0], (ended, failed)
    # A peer's own part of the fail line (its User-Agent) ending as the
    # left-out lines end does not hide a refusal.
    left_out_end = " / 403 " + failed[0].split(" / 503 ", 1)[1]
    with socket.create_connection((HOST, PORT), timeout=10) as s:
        s.sendall(handshake_request(version=None).replace(
            b"\r\n\r\n", f"\r\nUser-Agent: x{left_out_end}\r\n\r\n".encode(), 1))
        assert s.recv(4096).startswith(b"HTTP/1.1 400 ")
    time.sleep(0.3)
    lines = [line for line in svc.stderr().splitlines() if "refused a page from origin" in line]
    assert len(lines) == 30, lines
    ended, failed = refused_lines(svc)
    assert ended == [400, 503], ended
    assert len(failed) == 2 and failed[1].endswith(left_out_end.replace(" 403 ", " 400 ")), failed


# --- Stopping ---------------------------------------------------------------

def test_a_stop_tells_pages_withdraws_questions_and_logs_tokens_off(testbed, vl40d, notifier,
                                                                   session_bus, tmp_path):
    tb = testbed("")
    server = notifier()
    svc = vl40d(env={**tb.env(), "DBUS_SESSION_BUS_ADDRESS": session_bus,
                     "XDG_CONFIG_HOME": str(tmp_path / "config")})
    deadline = time.monotonic() + ASK_BOUND_S
    while not log_lines(svc, "the desktop can ask about new sites"):
        assert time.monotonic() < deadline, svc.stderr()
        time.sleep(0.05)
    local = Client()
    assert local.call("VL40_FindToken", [PID])["Response"] == "1"
    assert local.call("VL40_OpenToken", [PID, 1])["Result"]
    assert local.call("VL40_Verify", [0, USER_PIN])["Result"]
    waiting = page()
    ask(waiting, "1")
    server.wait_questions(1)

    svc.proc.send_signal(signal.SIGTERM)
    assert close_of(local) == (1001, "going away")
    assert close_of(waiting) == (1001, "going away")
    assert svc.wait(timeout=5) == 0
    assert [int(c[0]) for c in server.calls("CloseNotification")] == [1]
    # The last thing the token heard from the service: the log-off.
    sent = [e for e in tb.log(op="control", pid=svc.pid) if e["type"] == "21" and "data" in e]
    assert sent[-1]["data"].startswith("42"), sent[-1]


# Every transfer on the slow token takes this long; an open (the request the
# pages queue) is one exchange, two transfers.
SLOW_TRANSFER_S = 0.05
OPEN_S = 2 * SLOW_TRANSFER_S
# SIGTERM ends the service within this, beyond the one request in progress.
STOP_BOUND_S = 5


def test_a_stop_does_not_wait_for_the_requests_queued_behind_it(testbed, vl40d):
    # 40 pages with 4 opens each: 16 s of work for the token, queued.
    pages, per_page = 40, 4
    tb = testbed(f"latency_us={int(SLOW_TRANSFER_S * 1e6)}")
    svc = vl40d(env=tb.env())
    local = Client()
    assert local.call("VL40_FindToken", [PID])["Response"] == "1"

    def set_reports():
        try:
            return [e for e in tb.log(op="control", pid=svc.pid)
                    if e["type"] == "21" and "data" in e]
        except (KeyError, ValueError):
            return []  # read while the testbed writes a line

    before = len(set_reports())
    sent = {n: [f"{n}-{k}" for k in range(per_page)] for n in range(pages)}
    replies = {n: [] for n in range(pages)}
    closes = {}

    async def read(n, ws):
        try:
            while True:
                replies[n].append(json.loads(await ws.recv()))
        except websockets.exceptions.ConnectionClosed as e:
            closes[n] = ((e.rcvd.code, e.rcvd.reason) if e.rcvd else None, time.monotonic())

    async def exited():
        while svc.proc.poll() is None:
            await asyncio.sleep(0.02)

    async def stop_with_a_backlog():
        conns = [await websockets.connect(URL) for _ in range(pages)]
        for n, ws in enumerate(conns):
            for msgid in sent[n]:
                await ws.send(json.dumps({"MsgId": msgid, "Method": "VL40_OpenToken",
                                          "Param": json.dumps([PID, 1])}))
        readers = [asyncio.ensure_future(read(n, ws)) for n, ws in enumerate(conns)]
        # Their replies leave only once the loop has worked through what is
        # ready: the token's record shows when the pages' work has begun.
        deadline = time.monotonic() + 30
        while len(set_reports()) <= before:
            assert time.monotonic() < deadline, "no page's request reached the token"
            await asyncio.sleep(0.01)
        signalled = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        bound = STOP_BOUND_S + OPEN_S
        try:
            await asyncio.wait_for(asyncio.gather(exited(), *readers), bound)
        except asyncio.TimeoutError:
            answered = sum(map(len, replies.values()))
            pytest.fail(f"still running {bound} s after SIGTERM; "
                        f"{answered} of {pages * per_page} requests answered")
        return signalled

    signalled = run(stop_with_a_backlog())
    assert svc.wait(timeout=0) == 0
    assert log_lines(svc, "stopping on SIGTERM")
    for n in range(pages):
        # What ran was answered, in order, before the page was told.
        assert [r["MsgId"] for r in replies[n]] == sent[n][:len(replies[n])]
        assert all(r["Result"] for r in replies[n]), replies[n]
        assert closes[n][0] == (1001, "going away"), (n, closes[n])
    # The token's own record (its clock is the test's): after the signal at
    # most the request that was in progress reached it, none once the stop
    # had begun (its line written, then the pages told), and then the log-off.
    told = min(at for _, at in closes.values())
    requests = set_reports()
    assert requests[-1]["data"].startswith("42"), requests[-1]
    after_signal = [e for e in requests[:-1] if int(e["t"]) > signalled * 1e6]
    assert len(after_signal) <= 1, after_signal
    assert not [e for e in after_signal if int(e["t"]) > told * 1e6], (told, after_signal)
