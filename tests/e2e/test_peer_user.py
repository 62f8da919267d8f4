"""Who may connect: the owner of the peer's socket, not only the page's origin.

Every account on the machine can reach 127.0.0.1:1237, and a program sends no
Origin. The service admits the account it runs as, and others only as
VL40D_ALLOWED_USERS lists them. A client of another account is run here with
setpriv, which needs root.
"""
import asyncio
import json
import os
import re
import resource
import shutil
import subprocess
import time

import pytest
import websockets

from conftest import BUILD, HOST, PORT, ROOT, URL, VL40D, Client, port_open, run
from test_host import NO_OPERATION, handshake_status

FOREIGN_UID = 65534  # nobody
PID = "0123ABCD"
USER_PIN = "1111111111111111"

# Runs as the other account, so it cannot read this tree: passed with -c.
# Sends the opening handshake and, in the same write, the given requests as
# masked text frames, so an admitted connection carries them out even before
# the client reads anything. Prints {"status": N, "replies": [...]}.
FOREIGN_CLIENT = r"""
import json, os, socket, struct, sys
host, port, requests = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])

def frame(text):
    data, mask = text.encode(), os.urandom(4)
    head = bytes([0x81]) + (bytes([0x80 | len(data)]) if len(data) < 126
                            else bytes([0x80 | 126]) + struct.pack("!H", len(data)))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))

s = socket.create_connection((host, port), timeout=10)
hello = ("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
         % (host, port))
s.sendall(hello.encode() + b"".join(frame(r) for r in requests))
buf = b""

def need(n):
    global buf
    while len(buf) < n:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("connection ended early")
        buf += chunk

while b"\r\n\r\n" not in buf:
    need(len(buf) + 1)
head, buf = buf.split(b"\r\n\r\n", 1)
status = int(head.split(b"\r\n", 1)[0].split()[1])
replies = []
while status == 101 and len(replies) < len(requests):
    need(2)
    size, start = buf[1] & 0x7F, 2
    if size == 126:
        need(4)
        size, start = struct.unpack("!H", buf[2:4])[0], 4
    need(start + size)
    replies.append(buf[start:start + size].decode())
    buf = buf[start + size:]
s.close()
print(json.dumps({"status": status, "replies": replies}))
"""


def as_foreign(script, *args):
    """The argv that runs a Python script (text) as uid 65534."""
    return ["setpriv", f"--reuid={FOREIGN_UID}", f"--regid={FOREIGN_UID}", "--clear-groups",
            "/usr/bin/python3", "-I", "-c", script, *map(str, args)]


def skip_without_foreign_account():
    if os.geteuid() != 0:
        pytest.skip("running a client as another user needs root")
    if shutil.which("setpriv") is None:
        pytest.skip("running a client as another user needs setpriv (util-linux)")
    if os.geteuid() == FOREIGN_UID:
        pytest.skip("the service would run as the very account meant to be foreign")


