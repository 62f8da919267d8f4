"""vl40d-router: the system's holder of port 1237, driven as its real binary.

The router hands each accepted connection, by descriptor, to the vl40d that
registered for the account owning the page's socket. Its registrants here are
scripted: a SOCK_SEQPACKET client of the router socket that reads descriptors,
so no vl40d runs. Pages of another account run through setpriv as uid 65534,
which needs root; those tests skip without it.
"""
import array
import errno
import json
import os
import pathlib
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import BUILD, CRASH_CODES, HOST, PORT, SANITIZER_MARKS, service_env, stop_process
from test_peer_user import (FOREIGN_UID, SANDBOX, as_foreign, skip_without_foreign_account,
                            syscall_group)

ROUTER = pathlib.Path(os.environ.get("VL40D_ROUTER_BIN", BUILD / "vl40d-router"))
ROUTER_UNIT = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "vl40d-router.service.in"
HOST6 = "::1"
REGISTERED, CONNECTION = b"R", b"C"
ANSWER_BODY = b"vl40d is not running for this account.\n"
ANSWER = (b"HTTP/1.1 503 Service Unavailable\r\n"
          b"Content-Type: text/plain; charset=utf-8\r\n"
          b"Cache-Control: no-store\r\n"
          b"Connection: close\r\n"
          b"Content-Length: %d\r\n\r\n" % len(ANSWER_BODY) + ANSWER_BODY)
MODES = ["by hand", "socket activation"]
# A page of an account without a registration waits this long for one in the
# router's first moments, and after that account's registration ended.
AWAITED_S = 2.0


def until(condition, describe, bound=10):
    """Waits for `condition` (a callable) to be true; `describe()` says why not."""
    deadline = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < deadline, describe()
        time.sleep(0.05)


