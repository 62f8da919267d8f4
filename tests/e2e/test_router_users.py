"""Two accounts on one computer, each with its own vl40d behind the router.

The router holds port 1237 and hands each page's connection to the vl40d of
the account that owns the page's socket. Here root (the test) and uid 65534
each run a vl40d over a virtual token with a serial number of its own; the
other account's processes run under setpriv, which needs root. Every router
and fake router listens on a socket in the test's own folder
(VL40D_ROUTER_SOCKET).
"""
import json
import os
import pathlib
import signal
import socket
import subprocess
import time

import shutil
import tempfile

import pytest

from conftest import BUILD, PORT, VL40D, Client, port_open, stop_process
from test_peer_user import (FOREIGN_UID, PID, SANDBOX, skip_without_foreign_account,
                            unit_address_families, unit_syscalls)
from test_sites import log_lines

ROUTER = pathlib.Path(os.environ.get("VL40D_ROUTER_BIN", BUILD / "vl40d-router"))
OWN_SN, FOREIGN_SN = "5654303030303041", "5654303030303042"
REGISTERED = "registered with the router at"
BOUND_S = 10

# Run as the other account: one page's requests over a raw WebSocket, to the
# address given; prints {"status": N, "replies": [...]}.
PAGE = r"""
import json, os, socket, struct, sys
address, requests = sys.argv[1], json.loads(sys.argv[2])
family = socket.AF_INET6 if ":" in address else socket.AF_INET
s = socket.socket(family)
s.settimeout(20)
s.connect((address, 1237))
host = "[%s]" % address if ":" in address else address

def frame(text):
    data, mask = text.encode(), os.urandom(4)
    return bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))

s.sendall(("GET / HTTP/1.1\r\nHost: %s:1237\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
           % host).encode() + b"".join(frame(r) for r in requests))
buf = b""
while b"\r\n\r\n" not in buf:
    chunk = s.recv(4096)
    if not chunk:
        break
    buf += chunk
head, _, buf = buf.partition(b"\r\n\r\n")
status = int(head.split()[1]) if head else 0
replies = []
while status == 101 and len(replies) < len(requests):
    while len(buf) < 2 or len(buf) < 2 + (buf[1] & 0x7F):
        buf += s.recv(4096)
    size = buf[1] & 0x7F
    replies.append(buf[2:2 + size].decode())
    buf = buf[2 + size:]
print(json.dumps({"status": status, "replies": replies}))
"""

SERIAL_REQUESTS = [json.dumps({"MsgId": str(n), "Method": m, "Param": json.dumps(p)})
                   for n, (m, p) in enumerate([("VL40_FindToken", [PID]),
                                               ("VL40_OpenToken", [PID, 1])])]
SERIAL_REQUESTS.append(json.dumps({"MsgId": "2", "Method": "VL40_GetSN"}))


def as_foreign(*argv):
    return ["setpriv", f"--reuid={FOREIGN_UID}", f"--regid={FOREIGN_UID}", "--clear-groups",
            *map(str, argv)]


