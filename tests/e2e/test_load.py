"""Load and soak: many pages at once, and pages that come and go for a long time.

Loopback only, bounded in count and time. The load test checks that every
reply arrives on its own connection in request order; the soak that the
service's memory, descriptors and error log stay flat while connections open,
close and vanish mid-request. `make soak` runs the soak for SOAK_SECONDS
(default 600); `make test` runs a short form.
"""
import asyncio
import json
import os
import pathlib
import random
import re
import resource
import time

import websockets

from conftest import PRELOAD_FIRST, URL, run

PID = "0123ABCD"
USER_PIN = "1111111111111111"
MARK = "load-test"
CONNECTIONS = int(os.environ.get("LOAD_CONNECTIONS", 1000))
REQUESTS = int(os.environ.get("LOAD_REQUESTS", 100))
IN_FLIGHT = 4
SOAK_SECONDS = float(os.environ.get("SOAK_SECONDS", 30))
REPORT = os.environ.get("VL40D_LOAD_REPORT")  # a file to append the figures to


def report(line):
    print(line)
    if REPORT:
        with open(REPORT, "a") as f:
            f.write(line + "\n")


def raise_descriptor_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))


def connect():
    return websockets.connect(URL, max_size=None, open_timeout=60, close_timeout=5,
                              ping_interval=None)


def request(kind, conn, seq):
    """The request text and the reply it must get, by kind."""
    msg_id = f"{conn}-{seq}"
    if kind == 0:
        return json.dumps({"MsgId": msg_id, "Method": "VL40_GenRandom"}), (msg_id, True, None)
    if kind == 1:
        return (json.dumps({"MsgId": msg_id, "Method": "VL40_Read",
                            "Param": json.dumps([0, len(MARK)])}),
                (msg_id, True, MARK))
    return (json.dumps({"Method": "VL40_GetSN"}),
            ("InvalidSyntax", False, "Invalid syntax, reason: message not have MsgId"))


def check(reply, expected):
    r = json.loads(reply)
    msg_id, result, response = expected
    assert r["MsgId"] == msg_id, (r, expected)
    assert r["Result"] is result, (r, expected)
    if response is not None:
        assert r["Response"] == response, (r, expected)
    else:
        assert len(r["Response"]) == 32, r


async def open_token(ws):
    await ws.send(json.dumps({"MsgId": "open", "Method": "VL40_OpenToken",
                              "Param": json.dumps([PID, 1])}))
    r = json.loads(await ws.recv())
    assert (r["MsgId"], r["Result"], r["Response"]) == ("open", True, "0"), r


async def prepare():
    """One find, the user PIN, and a known text in storage for the reads."""
    async with connect() as ws:
        for msg_id, method, param in (("f", "VL40_FindToken", [PID]),
                                      ("o", "VL40_OpenToken", [PID, 1]),
                                      ("v", "VL40_Verify", [0, USER_PIN]),
                                      ("w", "VL40_Write", [0, len(MARK), MARK])):
            await ws.send(json.dumps({"MsgId": msg_id, "Method": method,
                                      "Param": json.dumps(param)}))
            r = json.loads(await ws.recv())
            assert r["Result"] is True, (method, r)


async def page(conn, requests, latencies):
    """Keeps IN_FLIGHT requests outstanding; replies must come back in order."""
    async with connect() as ws:
        await open_token(ws)
        pending = []  # (expected, sent at)
        sent = received = 0
        while received < requests:
            while sent < requests and len(pending) < IN_FLIGHT:
                text, expected = request((conn + sent) % 3, conn, sent)
                pending.append((expected, time.perf_counter()))
                await ws.send(text)
                sent += 1
            reply = await ws.recv()
            expected, at = pending.pop(0)
            latencies.append(time.perf_counter() - at)
            check(reply, expected)
            received += 1