def port_open(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(0.2)
        return s.connect_ex((host, PORT)) == 0


class Router:
    """One vl40d-router process and its stderr, captured in a file."""

    def __init__(self, proc, path, err):
        self.proc, self.path, self._err = proc, path, err
        self.serving_since = None

    def stderr(self):
        return pathlib.Path(self._err).read_text(errors="replace")

    def lines(self, text):
        return [line for line in self.stderr().splitlines() if text in line]

    def settle(self):
        """Waits out the router's first moments, in which a page of an account
        without a registration waits for one (AWAITED_S) before its 503."""
        time.sleep(max(0.0, self.serving_since + AWAITED_S + 0.1 - time.monotonic()))


@pytest.fixture
def folder():
    """A short folder of the test's own (a socket path holds 107 bytes) that
    uid 65534 can reach the router socket through."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="vl40r-", dir="/tmp"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def router(folder):
    """Factory: router(mode="by hand", path=None, wait=True) -> Router.

    Every router stopped at the end must end with status 0 on SIGTERM, having
    crashed nowhere; one started by hand removes the socket file it made.
    """
    started = []

    def start(mode="by hand", path=None, wait=True, wrapper=(), preexec_fn=None, env=None,
              journal=False):
        n = len(started)
        path = str(path or folder / f"router-{n}.sock")
        err = folder / f"router-{n}.err"
        if journal:
            # Standard error is the journal's stream, as the service manager
            # tells it: the device and inode of the file it goes to.
            err.touch()
            st = os.stat(err)
            env = {**(env or {}), "JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"}
        if mode == "by hand":
            argv = [*wrapper, str(ROUTER)]
        else:
            # systemd-socket-activate gives all of its sockets one type, so
            # the SOCK_SEQPACKET one comes from an outer copy; the inner one
            # passes it on beside the two TCP listeners, as the socket unit
            # passes all three.
            # It hands its child only the environment named with -E.
            passed = [f"-E{name}={value}" for name, value in (env or {}).items()]
            argv = ["systemd-socket-activate", "--seqpacket", "-l", path,
                    "systemd-socket-activate", "-l", f"{HOST}:{PORT}", "-l", f"[{HOST6}]:{PORT}",
                    *passed, *wrapper, str(ROUTER)]
        env = service_env(env={"VL40D_ROUTER_SOCKET": path, **(env or {})})
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=open(err, "wb"),
                                preexec_fn=preexec_fn)
        r = Router(proc, path, err)
        r.mode = mode
        started.append(r)
        if wait and mode != "by hand":
            # Without --accept, each systemd-socket-activate starts its child
            # at the first connection, as a socket unit starts its service:
            # here a registrant's, which the router takes in and lets go.
            deadline = time.monotonic() + 20
            while not os.path.exists(path):
                assert time.monotonic() < deadline, "no router socket:\n" + r.stderr()
                time.sleep(0.05)
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as first:
                first.settimeout(10)
                first.connect(path)
                assert first.recv(16) == REGISTERED, r.stderr()
            while not r.lines("unregistered"):
                assert time.monotonic() < deadline, "not unregistered:\n" + r.stderr()
                time.sleep(0.05)
        if wait:
            deadline = time.monotonic() + 20
            while not (os.path.exists(path) and port_open(HOST) and port_open(HOST6)
                       and "serving" in r.stderr()):
                if proc.poll() is not None:
                    raise AssertionError(f"router ended with {proc.returncode}:\n{r.stderr()}")
                assert time.monotonic() < deadline, "router did not start:\n" + r.stderr()
                time.sleep(0.05)
            r.serving_since = time.monotonic()
            if mode != "by hand":
                # Registrants of other accounts reach the socket whatever
                # mode the activating tool gave it (the socket unit: 0666).
                os.chmod(path, 0o666)
        return r

    yield start
    for r in started:
        running = r.proc.poll() is None
        stop_process(r.proc)
        assert r.proc.returncode not in CRASH_CODES, r.stderr()
        assert not [line for line in r.stderr().splitlines()
                    if any(m in line for m in SANITIZER_MARKS)], r.stderr()
        if running:
            assert r.proc.returncode == 0, r.stderr()
            if r.mode == "by hand":
                assert not os.path.exists(r.path)


class Registrant:
    """A scripted vl40d: connects to the router socket and reads descriptors."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.settimeout(5)
        self.sock.connect(path)

    def greeting(self):
        """The router's first message: b"R" when registered, b"" when refused."""
        return self.sock.recv(16)

    def receive(self):
        """The next message and the descriptors it carried, as sockets."""
        fds = array.array("i")
        msg, ancdata, flags, _ = self.sock.recvmsg(16, socket.CMSG_SPACE(4 * fds.itemsize))
        assert not flags & socket.MSG_CTRUNC
        for level, kind, data in ancdata:
            assert (level, kind) == (socket.SOL_SOCKET, socket.SCM_RIGHTS)
            fds.frombytes(data[:len(data) - len(data) % fds.itemsize])
        return msg, [socket.socket(fileno=fd) for fd in fds]

    def nothing_pending(self, wait=0.2):
        return not select.select([self.sock], [], [], wait)[0]

    def close(self):
        self.sock.close()


@pytest.fixture
def registrants():
    made = []

    def register(path):
        made.append(Registrant(path))
        return made[-1]

    yield register
    for r in made:
        r.close()


def page(host, data=b"", timeout=5):
    """Connects as this account, sends `data`, reads to the end: (reply, seconds)."""
    start = time.monotonic()
    with socket.create_connection((host, PORT), timeout=timeout) as s:
        s.sendall(data)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply, time.monotonic() - start


# Runs as uid 65534: connects, sends the hex bytes given, reads to the end.
# Prints {"reply": latin-1 text, "seconds": time to the end}.
FOREIGN_PAGE = r"""
import json, socket, sys, time
host, port, data = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
start = time.monotonic()
s = socket.create_connection((host, port), timeout=5)
s.sendall(data)
reply = b""
while chunk := s.recv(65536):
    reply += chunk
print(json.dumps({"reply": reply.decode("latin-1"), "seconds": time.monotonic() - start}))
"""

# Runs as uid 65534: registers on the router socket, says what it was told,
# then never reads again until its standard input ends.
FOREIGN_REGISTRANT = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
print(s.recv(16).decode(), flush=True)
sys.stdin.read()
"""

# Runs as uid 65534: opens n connections at once, sending nothing, then after
# the given seconds says how many the router has closed, how many stay open,
# and how many bytes came back in all (a connection closed at once gets none;
# a 503 would).
FOREIGN_FLOOD = r"""
import json, select, socket, sys, time
host, port, n, wait = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
socks = [socket.create_connection((host, port), timeout=5) for _ in range(n)]
print("connected", flush=True)
time.sleep(wait)
closed = received = 0
for s in socks:
    if select.select([s], [], [], 0)[0]:
        try:
            data = s.recv(65536)
        except ConnectionResetError:
            data = b""
        received += len(data)
        closed += data == b""
print(json.dumps({"closed": closed, "open": n - closed, "bytes": received}))
"""

# Runs as uid 65534: tries to listen on the port at each address, as a
# program of another account that wanted the pages would; prints the errno
# of each attempt (0: it listens).
FOREIGN_LISTEN = r"""
import json, socket, sys
port, out = int(sys.argv[1]), {}
for address in sys.argv[2:]:
    s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if address == "::":
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    try:
        s.bind((address, port))
        s.listen()
        out[address] = 0
    except OSError as e:
        out[address] = e.errno
    s.close()
print(json.dumps(out))
"""


def run_foreign(script, *args, timeout=30):
    done = subprocess.run(as_foreign(script, *args), cwd="/", capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("mode", MODES)
def test_each_connection_goes_to_its_accounts_registrant_untouched(router, registrants, mode):
    r = router(mode)
    # The socket it took, wherever that came from.
    assert r.lines(f"vl40d registers at {r.path}"), r.stderr()
    vl40d = registrants(r.path)
    assert vl40d.greeting() == REGISTERED
    # Written once the answer is out: a vl40d waits for the answer, not the log.
    until(lambda: r.lines(f"registered user {os.getuid()}"), r.stderr)
    for host in (HOST, HOST6, HOST):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        with socket.create_connection((host, PORT), timeout=5) as client:
            # Sent before the hand-off: the router reads none of it.
            client.sendall(b"GET / HTTP/1.1\r\n\r\n")
            msg, fds = vl40d.receive()
            assert (msg, len(fds)) == (CONNECTION, 1)
            with fds[0] as handed:
                assert (handed.family, handed.type) == (family, socket.SOCK_STREAM)
                assert handed.getpeername() == client.getsockname()
                assert handed.getsockname()[1] == PORT
                assert handed.recv(100) == b"GET / HTTP/1.1\r\n\r\n"
                handed.sendall(b"HTTP/1.1 101\r\n\r\n")
                assert client.recv(100) == b"HTTP/1.1 101\r\n\r\n"
        # One descriptor per connection: nothing more waits.
        assert vl40d.nothing_pending()
    # Once the registrant is gone, the account's pages are told so.
    ended = len(r.lines("unregistered"))
    vl40d.close()
    deadline = time.monotonic() + 5
    while len(r.lines("unregistered")) == ended:
        assert time.monotonic() < deadline, r.stderr()
        time.sleep(0.05)
    assert page(HOST, b"GET / HTTP/1.1\r\n\r\n")[0] == ANSWER


def test_a_second_registration_is_refused_while_the_first_lives(router, registrants):
    r = router()
    first = registrants(r.path)
    assert first.greeting() == REGISTERED
    second = registrants(r.path)
    assert second.greeting() == b""
    # The refused one ending did not take the first one's registration along.
    with socket.create_connection((HOST, PORT), timeout=5):
        msg, fds = first.receive()
        assert (msg, len(fds)) == (CONNECTION, 1)
        fds[0].close()
    assert len(r.lines("refused a second registration")) == 1
    first.close()
    deadline = time.monotonic() + 5
    while True:
        third = registrants(r.path)
        if third.greeting() == REGISTERED:
            break
        # The router has not yet read the first one's end.
        assert time.monotonic() < deadline, r.stderr()
        time.sleep(0.05)
    with socket.create_connection((HOST6, PORT), timeout=5):
        assert third.receive()[0] == CONNECTION


def test_under_the_journal_a_line_is_its_priority_and_its_message(router, registrants):
    r = router(journal=True)
    first = registrants(r.path)
    assert first.greeting() == REGISTERED
    second = registrants(r.path)
    assert second.greeting() == b""
    until(lambda: r.lines("refused a second registration"), r.stderr)
    lines = r.stderr().splitlines()
    # The journal keeps the unit's name and the time: each line is its
    # priority (sd-daemon's prefix) and its message.
    assert lines and all(re.match(r"^<[2-7]>", line) for line in lines), lines
    assert not [line for line in lines if "vl40d-router" in line], lines
    assert r.lines("<6>serving 2 TCP listeners")
    assert r.lines(f"<6>registered user {os.getuid()}")
    assert r.lines(f"<4>refused a second registration of user {os.getuid()}")


def test_a_vl40d_that_stopped_reading_for_good_is_unregistered_and_its_pages_told(
        router, registrants):
    r = router()
    gone = registrants(r.path)
    assert gone.greeting() == REGISTERED
    # Its socket stays open, so the router hears of no end: only the hand-off
    # finds that nothing will ever read there.
    gone.sock.shutdown(socket.SHUT_RD)
    assert page(HOST, b"GET / HTTP/1.1\r\n\r\n")[0] == ANSWER
    assert r.lines("unregistered user"), r.stderr()
    # Its account may register again.
    again = registrants(r.path)
    assert again.greeting() == REGISTERED


# How a page without a vl40d behind it is answered: bytes it sends, and how
# long the answer may take (the head is read for at most a second).
UNANSWERED = [
    ("whole_head", b"GET / HTTP/1.1\r\nHost: 127.0.0.1:1237\r\n\r\n", 0, 0.5),
    ("silent_page", b"", 0.9, 2.0),
    ("head_never_ends", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0.9, 2.0),
    ("over_8_KB_without_an_end", b"GET /" + b"a" * 9000, 0, 0.5),
    # A page still writing after its head reads the answer, not a reset.
    ("head_and_much_more", b"GET / HTTP/1.1\r\n\r\n" + b"x" * 200000, 0, 1.0),
]


@pytest.mark.parametrize("host", [HOST, HOST6])
@pytest.mark.parametrize("data, earliest, latest",
                         [row[1:] for row in UNANSWERED], ids=[row[0] for row in UNANSWERED])
def test_a_page_without_vl40d_reads_503(router, host, data, earliest, latest):
    r = router()
    r.settle()
    reply, seconds = page(host, data)
    assert reply == ANSWER
    assert earliest <= seconds < latest
    assert len(r.lines(f"no vl40d is registered for user {os.getuid()}")) == 1, r.stderr()


def test_another_account_without_vl40d_reads_503_logged_once_a_minute(router, registrants):
    skip_without_foreign_account()
    r = router()
    own = registrants(r.path)
    assert own.greeting() == REGISTERED
    r.settle()
    for host in (HOST, HOST6, HOST):
        out = run_foreign(FOREIGN_PAGE, host, PORT, b"GET / HTTP/1.1\r\n\r\n".hex())
        assert out["reply"].encode("latin-1") == ANSWER
        assert out["seconds"] < 1
    # The registered account got none of them.
    assert own.nothing_pending()
    named = r.lines(f"user {FOREIGN_UID}")
    assert len(named) == 1, r.stderr()
    assert "503" in named[0]


def left_registration(r, registrants):
    """A registration of this account that has come and gone."""
    gone = registrants(r.path)
    assert gone.greeting() == REGISTERED
    ended = len(r.lines("unregistered"))
    gone.close()
    until(lambda: len(r.lines("unregistered")) > ended, r.stderr)


# When a page of this account comes without a registration, and must wait
# for the next one rather than read a 503: the router's first moments (a
# restart: every vl40d registers again at once), or right after its vl40d
# left (a restart of that vl40d).
@pytest.mark.parametrize("moment", ["first moments", "its vl40d just left"])
def test_a_page_waits_for_a_registration_about_to_come(router, registrants, moment):
    r = router()
    if moment == "its vl40d just left":
        r.settle()
        left_registration(r, registrants)
    with socket.create_connection((HOST, PORT), timeout=5) as client:
        client.sendall(b"GET / HTTP/1.1\r\n\r\n")
        time.sleep(0.3)
        vl40d = registrants(r.path)
        assert vl40d.greeting() == REGISTERED
        # Released as the account registers, its request still unread.
        msg, fds = vl40d.receive()
        assert (msg, len(fds)) == (CONNECTION, 1)
        with fds[0] as handed:
            assert handed.getpeername() == client.getsockname()
            assert handed.recv(100) == b"GET / HTTP/1.1\r\n\r\n"
    assert not r.lines(f"no vl40d is registered for user {os.getuid()}"), r.stderr()


def test_an_account_without_vl40d_reads_its_503_after_the_wait(router, registrants):
    skip_without_foreign_account()
    r = router()
    own = registrants(r.path)
    assert own.greeting() == REGISTERED
    # Another account's page in the first moments, and this account's right
    # after its vl40d left: each 503 comes once the wait is over.
    out = run_foreign(FOREIGN_PAGE, HOST, PORT, b"GET / HTTP/1.1\r\n\r\n".hex())
    assert out["reply"].encode("latin-1") == ANSWER
    assert out["seconds"] < AWAITED_S + 0.5, out
    own.close()
    until(lambda: r.lines("unregistered"), r.stderr)
    reply, seconds = page(HOST, b"GET / HTTP/1.1\r\n\r\n")
    assert reply == ANSWER
    assert AWAITED_S - 0.5 < seconds < AWAITED_S + 0.5


# Runs as uid 65534: connects to the router socket and closes, in a loop,
# for the given seconds; says "flooding" once begun, then how many connected.
FOREIGN_REGISTRATION_FLOOD = r"""
import json, socket, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
end, connected = time.monotonic() + seconds, 0
print("flooding", flush=True)
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_NONBLOCK)
    try:
        s.connect(path)
        connected += 1
    except OSError:
        pass
    s.close()
