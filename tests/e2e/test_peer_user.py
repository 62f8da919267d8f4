"""Who may connect: the owner of the peer's socket, not only the page's origin.

Every account on the machine can reach 127.0.0.1:1237, and a program sends no
Origin. The service admits the account it runs as, and others only as
VL40D_ALLOWED_USERS lists them. A client of another account is run here with
setpriv, which needs root.
"""
import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import HOST, PORT, Client, port_open
from test_host import handshake_status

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


@pytest.fixture
def foreign():
    """Runs FOREIGN_CLIENT as uid 65534; returns (status, [reply dicts])."""
    if os.geteuid() != 0:
        pytest.skip("running a client as another user needs root")
    if shutil.which("setpriv") is None:
        pytest.skip("running a client as another user needs setpriv (util-linux)")
    if os.geteuid() == FOREIGN_UID:
        pytest.skip("the service would run as the very account meant to be foreign")

    def run(*requests):
        texts = [json.dumps({"MsgId": f"f{i}", "Method": method,
                             "Param": json.dumps(param)})
                 for i, (method, param) in enumerate(requests)]
        done = subprocess.run(
            ["setpriv", f"--reuid={FOREIGN_UID}", f"--regid={FOREIGN_UID}", "--clear-groups",
             "/usr/bin/python3", "-I", "-c", FOREIGN_CLIENT, HOST, str(PORT), json.dumps(texts)],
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