def foreign_serial(address):
    done = subprocess.run(as_foreign("/usr/bin/python3", "-I", "-c", PAGE, address,
                                     json.dumps(SERIAL_REQUESTS)),
                          cwd="/", capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["status"] == 101, out
    return json.loads(out["replies"][-1])["Response"]


def own_serial(address):
    url = f"ws://[{address}]:{PORT}/" if ":" in address else f"ws://{address}:{PORT}/"
    with Client(url) as page:
        assert page.call("VL40_FindToken", [PID])["Response"] == "1"
        assert page.call("VL40_OpenToken", [PID, 1])["Result"]
        return page.call("VL40_GetSN")["Response"]


def wait_for(condition, what, bound=BOUND_S):
    deadline = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < deadline, what() if callable(what) else what
        time.sleep(0.05)


@pytest.fixture
def shared_folder():
    """A folder every account can pass through (pytest's own are root's
    alone), removed when the test ends."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vl40-router-", dir="/tmp"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def router_folder(shared_folder):
    """A folder only root may write, as /run/vl40d is: the router's socket."""
    folder = shared_folder / "run"
    folder.mkdir()
    folder.chmod(0o755)
    return folder


@pytest.fixture
def router(router_folder, tmp_path):
    """Factory: router() starts vl40d-router on the test's socket (and the
    shared port) and waits until it serves."""
    started = []

    def start():
        assert ROUTER.exists(), f"{ROUTER} was not built"
        err = tmp_path / f"router-{len(started)}.err"
        proc = subprocess.Popen([str(ROUTER)], env={**os.environ,
                                                    "VL40D_ROUTER_SOCKET": str(router_folder /
                                                                               "router.sock")},
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(err, "wb"))
        proc.err = err
        started.append(proc)
        wait_for(lambda: port_open() and (router_folder / "router.sock").exists(),
                 "the router did not start")
        return proc

    yield start
    for proc in started:
        stop_process(proc)


@pytest.fixture
def users(vl40d, router_folder, shared_folder):
    """Factory: users(own=True, foreign=True) starts root's and uid 65534's
    vl40d on the test's router and waits until each has registered."""

    def start(own=True, foreign=True, required=False):
        socket_path = str(router_folder / "router.sock")
        # The package's user unit requires the router.
        mode = {"VL40D_ROUTER": "required"} if required else {}
        services = {}
        if own:
            services["own"] = vl40d(vtoken=f"sn={OWN_SN}", wait=False,
                                    env={"VL40D_ROUTER_SOCKET": socket_path, **mode})
        if foreign:
            skip_without_foreign_account()
            home = shared_folder / "foreign-home"
            home.mkdir(exist_ok=True)
            os.chown(home, FOREIGN_UID, FOREIGN_UID)
            services["foreign"] = vl40d(
                vtoken=f"sn={FOREIGN_SN}", wait=False, executable="/usr/bin/setpriv",
                argv=as_foreign(VL40D),
                env={"VL40D_ROUTER_SOCKET": socket_path, "HOME": str(home),
                     "XDG_CONFIG_HOME": str(home / "config"), **mode})
        for svc in services.values():
            wait_for(lambda: log_lines(svc, REGISTERED) or not svc.alive(), svc.stderr())
            assert log_lines(svc, REGISTERED), (f"vl40d ended with {svc.proc.returncode}:\n"
                                                f"{svc.stdout()}\n{svc.stderr()}")
        return services

    return start


# The router as the socket unit runs it: the service manager's sockets stay
# open while the router restarts. A shell in the router's place starts it
# again at once whenever it ends, as socket activation and Restart= do,
# with the sockets it was given; each router's process id goes to a file.
RESTARTING = r"""
trap 'kill -TERM "$child" 2>/dev/null; wait "$child"; exit 0' TERM INT
while :; do
  /bin/bash -c 'export LISTEN_PID=$$; exec "$0"' "$ROUTER" &
  child=$!
  echo "$child" >> "$PIDS"
  wait "$child"
done
"""


class ActivatedRouter:
    def __init__(self, proc, pids, err):
        self.proc, self._pids, self._err = proc, pids, err

    def pids(self):
        return [int(p) for p in self._pids.read_text().split()] if self._pids.exists() else []

    def stderr(self):
        return self._err.read_text(errors="replace")

    def restart(self, how):
        """Ends the running router with the signal `how`; another starts at once."""
        before = self.pids()
        os.kill(before[-1], how)
        wait_for(lambda: len(self.pids()) > len(before), self.stderr)


@pytest.fixture
def activated_router(router_folder, tmp_path):
    """Factory: activated_router() -> ActivatedRouter, on the test's socket;
    the router itself starts at the first registration."""
    started = []

    def start():
        path = router_folder / "router.sock"
        pids, err = tmp_path / "router.pids", tmp_path / "router.err"
        # systemd-socket-activate gives all of its sockets one type: the
        # outer one the registrations' socket, the inner one the port's.
        argv = ["systemd-socket-activate", "--seqpacket", "-l", str(path),
                "systemd-socket-activate", "-l", f"127.0.0.1:{PORT}", "-l", f"[::1]:{PORT}",
                f"-EROUTER={ROUTER}", f"-EPIDS={pids}", "/bin/bash", "-c", RESTARTING]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(err, "wb"))
        router = ActivatedRouter(proc, pids, err)
        started.append(router)
        # The port's sockets follow at the first registration.
        wait_for(path.exists, router.stderr)
        # Every account's vl40d registers there, as on the socket unit's 0666.
        path.chmod(0o666)
        return router

    yield start
    for router in started:
        stop_process(router.proc)
        # Once started, the shell in the router's place ends as the router does.
        assert router.proc.returncode == 0 or not router.pids(), router.stderr()