print(json.dumps({"connected": connected}))
"""

# Registration lines of one account the router writes a minute at most.
REGISTRATION_LINES_PER_MINUTE = 10


def test_registrations_that_close_at_once_neither_delay_another_nor_flood_the_log(
        router, registrants):
    skip_without_foreign_account()
    r = router()
    flood = subprocess.Popen(as_foreign(FOREIGN_REGISTRATION_FLOOD, r.path, 3), cwd="/",
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline().strip() == "flooding", flood.stderr.read()
        time.sleep(0.5)
        # This account's registration is answered meanwhile; so is a page.
        own = registrants(r.path)
        assert own.greeting() == REGISTERED
        with socket.create_connection((HOST, PORT), timeout=5):
            assert own.receive()[0] == CONNECTION
        counts = json.loads(flood.stdout.readline())
    finally:
        flood.kill()
        flood.wait()
    assert counts["connected"] > 100, counts
    # Each connection ended before or right after its answer: a few lines in
    # all, the last of them counting the rest.
    named = r.lines(f"user {FOREIGN_UID}")
    assert len(named) <= REGISTRATION_LINES_PER_MINUTE, (len(named), named[:20])


def test_an_accounts_waiting_pages_are_capped_and_others_still_answered(router):
    skip_without_foreign_account()
    router().settle()
    # Silent pages wait for their head up to a second: 64 of an account may.
    flood = subprocess.Popen(as_foreign(FOREIGN_FLOOD, HOST, PORT, 100, 0.5), cwd="/",
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline().strip() == "connected", flood.stderr.read()
        # Another account's page is answered at once beside them.
        reply, seconds = page(HOST, b"GET / HTTP/1.1\r\n\r\n")
        counts = json.loads(flood.stdout.readline())
    finally:
        flood.kill()
        flood.wait()
    assert reply == ANSWER and seconds < 0.5
    assert counts == {"closed": 36, "open": 64, "bytes": 0}


def test_a_stalled_vl40d_loses_its_own_pages_only(router, registrants):
    skip_without_foreign_account()
    r = router()
    own = registrants(r.path)
    assert own.greeting() == REGISTERED
    stalled = subprocess.Popen(as_foreign(FOREIGN_REGISTRANT, r.path), cwd="/",
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        assert stalled.stdout.readline().strip() == "R", stalled.stderr.read()
        flood = run_foreign(FOREIGN_FLOOD, HOST, PORT, 300, 1)
        # Its queue holds a bounded few; every connection beyond is closed
        # at once, with nothing sent (no 503: that account has a vl40d).
        assert 1 <= flood["open"] <= 128, flood
        assert flood["closed"] == 300 - flood["open"] and flood["bytes"] == 0, flood
        # This account's pages go on as before, and promptly.
        for host in (HOST, HOST6):
            start = time.monotonic()
            with socket.create_connection((host, PORT), timeout=5):
                msg, fds = own.receive()
                assert (msg, len(fds)) == (CONNECTION, 1)
                fds[0].close()
            assert time.monotonic() - start < 0.5
    finally:
        stalled.kill()
        stalled.wait()
    # Logged, but not once per connection.
    named = r.lines(f"the vl40d of user {FOREIGN_UID}")
    assert len(named) == 1, r.stderr()


def test_no_other_account_can_listen_on_the_port_while_the_router_runs(router):
    skip_without_foreign_account()
    router()
    addresses = ["127.0.0.1", "0.0.0.0", "::1", "::"]
    assert run_foreign(FOREIGN_LISTEN, PORT, *addresses) == {a: errno.EADDRINUSE
                                                             for a in addresses}


def listening_seqpacket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.bind(str(path))
    s.listen()
    return s


def stale_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.bind(str(path))
    s.close()


# What lies at the socket path when the router starts by hand, and what it
# must do: serve (status None) or end with a status and a reason.
SOCKET_PATHS = [
    ("nothing", "router.sock", lambda path: None, None, None),
    ("stale_socket_removed", "router.sock", stale_socket, None, None),
    ("live_socket_kept", "router.sock", listening_seqpacket, 1, "another process answers on"),
    ("regular_file_kept", "router.sock", lambda path: path.touch(), 1, "is not a socket"),
    # The folder is the administrator's (or the service manager's) to make.
    ("folder_missing", "missing/router.sock", lambda path: None, 1, "cannot bind"),
    ("path_too_long", "x" * 108, lambda path: None, 1, "must have 1 to 107 bytes"),
]


@pytest.mark.parametrize("name, prepare, status, reason",
                         [row[1:] for row in SOCKET_PATHS], ids=[row[0] for row in SOCKET_PATHS])
def test_socket_path_at_start(router, folder, name, prepare, status, reason):
    path = folder / name
    held = prepare(path)
    existed = path.exists()
    try:
        if status is None:
            r = router(path=path)
            assert stat_mode(path) == 0o666
            return
        r = router(path=path, wait=False)
        assert r.proc.wait(timeout=10) == status
        assert reason in r.stderr(), r.stderr()
        assert not port_open(HOST)
        # Nor did it remove what was not its own.
        assert path.exists() == existed
    finally:
        if held is not None:
            held.close()


def stat_mode(path):
    return os.stat(path).st_mode & 0o7777


def test_a_second_router_ends_with_status_3_naming_the_holder(router, folder):
    router()
    second = router(path=folder / "second.sock", wait=False)
    assert second.proc.wait(timeout=10) == 3
    line = second.lines("cannot bind 127.0.0.1:1237")
    assert len(line) == 1 and "Address already in use" in line[0], second.stderr()
    assert "held by user" in line[0]
    assert not (folder / "second.sock").exists()


def test_sigint_stops_in_order(router, registrants):
    r = router()
    vl40d = registrants(r.path)
    assert vl40d.greeting() == REGISTERED
    os.kill(r.proc.pid, signal.SIGINT)
    assert r.proc.wait(timeout=10) == 0
    # The registration ended with it, and the port is free again.
    assert vl40d.sock.recv(16) == b""
    assert not port_open(HOST) and not port_open(HOST6)
    assert not os.path.exists(r.path)


def router_unit(name):
    return [line.split("=", 1)[1].strip() for line in ROUTER_UNIT.read_text().splitlines()
            if line.startswith(name + "=")]


def router_unit_syscalls():
    """What the unit's SystemCallFilter= lines leave allowed, as systemd reads them."""
    allowed = set()
    for value in router_unit("SystemCallFilter"):
        calls = set()
        for name in value.lstrip("~").split():
            calls |= syscall_group(name) if name.startswith("@") else {name}
        allowed = allowed - calls if value.startswith("~") else allowed | calls
    assert allowed
    return " ".join(sorted(allowed))