def test_a_thousand_pages_at_once_each_get_every_reply_in_order(vl40d):
    raise_descriptor_limit(CONNECTIONS + 64)
    vl40d(vtoken="")
    run(prepare())
    latencies = []

    async def load():
        started = time.perf_counter()
        # Handshakes are spread a little so the accept queue does not overflow.
        tasks = []
        for conn in range(CONNECTIONS):
            tasks.append(asyncio.ensure_future(page(conn, REQUESTS, latencies)))
            if conn % 100 == 99:
                await asyncio.sleep(0.05)
        await asyncio.wait_for(asyncio.gather(*tasks), 600)
        return time.perf_counter() - started

    took = run(load())
    total = CONNECTIONS * REQUESTS
    assert len(latencies) == total
    latencies.sort()
    report(f"load: {CONNECTIONS} connections x {REQUESTS} requests ({IN_FLIGHT} in flight each): "
           f"{total / took:.0f} replies/s, p50 {latencies[total // 2] * 1e3:.2f} ms, "
           f"p99 {latencies[int(total * 0.99)] * 1e3:.2f} ms")


def service_figures(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    rss_kb = next(int(line.split()[1]) for line in status.splitlines()
                  if line.startswith("VmRSS:"))
    return rss_kb, len(os.listdir(f"/proc/{pid}/fd"))


async def soak_round(rng, conn):
    """One page: a few requests, then it leaves politely or vanishes mid-request.
    True when it vanished."""
    async with connect() as ws:
        await open_token(ws)
        for seq in range(rng.randrange(1, 20)):
            text, expected = request(rng.randrange(3), conn, seq)
            await ws.send(text)
            check(await ws.recv(), expected)
        if rng.random() < 0.3:
            text, _ = request(0, conn, "gone")
            await ws.send(text)
            ws.transport.abort()  # no close handshake, reply never read
            return True
    return False


async def soak(seconds, concurrency=50):
    rng = random.Random(1237)
    deadline = time.monotonic() + seconds
    rounds = vanished = 0

    async def worker(w):
        nonlocal rounds, vanished
        n = 0
        while time.monotonic() < deadline:
            gone = await soak_round(rng, w * 1_000_000 + n)
            vanished += gone
            n += 1
            rounds += 1

    await asyncio.gather(*(worker(w) for w in range(concurrency)))
    return rounds, vanished


def settle(svc, base_fds, timeout=15):
    """Waits until the service holds no more descriptors than at the start."""
    deadline = time.monotonic() + timeout
    while True:
        rss, fds = service_figures(svc.pid)
        if fds <= base_fds or time.monotonic() > deadline:
            return rss, fds
        time.sleep(0.2)


def test_soak_memory_descriptors_and_log_stay_flat(vl40d):
    svc = vl40d(vtoken="")
    run(prepare())
    # Warm-up: allocator pools and library caches reach their working size.
    run(soak(min(5.0, SOAK_SECONDS / 4)))
    time.sleep(1)
    rss0, fds0 = service_figures(svc.pid)
    err0 = len(svc.stderr().splitlines())

    # Two halves: a leak grows with the pages served and shows in the second
    # half as in the first; a working set that settles late does not.
    rounds1, vanished1 = run(soak(SOAK_SECONDS / 2))
    rss_mid, _ = settle(svc, fds0)
    rounds2, vanished2 = run(soak(SOAK_SECONDS / 2))
    rss1, fds1 = settle(svc, fds0)
    rounds, vanished = rounds1 + rounds2, vanished1 + vanished2
    err_lines = svc.stderr().splitlines()[err0:]
    report(f"soak: {SOAK_SECONDS:.0f} s, {rounds} pages ({vanished} vanished); "
           f"RSS {rss0} KB -> {rss_mid} KB -> {rss1} KB, "
           f"descriptors {fds0} -> {fds1}, {len(err_lines)} new error-log lines")
    assert svc.alive()
    assert fds1 <= fds0
    # A sanitizer's quarantine holds freed memory on purpose: RSS says nothing there.
    if not PRELOAD_FIRST:
        assert rss1 <= rss_mid + max(2048, rss_mid // 10), (rss0, rss_mid, rss1)
    # A vanished page leaves one line about its dropped socket; nothing else may appear.
    dropped = re.compile(r"\[error\] handle_read_frame error: .*"
                         r"\((End of File|Connection reset by peer)\)$")
    expected = [line for line in err_lines if dropped.search(line)]
    unexpected = [line for line in err_lines if line not in expected
                  and ("[error]" in line or "[fatal]" in line)]
    assert not unexpected, unexpected[:10]
    assert len(expected) <= vanished, (len(expected), vanished)