def page_status(address="127.0.0.1"):
    """A page's handshake as this account: the HTTP status it reads."""
    with socket.create_connection((address, PORT), timeout=BOUND_S) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:1237\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  b"Sec-WebSocket-Version: 13\r\n\r\n")
        head = b""
        while b"\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
    return int(head.split()[1]) if head else 0


# Run as the other account: one request head to the port; prints the status
# line's code and the seconds it took.
FOREIGN_STATUS = r"""
import json, socket, time
start = time.monotonic()
s = socket.create_connection(("127.0.0.1", 1237), timeout=20)
s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:1237\r\n\r\n")
head = s.recv(4096)
print(json.dumps({"status": int(head.split()[1]) if head else 0,
                  "seconds": time.monotonic() - start}))
"""


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM], ids=["killed", "stopped"])
def test_a_router_restart_shows_no_page_a_503(activated_router, users, how):
    skip_without_foreign_account()
    router = activated_router()
    users(foreign=False, required=True)
    statuses, foreign = [], None
    start = time.monotonic()
    try:
        # A page every 100 ms: a second before the restart, three after.
        while time.monotonic() - start < 4:
            if foreign is None and time.monotonic() - start >= 1:
                router.restart(how)
                # An account without vl40d, in the new router's first moments.
                foreign = subprocess.Popen(as_foreign("/usr/bin/python3", "-I", "-c",
                                                      FOREIGN_STATUS), cwd="/",
                                           stdout=subprocess.PIPE, text=True)
            statuses.append(page_status())
            time.sleep(0.1)
        out = json.loads(foreign.communicate(timeout=BOUND_S)[0])
    finally:
        if foreign is not None:
            stop_process(foreign)
    assert len(router.pids()) == 2
    assert statuses == [101] * len(statuses), (
        f"{len(statuses) - statuses.count(101)} of {len(statuses)} pages not served: {statuses}")
    # Its 503 after the wait for a registration that does not come.
    assert out["status"] == 503 and out["seconds"] < 2.5, out


@pytest.mark.parametrize("address", ["127.0.0.1", "::1"])
def test_each_users_page_reaches_its_own_token(router, users, address):
    router()
    users()
    assert own_serial(address) == OWN_SN
    assert foreign_serial(address) == FOREIGN_SN