@pytest.fixture
def foreign():
    """Runs FOREIGN_CLIENT as uid 65534; returns (status, [reply dicts])."""
    skip_without_foreign_account()

    def run(*requests):
        texts = [json.dumps({"MsgId": f"f{i}", "Method": method,
                             "Param": json.dumps(param)})
                 for i, (method, param) in enumerate(requests)]
        done = subprocess.run(
            as_foreign(FOREIGN_CLIENT, HOST, PORT, json.dumps(texts)),
            cwd="/", capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        out = json.loads(done.stdout)
        return out["status"], [json.loads(r) for r in out["replies"]]

    return run


def ok(text):
    return {"Result": True, "Response": text}


def result(reply):
    return {"Result": reply["Result"], "Response": reply["Response"]}


def lines_naming(svc, text):
    # The refusal is logged as the handshake is answered; give the log a moment.
    time.sleep(0.2)
    return [line for line in svc.stderr().splitlines() if text in line]


def test_another_account_is_refused_and_logged_once(vl40d, foreign):
    svc = vl40d(vtoken="")
    status, replies = foreign(("VL40_FindToken", [PID]))
    assert (status, replies) == (403, [])
    named = lines_naming(svc, f"user {FOREIGN_UID}")
    assert len(named) == 1, svc.stderr()
    assert "refused a connection from user 65534" in named[0]
    # The service's own account, as a program without Origin, is admitted.
    assert handshake_status() == 101
    with Client() as own:
        assert result(own.call("VL40_FindToken", [PID])) == ok("1")
    assert svc.alive()


@pytest.mark.parametrize("allowed, status", [
    ("65534", 101),
    ("nobody", 101),
    ("0, nobody", 101),
    ("1000", 403),
], ids=["id", "name", "list", "someone else"])
def test_allowed_users_setting(vl40d, foreign, allowed, status):
    svc = vl40d(vtoken="", env={"VL40D_ALLOWED_USERS": allowed})
    got, replies = foreign(("VL40_FindToken", [PID]))
    assert got == status
    if status == 101:
        assert [result(r) for r in replies] == [ok("1")]
        assert lines_naming(svc, "refused") == []
    else:
        assert len(lines_naming(svc, f"user {FOREIGN_UID}")) == 1
    assert lines_naming(svc, "VL40D_ALLOWED_USERS=*") == []


def test_any_user_setting_warns_and_admits(vl40d, foreign):
    svc = vl40d(vtoken="", env={"VL40D_ALLOWED_USERS": "*"})
    warnings = lines_naming(svc, "VL40D_ALLOWED_USERS=*")
    assert len(warnings) == 1 and "every local account may use the token" in warnings[0]
    status, replies = foreign(("VL40_FindToken", [PID]))
    assert status == 101
    assert [result(r) for r in replies] == [ok("1")]


@pytest.mark.parametrize("value", [
    "no-such-user-vl40",
    "nobody,no-such-user-vl40",
    "-1",
    "1000,,nobody",
    "nobody:x:65534",
], ids=["unknown name", "unknown after known", "negative", "empty entry", "garbage"])
def test_malformed_allowed_users_exits_2(vl40d, value):
    svc = vl40d(env={"VL40D_ALLOWED_USERS": value}, wait=False)
    assert svc.wait(30) == 2
    assert "VL40D_ALLOWED_USERS" in svc.stderr()
    assert not port_open()


INTRUDER = "INTRUDER"


@pytest.mark.parametrize("allowed, status, written", [
    (None, 403, False),
    # The same attempt from an admitted account does write: the check above
    # is what keeps the bytes out, not the way the attempt is made.
    ("65534", 101, True),
], ids=["refused", "admitted"])
def test_nothing_reaches_the_token_a_page_opened(vl40d, foreign, tmp_path, allowed, status,
                                                 written):
    state = tmp_path / "token.state"
    env = {"VL40D_ALLOWED_USERS": allowed} if allowed else {}
    vl40d(vtoken=f"state={state}", env=env)
    with Client() as page:
        assert result(page.call("VL40_FindToken", [PID])) == ok("1")
        assert result(page.call("VL40_OpenToken", [PID, 1])) == ok("0")
        assert result(page.call("VL40_Verify", [0, USER_PIN])) == ok("0")
        before = state.read_bytes() if state.exists() else None

        # Sent in one write with the handshake: nothing waits for the answer.
        # The page's verification is what the intruder rides on.
        got, replies = foreign(("VL40_OpenToken", [PID, 1]),
                               ("VL40_Write", [0, len(INTRUDER), INTRUDER]))
        assert got == status
        assert [result(r) for r in replies] == ([ok("0"), ok("0")] if written else [])
        time.sleep(0.2)

        read = result(page.call("VL40_Read", [0, len(INTRUDER)]))
        assert read == ok(INTRUDER if written else "")
        after = state.read_bytes() if state.exists() else None
        assert (after != before) == written
        # The page's own session goes on as before.
        assert result(page.call("VL40_Write", [100, 4, "page"])) == ok("0")


# ---- where netlink may not be used ---------------------------------------------

SANDBOX = BUILD / "tests" / "host" / "with_unit_sandbox"
SERVICE_UNIT = ROOT / "packaging" / "vl40d.service.in"
FALLBACK = "socket diagnostics over netlink cannot be used"


def unit_settings(name):
    return [line.split("=", 1)[1].strip() for line in SERVICE_UNIT.read_text().splitlines()
            if line.startswith(name + "=")]


def unit_address_families():
    families = unit_settings("RestrictAddressFamilies")
    assert len(families) == 1, "the unit restricts address families exactly once"
    return families[0]


def syscall_group(name):
    """The system calls of a group as this machine's systemd resolves it."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True,
                             text=True, check=True).stdout.splitlines()[1:]
    calls = set()
    for entry in (line.strip() for line in listing):
        if entry.startswith("@"):
            calls |= syscall_group(entry)
        elif entry and not entry.startswith("#"):
            calls.add(entry)
    return calls


def unit_syscalls():
    """What the unit's SystemCallFilter= lines leave allowed, as systemd reads them:
    the first allow-list sets what is allowed, a line starting with ~ takes away."""
    allowed = None
    for value in unit_settings("SystemCallFilter"):
        deny = value.startswith("~")
        calls = set()
        for name in value.lstrip("~").split():
            calls |= syscall_group(name) if name.startswith("@") else {name}
        if deny:
            allowed -= calls
        else:
            allowed = calls if allowed is None else allowed | calls
    assert allowed, "the unit filters system calls"
    return " ".join(sorted(allowed))


def unit_descriptor_limit():
    (value,) = unit_settings("LimitNOFILE")
    return int(value)


# Started as the user manager would start the shipped unit: socket() refuses
# every family the unit leaves out, and the unit must leave netlink in; every
# system call its filter leaves out fails with EPERM, and the descriptor limit
# is the unit's. The unit as it was before netlink was allowed is the other
# case: the owner is still found, from /proc, and the log says once why every
# connection costs more.
@pytest.mark.parametrize("families, by_netlink", [
    (None, True),
    ("AF_UNIX AF_INET AF_INET6", False),
], ids=["shipped unit", "without AF_NETLINK"])
def test_owner_lookup_under_the_units_sandbox(vl40d, foreign, families, by_netlink):
    assert SANDBOX.exists(), f"{SANDBOX} was not built"
    shipped = families is None
    families = families or unit_address_families()
    syscalls = unit_syscalls() if shipped else "-"
    limit = unit_descriptor_limit()

    def unit_limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    svc = vl40d(vtoken="", argv=[str(SANDBOX), families, syscalls, str(VL40D)],
                executable=SANDBOX, preexec_fn=unit_limits)
    with Client() as own:
        # A whole session: the token library, the virtual bus and the service
        # all within the unit's system calls.
        assert result(own.call("VL40_FindToken", [PID])) == ok("1")
        assert result(own.call("VL40_OpenToken", [PID, 1])) == ok("0")
        assert result(own.call("VL40_Verify", [0, "1111111111111111"])) == ok("0")
        assert result(own.call("VL40_Write", [0, 4, "unit"])) == ok("0")
        assert result(own.call("VL40_Read", [0, 4])) == ok("unit")
        assert result(own.call("VL40_CloseToken")) == ok("0")
    assert foreign(("VL40_FindToken", [PID])) == (403, [])
    told = lines_naming(svc, FALLBACK)
    if by_netlink:
        assert told == [], f"RestrictAddressFamilies={families}"
    else:
        assert len(told) == 1, svc.stderr()
        assert "Address family not supported" in told[0]
    assert "Operation not permitted" not in svc.stderr(), svc.stderr()
    assert svc.alive()


# ---- floods from another account ------------------------------------------------

REFUSAL = re.compile(r"refused (?:a connection|(\d+) connections?) "
                     r"(?:from user (\d+)|from \S+: its owner is unknown|whose owner is unknown)")


def refusal_lines(svc):
    """(line, who, count) for every refusal line: who is a uid text or None."""
    found = []
    for line in svc.stderr().splitlines():
        m = REFUSAL.search(line)
        if m:
            found.append((line, m.group(2), int(m.group(1) or 1)))
    return found


# Connects, sends a handshake and closes at once, for the given seconds;
# prints how many it made.
FOREIGN_FLOOD = r"""
import socket, sys, time
host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
hello = ("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
         % (host, port)).encode()
made, end = 0, time.monotonic() + seconds
while time.monotonic() < end:
    s = socket.create_connection((host, port), timeout=60)
    s.sendall(hello)
    s.close()
    made += 1
print(made)
"""

FLOOD_SECONDS = 3


def page_waits():
    """Seconds a page of the service's own account takes to connect and be answered."""
    async def page():
        async with websockets.connect(URL, open_timeout=120) as ws:
            await ws.send('{"MsgId":"1"}')
            return await asyncio.wait_for(ws.recv(), 30)

    start = time.monotonic()
    assert run(page()) == NO_OPERATION
    return time.monotonic() - start


def test_a_flood_of_refused_connections_costs_neither_the_pages_nor_the_log(vl40d):
    skip_without_foreign_account()
    svc = vl40d()
    flood = subprocess.run(as_foreign(FOREIGN_FLOOD, HOST, PORT, FLOOD_SECONDS), cwd="/",
                           capture_output=True, text=True, timeout=600)
    assert flood.returncode == 0, flood.stderr
    made = int(flood.stdout)
    # A page right behind the flood is not kept waiting for the refusals.
    waited = page_waits()
    assert waited < 5, f"the page waited {waited:.1f} s behind {made} refusals"

    time.sleep(1.5)  # the last second's count is told a second after it
    lines = refusal_lines(svc)
    # Every refusal is counted once, in at most one line per second for
    # each way of naming the peer (the account, or an owner already gone).
    assert sum(count for _, _, count in lines) == made, svc.stderr()[-3000:]
    assert len(lines) <= 2 * (FLOOD_SECONDS + 3), [line for line, _, _ in lines]
    assert len(svc.stderr().splitlines()) <= len(lines) + 5, svc.stderr()[-3000:]
    assert svc.alive()


# Opens the given number of sockets and says nothing on them; prints
# "connected", then how many the service had closed after 0.5 s and after 2 s,
# and holds them until its standard input ends.
FOREIGN_SILENT = r"""
import json, select, socket, sys, time
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
socks = [socket.create_connection((host, port), timeout=10) for _ in range(n)]
print("connected", flush=True)

def closed():
    count = 0
    for s in socks:
        if select.select([s], [], [], 0)[0]:
            try:
                count += s.recv(1, socket.MSG_PEEK) == b""
            except OSError:
                count += 1
    return count

time.sleep(0.5)
first = closed()
time.sleep(1.5)
print(json.dumps([first, closed()]), flush=True)
sys.stdin.read()
"""
HELD_AT_ONCE = 8


@pytest.mark.parametrize("silent", [100, 300])
def test_silent_sockets_of_another_account_take_no_place_of_a_page(vl40d, foreign, silent):
    # The descriptor limit that let 100 such sockets hold a page up for 7 s.
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    svc = vl40d(preexec_fn=limit)
    holder = subprocess.Popen(as_foreign(FOREIGN_SILENT, HOST, PORT, silent), cwd="/",
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "connected", holder.stderr.read()
        waited = page_waits()
        first, later = json.loads(holder.stdout.readline())
    finally:
        holder.kill()
        holder.wait()
    # A silent socket of another account counts against nothing a page
    # needs; beyond the few held for their 403 each is closed at once, and
    # those few after a second of silence.
    assert waited < 3, f"the page waited {waited:.1f} s"
    assert first >= silent - HELD_AT_ONCE, (first, later)
    assert later == silent, (first, later)
    # Every place held was given back: a refused program that sends its
    # request still reads its 403.
    assert foreign(("VL40_FindToken", [PID])) == (403, [])
    time.sleep(1.2)
    counts = [count for _, who, count in refusal_lines(svc) if who == str(FOREIGN_UID)]
    assert sum(counts) == silent + 1, svc.stderr()[-3000:]
    assert len(counts) <= 4, svc.stderr()[-3000:]