def test_serves_under_the_units_sandbox_as_an_unprivileged_account(router, registrants):
    """As the system manager runs the shipped unit: its sockets from socket
    activation, then an account without privileges (65534 stands in for
    _vl40d), socket() limited to the unit's address families, every system
    call outside its filter failing with EPERM, and its descriptor limit."""
    skip_without_foreign_account()
    assert SANDBOX.exists(), f"{SANDBOX} was not built"
    (families,) = router_unit("RestrictAddressFamilies")
    (limit,) = map(int, router_unit("LimitNOFILE"))
    wrapper = ["setpriv", f"--reuid={FOREIGN_UID}", f"--regid={FOREIGN_UID}", "--clear-groups",
               str(SANDBOX), families, router_unit_syscalls()]

    def unit_limits():
        # A container may cap the hard limit below the unit's.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(limit, hard),) * 2)

    # LeakSanitizer (in the sanitizer build) stops the process through
    # ptrace, which the unit's filter forbids; every other test checks leaks.
    r = router("socket activation", wrapper=wrapper, preexec_fn=unit_limits,
               env={"ASAN_OPTIONS": "detect_leaks=0"})
    own = registrants(r.path)
    assert own.greeting() == REGISTERED
    for host in (HOST, HOST6):
        with socket.create_connection((host, PORT), timeout=5) as client:
            msg, fds = own.receive()
            assert (msg, len(fds)) == (CONNECTION, 1)
            with fds[0] as handed:
                assert handed.getpeername() == client.getsockname()
    # Another account's page: its owner found through socket diagnostics
    # within the sandbox, and told it has no vl40d.
    out = run_foreign(FOREIGN_PAGE, HOST, PORT, b"GET / HTTP/1.1\r\n\r\n".hex())
    assert out["reply"].encode("latin-1") == ANSWER
    assert r.lines(f"no vl40d is registered for user {FOREIGN_UID}"), r.stderr()
    assert "Operation not permitted" not in r.stderr(), r.stderr()
    assert "netlink cannot be used" not in r.stderr(), r.stderr()