def test_a_stopped_vl40d_does_not_delay_another_users_page(router, users):
    router()
    services = users()
    stopped = services["foreign"]
    os.kill(stopped.pid, signal.SIGSTOP)
    try:
        pages = []
        for _ in range(40):
            page = subprocess.Popen(as_foreign("/usr/bin/python3", "-I", "-c", PAGE, "127.0.0.1",
                                               json.dumps(SERIAL_REQUESTS)),
                                    cwd="/", stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            pages.append(page)
        time.sleep(0.5)
        start = time.monotonic()
        assert own_serial("127.0.0.1") == OWN_SN
        # A find takes a second of its own; nothing waits for the stopped one.
        assert time.monotonic() - start < 5
    finally:
        os.kill(stopped.pid, signal.SIGCONT)
        for page in pages:
            stop_process(page)


def listeners_on_1237():
    """The processes' listening sockets on port 1237, as (address, uid)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in pathlib.Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            local, state, uid = fields[1], fields[3], int(fields[7])
            if state == "0A" and local.endswith(":04D5"):
                found.append((local, uid))
    return found


def test_a_router_restart_is_survived_and_no_vl40d_takes_the_port(router, users, router_folder):
    first = router()
    services = users()
    stop_process(first)
    # Meanwhile no user's vl40d may take the port: it would serve every
    # account's pages, as before the router.
    deadline = time.monotonic() + 2.5
    while time.monotonic() < deadline:
        assert not listeners_on_1237(), "a vl40d took the port while the router was away"
        time.sleep(0.1)
    second = router()
    for svc in services.values():
        wait_for(lambda: log_lines(svc, f"{REGISTERED} {router_folder / 'router.sock'} again"),
                 svc.stderr())
        assert len(log_lines(svc, "lost the router")) == 1, svc.stderr()
    assert own_serial("127.0.0.1") == OWN_SN
    assert foreign_serial("::1") == FOREIGN_SN
    assert second.poll() is None


def stale_socket(path):
    """A socket file nobody serves, as a router that was killed leaves it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.bind(str(path))
    s.close()


# What the router socket is when a vl40d that requires the router starts,
# and the reason its one line gives: it waits, never listens itself, and
# registers once the router answers.
REQUIRED_STARTS = [
    ("no_socket_yet", "no socket there yet"),
    ("stale_socket", "Connection refused"),
    ("router_not_answering", "has not answered the registration within 2 s"),
]


def watches_a_folder(pid):
    """Whether the process holds an inotify instance."""
    fds = pathlib.Path(f"/proc/{pid}/fd")
    return any(os.readlink(fd) == "anon_inode:inotify" for fd in fds.iterdir())


@pytest.mark.parametrize("state, reason", REQUIRED_STARTS, ids=[r[0] for r in REQUIRED_STARTS])
def test_a_required_router_is_waited_for(vl40d, router, router_folder, state, reason):
    assert SANDBOX.exists(), f"{SANDBOX} was not built"
    path = router_folder / "router.sock"
    stopped = None
    if state == "stale_socket":
        stale_socket(path)
    elif state == "router_not_answering":
        stopped = router()
        os.kill(stopped.pid, signal.SIGSTOP)
    try:
        # As the user unit runs it: its address families and system calls.
        svc = vl40d(vtoken=f"sn={OWN_SN}", wait=False, executable=SANDBOX,
                    argv=[str(SANDBOX), unit_address_families(), unit_syscalls(), str(VL40D)],
                    env={"VL40D_ROUTER_SOCKET": str(path), "VL40D_ROUTER": "required"})
        wait_for(lambda: log_lines(svc, reason) or not svc.alive(),
                 lambda: svc.stdout() + svc.stderr())
        time.sleep(0.5)
        assert svc.alive(), svc.stderr()
        if stopped is None:
            assert not listeners_on_1237(), "vl40d took the port"
            # It tries again as soon as a socket is made there.
            assert watches_a_folder(svc.pid)
            router()
    finally:
        if stopped is not None:
            os.kill(stopped.pid, signal.SIGCONT)
    wait_for(lambda: log_lines(svc, REGISTERED), svc.stderr)
    assert own_serial("127.0.0.1") == OWN_SN
    # Said once, with its reason; the port was never this vl40d's.
    waited = log_lines(svc, "waiting for the router at")
    assert len(waited) == 1 and reason in waited[0], svc.stderr()
    assert "VL40D_ROUTER=required" in waited[0]
    assert not log_lines(svc, "listening on 127.0.0.1:1237 itself"), svc.stderr()


def test_without_required_a_router_that_does_not_answer_is_named_as_the_ports_holder(
        vl40d, router, router_folder, shared_folder):
    # A build from source: no answer within 2 s, the port is the router's.
    skip_without_foreign_account()
    stopped = router()
    os.kill(stopped.pid, signal.SIGSTOP)
    try:
        svc = vl40d(vtoken="", wait=False, executable="/usr/bin/setpriv", argv=as_foreign(VL40D),
                    env={"VL40D_ROUTER_SOCKET": str(router_folder / "router.sock"),
                         "HOME": str(shared_folder), "XDG_CONFIG_HOME": str(shared_folder)})
        assert svc.wait(timeout=BOUND_S) == 3, svc.stderr()
    finally:
        os.kill(stopped.pid, signal.SIGCONT)
    held = log_lines(svc, "127.0.0.1:1237 is held by user 0 (root)")
    assert len(held) == 1 and "the system's router" in held[0], svc.stderr()
    assert "only one account's vl40d" not in svc.stderr()


def test_a_second_copy_that_requires_the_router_waits_for_the_first_to_end(vl40d, router, users,
                                                                           router_folder,
                                                                           tmp_path):
    router()
    first = users(foreign=False, required=True)["own"]
    # Under another name, so that the instance guard lets it start.
    renamed = tmp_path / "vl40d-copy"
    shutil.copy(VL40D, renamed)
    second = vl40d(vtoken=f"sn={OWN_SN}", wait=False, executable=renamed,
                   env={"VL40D_ROUTER_SOCKET": str(router_folder / "router.sock"),
                        "VL40D_ROUTER": "required"})
    wait_for(lambda: log_lines(second, "did not take this account's registration")
             or not second.alive(), second.stderr)
    assert second.alive(), second.stderr()
    first.stop()
    wait_for(lambda: log_lines(second, REGISTERED), second.stderr)
    assert own_serial("127.0.0.1") == OWN_SN


# A router that is not the system's: its socket in a folder of another
# account, in a folder others may write, or served by another account.
FAKE_ROUTER = r"""
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
s.listen()
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.send(b"R")
"""


@pytest.mark.parametrize("folder_mode, folder_owner, router_user, why", [
    (0o755, FOREIGN_UID, FOREIGN_UID, f"belongs to user {FOREIGN_UID}"),
    (0o777, 0, 0, "may be written by other accounts"),
    (0o755, 0, FOREIGN_UID, f"it is served by user {FOREIGN_UID}"),
], ids=["another account's folder", "a folder anyone writes", "another account's router"])
def test_an_untrusted_router_is_ignored(vl40d, shared_folder, folder_mode, folder_owner,
                                        router_user, why):
    skip_without_foreign_account()
    folder = shared_folder / "run"
    folder.mkdir()
    path = folder / "router.sock"
    # Another account can bind in the folder only while it may write there.
    os.chown(folder, FOREIGN_UID if router_user else 0, 0)
    folder.chmod(0o777 if router_user else folder_mode)
    argv = ["/usr/bin/python3", "-I", "-c", FAKE_ROUTER, str(path)]
    fake = subprocess.Popen(as_foreign(*argv) if router_user else argv, cwd="/",
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        assert fake.stdout.readline() == "ready\n"
        os.chown(folder, folder_owner, 0)
        folder.chmod(folder_mode)
        svc = vl40d(vtoken="", env={"VL40D_ROUTER_SOCKET": str(path)})  # listens itself
        lines = log_lines(svc, f"not using the router socket {path}")
        assert len(lines) == 1 and why in lines[0], svc.stderr()
        assert not log_lines(svc, REGISTERED)
        with Client() as page:
            assert page.call("VL40_FindToken", [PID])["Response"] == "1"
    finally:
        stop_process(fake)


# A trusted router (root's, in a folder of root's) that sends the
# registration, then descriptors a page's connection never is, then one that
# is; prints "sent" when done, then waits.
LYING_ROUTER = r"""
import array, os, socket, sys, time
path = sys.argv[1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(path)
s.listen()
front = socket.socket()
front.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
front.bind(("127.0.0.1", 1237))
front.listen()
print("ready", flush=True)
c, _ = s.accept()
c.send(b"R")

def send(byte, *fds):
    c.sendmsg([byte], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])

udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other_port = socket.socket()
other_port.bind(("127.0.0.1", 0))
other_port.listen()
side = socket.create_connection(other_port.getsockname())
elsewhere, _ = other_port.accept()
pair = socket.socketpair()
send(b"C", udp.fileno())                        # not TCP
send(b"C", front.fileno())                      # the listener itself
send(b"C", elsewhere.fileno())                  # TCP, but another port
send(b"C", pair[0].fileno())                    # a local socket
first, _ = front.accept()
second, _ = front.accept()
send(b"C", first.fileno(), second.fileno())     # two at once
third, _ = front.accept()
send(b"X", third.fileno())                      # not marked as a connection
good, _ = front.accept()
send(b"C", good.fileno())
for sock in (first, second, third, good, elsewhere):
    sock.close()
print("sent", flush=True)
time.sleep(600)
"""


def test_only_a_page_connection_from_the_router_is_served(vl40d, router_folder):
    path = router_folder / "router.sock"
    fake = subprocess.Popen(["/usr/bin/python3", "-I", "-c", LYING_ROUTER, str(path)], cwd="/",
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        assert fake.stdout.readline() == "ready\n"
        svc = vl40d(vtoken="", wait=False, env={"VL40D_ROUTER_SOCKET": str(path)})
        wait_for(lambda: log_lines(svc, REGISTERED), svc.stderr())
        refused = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(3)]
        good = Client()
        assert fake.stdout.readline() == "sent\n"
        # Each refused one was closed without a byte; the page is served.
        for s in refused:
            s.settimeout(BOUND_S)
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            assert s.recv(100) == b""
            s.close()
        assert good.call("VL40_FindToken", [PID])["Response"] == "1"
        good.close()
        assert svc.alive()
    finally:
        stop_process(fake)
