"""Process entry, single-instance guard and the WebSocket endpoint."""
import asyncio
import json
import os
import pwd
import resource
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest
import websockets

from conftest import HOST, PORT, URL, VL40D, Client, port_open, run, stop_process

NO_OPERATION = ('{"MsgId":"InvalidSyntax","Result":false,'
                '"Response":"Invalid syntax, reason: not find operation(Module or Method)"}')
# The status vl40d ends with when a listener holds its port: the user unit
# does not restart on it.
PORT_HELD = 3
FOREIGN_UID = 65534  # nobody


def wait_exit(svc, timeout=30):
    return svc.wait(timeout)


def test_guard_prints_its_progress_lines(vl40d):
    svc = vl40d()
    lines = svc.stdout().splitlines()
    assert lines[0] == f"pid = {svc.pid}"
    assert lines[1] == "self_final_name = vl40d"


def test_second_instance_reports_and_exits_zero(vl40d, tmp_path):
    first = vl40d()
    # Another path to a file of the same name counts as the same program.
    other_dir = tmp_path / "elsewhere"
    other_dir.mkdir()
    copy = other_dir / "vl40d"
    shutil.copy(VL40D, copy)
    second = vl40d(executable=copy, wait=False)
    assert wait_exit(second) == 0
    lines = second.stdout().splitlines()
    assert lines[-3:] == [f"full_name = /proc/{first.pid}/cmdline",
                          "other_final_name: vl40d",
                          "process is running in another place"]
    assert first.alive()


def test_program_with_another_name_is_not_a_match(vl40d, tmp_path):
    vl40d()
    renamed = tmp_path / "vl40d-renamed"
    shutil.copy(VL40D, renamed)
    other = vl40d(executable=renamed, wait=False)
    # It passes the guard, then cannot bind the port the first one holds,
    # which no restart would change.
    assert wait_exit(other) == PORT_HELD
    assert "process is running in another place" not in other.stdout()
    assert "self_final_name = vl40d-renamed" in other.stdout()


@pytest.mark.parametrize("argv0", ["", "some/dir/"], ids=["empty", "ends in slash"])
def test_empty_own_name_still_starts(vl40d, argv0):
    svc = vl40d(argv=[argv0])
    assert "process is running in another place" not in svc.stdout()
    assert "self_final_name" not in svc.stdout()
    with Client() as c:
        assert c.request('{"MsgId":"1"}') == NO_OPERATION


def test_port_taken_is_a_clear_error(vl40d):
    with socket.socket() as holder:
        # Earlier tests may leave connections in TIME_WAIT on the port.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind((HOST, PORT))
        holder.listen()
        svc = vl40d(wait=False)
        status = wait_exit(svc)
    # A listener of this account that the guard did not see (not named
    # vl40d, or another program) stays as long as a restart would wait.
    assert status == PORT_HELD
    assert "cannot listen on 127.0.0.1:1237" in svc.stderr()
    me = os.getuid()
    assert f"127.0.0.1:1237 is held by user {me} ({pwd.getpwuid(me).pw_name}), this account" \
        in svc.stderr()


# ---- another account --------------------------------------------------------

@pytest.fixture
def as_foreign_user():
    """Factory: as_foreign_user(argv) -> Popen of argv run as uid 65534, which
    the fixture ends (by its id) when the test ends."""
    if os.geteuid() != 0:
        pytest.skip("running a process as another user needs root")
    if shutil.which("setpriv") is None:
        pytest.skip("running a process as another user needs setpriv (util-linux)")
    started = []

    def start(argv):
        proc = subprocess.Popen(
            ["setpriv", f"--reuid={FOREIGN_UID}", f"--regid={FOREIGN_UID}", "--clear-groups",
             *argv], cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        stop_process(proc)


def test_another_accounts_process_named_vl40d_is_no_instance(vl40d, as_foreign_user):
    other = as_foreign_user(["bash", "-c", "echo ready; exec -a vl40d sleep 1000"])
    assert other.stdout.readline() == "ready\n"
    deadline = time.monotonic() + 10
    while not open(f"/proc/{other.pid}/cmdline", "rb").read().startswith(b"vl40d\0"):
        assert time.monotonic() < deadline, "the foreign process never took its name"
        time.sleep(0.01)

    svc = vl40d()  # waits until it listens
    assert "process is running in another place" not in svc.stdout()
    assert f"/proc/{other.pid}/" not in svc.stdout()
    with Client() as c:
        assert c.request('{"MsgId":"1"}') == NO_OPERATION


# Run as the other account with -c: binds, listens, says so, then waits.
FOREIGN_LISTENER = r"""
import socket, sys, time
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen()
print("listening", flush=True)
time.sleep(1000)
"""


@pytest.mark.parametrize("address", ["127.0.0.1", "0.0.0.0", "::"])
def test_port_held_by_another_account_is_named_and_ends_for_good(vl40d, as_foreign_user,
                                                                 address):
    holder = as_foreign_user(["/usr/bin/python3", "-I", "-c", FOREIGN_LISTENER, address,
                              str(PORT)])
    assert holder.stdout.readline() == "listening\n"
    svc = vl40d(wait=False)
    assert wait_exit(svc) == PORT_HELD
    name = pwd.getpwuid(FOREIGN_UID).pw_name
    held = [line for line in svc.stderr().splitlines() if "is held by" in line]
    assert len(held) == 1, svc.stderr()
    assert f"127.0.0.1:1237 is held by user {FOREIGN_UID} ({name}), another account" in held[0]


def listeners_on_port(path):
    try:
        rows = open(path).read().splitlines()[1:]
    except FileNotFoundError:
        return []
    found = []
    for row in rows:
        fields = row.split()
        addr, port = fields[1].rsplit(":", 1)
        if int(port, 16) == PORT and fields[3] == "0A":  # 0A: LISTEN
            found.append(addr)
    return found


def test_listens_on_ipv4_loopback_only(vl40d):
    vl40d()
    assert listeners_on_port("/proc/net/tcp") == ["0100007F"]
    assert listeners_on_port("/proc/net/tcp6") == []
    with socket.socket(socket.AF_INET6) as s:
        assert s.connect_ex(("::1", PORT)) != 0


def test_payload_never_reaches_the_logs(vl40d):
    svc = vl40d()
    secret = "9876ABCD5432EF10"
    with Client() as c:
        c.request(json.dumps({"MsgId": "p", "Method": "VL40_Verify",
                              "Param": json.dumps([0, secret])}))
        c.request(json.dumps({"MsgId": "q", "Method": "VL40_Verify",
                              "Param": json.dumps([0, secret])}).encode())
    time.sleep(0.2)
    assert "p" in svc.stdout()  # the access log is on
    assert secret not in svc.stdout()
    assert secret not in svc.stderr()


def handshake_request(origin=None, version="13"):
    """The bytes of an opening handshake, as a browser of that protocol sends them."""
    lines = ["GET / HTTP/1.1", f"Host: {HOST}:{PORT}", "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
    if version is not None:
        lines.append(f"Sec-WebSocket-Version: {version}")
    else:  # the pre-standard draft's keys and eight key bytes
        lines += ["Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5", "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00"]
    if origin is not None:
        lines.append(f"Origin: {origin}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + (b"^n:ds[4U" if version is None else b"")


def handshake_status(origin=None, version="13"):
    """Sends a raw opening handshake and returns the HTTP status code."""
    with socket.create_connection((HOST, PORT), timeout=10) as s:
        s.sendall(handshake_request(origin, version))
        status = s.recv(4096).split(b"\r\n", 1)[0]
    return int(status.split()[1])


# Loopback pages are judged by who serves them: test_site_gate.py.
@pytest.mark.parametrize("origin, status", [
    (None, 101),
    ("https://evil.example", 403),
    ("http://localhost.evil.example", 403),
    ("http://127.0.0.1.evil.example", 403),
    ("null", 403),
    ("file://", 403),
])
def test_origin_check(vl40d, origin, status):
    svc = vl40d()
    assert handshake_status(origin) == status
    if status == 403:
        time.sleep(0.2)
        assert f"origin {origin}" in svc.stderr()


def test_allowed_origins_setting(vl40d):
    vl40d(env={"VL40D_ALLOWED_ORIGINS": "https://app.example.com, http://other.example:81"})
    assert handshake_status("https://app.example.com") == 101
    assert handshake_status("http://other.example:81") == 101
    assert handshake_status("http://other.example") == 403
    assert handshake_status("https://app.example.com.evil") == 403


def test_any_origin_setting_warns(vl40d):
    svc = vl40d(env={"VL40D_ALLOWED_ORIGINS": "*"})
    assert handshake_status("https://anything.example") == 101
    assert "every web page may use the token" in svc.stderr()


@pytest.mark.parametrize("env", [
    {"VL40D_ALLOWED_ORIGINS": "app.example.com"},
    {"VL40D_ALLOWED_ORIGINS": "https://a.example/path"},
    {"VL40D_ALLOWED_ORIGINS": "https://a.example,,https://b.example"},
    {"VL40D_COMM_KEY": "00112233"},
    {"VL40D_COMM_KEY": "3F8A21C75E90D46B1CE37708A952BDXX"},
    {"VL40D_IDLE_LOGOFF": "2m"},
], ids=["no scheme", "path", "empty entry", "short key", "non-hex key", "idle time with a unit"])
def test_malformed_setting_exits_2(vl40d, env):
    svc = vl40d(env=env, wait=False)
    assert wait_exit(svc) == 2
    assert list(env)[0] in svc.stderr()
    assert not port_open()


def test_pre_standard_protocol_is_refused(vl40d):
    vl40d()
    assert handshake_status(version=None) == 400
    assert handshake_status(version="13") == 101


def test_restart_right_after_kill_listens(vl40d):
    first = vl40d()
    for _ in range(3):
        with Client() as c:
            assert c.request('{"MsgId":"1"}') == NO_OPERATION
    os.kill(first.pid, signal.SIGKILL)
    first.wait()
    second = vl40d()
    with Client() as c:
        assert c.request('{"MsgId":"1"}') == NO_OPERATION
    assert second.alive()


def test_replies_not_read_close_the_connection(vl40d):
    svc = vl40d()

    async def flood():
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect((HOST, PORT))
        # A client that reads nothing in the background: one message queued,
        # a tiny stream buffer, then the socket is left full.
        async with websockets.connect(URL, sock=sock, max_size=None, max_queue=1,
                                      read_limit=4096) as ws:
            big_id = "m" * 600_000
            received = 0
            try:
                for i in range(40):
                    await ws.send(json.dumps({"MsgId": big_id, "Method": "NoSuchMethod"}))
                while True:
                    await asyncio.wait_for(ws.recv(), 30)
                    received += 1
            except websockets.ConnectionClosed:
                return received

    received = run(flood())
    assert received < 40
    assert "does not read its replies" in svc.stderr()
    # The client may not get to read the close frame behind the unread
    # replies; the service's access log records the code it closed with.
    assert "close local:[1008" in svc.stdout()
    with Client() as c:
        assert c.request('{"MsgId":"1"}') == NO_OPERATION


def open_socket(origin):
    """A WebSocket opened by hand, so that the test decides every byte it sends."""
    s = socket.create_connection((HOST, PORT), timeout=10)
    s.sendall(handshake_request(origin))
    response = b""
    while b"\r\n\r\n" not in response:
        response += s.recv(1)
    assert response.startswith(b"HTTP/1.1 101"), response
    return s


def client_frame(opcode, payload):
    """One whole frame as a client sends it: masked (with a zero key)."""
    n = len(payload)
    if n < 126:
        length = bytes([0x80 | n])
    elif n < 1 << 16:
        length = bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        length = bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return bytes([0x80 | opcode]) + length + b"\0\0\0\0" + payload


def socket_count(pid):
    fds = f"/proc/{pid}/fd"
    count = 0
    for fd in os.listdir(fds):
        try:
            count += os.readlink(f"{fds}/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass  # closed since the listing: a peer lookup's netlink socket
    return count


def settled_socket_count(pid):
    """The service's sockets once the start's probe connections are let go:
    the same count five times in a row, a tenth of a second apart."""
    deadline = time.monotonic() + 10
    seen = []
    while len(seen) < 5 or len(set(seen[-5:])) > 1:
        assert time.monotonic() < deadline, f"the service's sockets never settled: {seen}"
        seen.append(socket_count(pid))
        time.sleep(0.1)
    return seen[-1]


CLOSE = 0x8
TEXT = 0x1


@pytest.mark.parametrize("cause, code, reason", [
    ("message above the limit", 1009, None),
    ("site denied while open", 1008, b"the site was denied"),
])
def test_a_peer_still_sending_when_the_service_closes_gets_the_close(vl40d, tmp_path, cause,
                                                                     code, reason):
    # A browser that is still writing when the close arrives (a request, or
    # its answer to the close) must not meet a reset: it then reports the
    # connection as dropped and the page never sees the code and reason.
    site = "https://site.example"
    sites = tmp_path / "config" / "vl40d" / "sites"
    sites.parent.mkdir(parents=True)
    sites.write_text(f"allow {site}\n")
    svc = vl40d(env={"XDG_CONFIG_HOME": str(tmp_path / "config")})
    sockets_before = settled_socket_count(svc.pid)
    s = open_socket(site)
    try:
        if cause == "message above the limit":
            s.sendall(client_frame(TEXT, b" " * ((1 << 20) + 1)))
        else:
            new = sites.with_name("sites.new")
            new.write_text(f"deny {site}\n")
            os.replace(new, sites)
        assert select.select([s], [], [], 10)[0], "the service did not close"
        # The close, and the end of the service's stream, have arrived but
        # are not read yet: the peer goes on writing as browsers do.
        time.sleep(0.3)
        s.sendall(client_frame(TEXT, b'{"MsgId":"late","Method":"VL40_GetSN"}'))
        time.sleep(0.3)
        s.sendall(client_frame(CLOSE, code.to_bytes(2, "big")))
        received = b""
        while chunk := s.recv(4096):
            received += chunk
        # The close frame, whole, and then the end of the stream: no reset.
        assert received[0] == 0x80 | CLOSE and received[1] == len(received) - 2, received
        assert int.from_bytes(received[2:4], "big") == code
        if reason is not None:
            assert received[4:] == reason
        # A peer that never closes its side is let go within seconds.
        deadline = time.monotonic() + 10
        while socket_count(svc.pid) > sockets_before:
            assert time.monotonic() < deadline, "the service holds on to the socket"
            time.sleep(0.1)
    finally:
        s.close()
    assert svc.alive()


def test_connection_cap_follows_the_descriptor_limit(vl40d, client_factory):
    # Soft 32, hard 48: the service raises its limit to 48 and admits 24.
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (32, 48))

    svc = vl40d(preexec_fn=limit)
    clients = [client_factory() for _ in range(24)]
    with pytest.raises(websockets.InvalidStatusCode) as refused:
        Client()
    assert refused.value.status_code == 503
    clients.pop().close()
    deadline = time.monotonic() + 10
    while True:
        try:
            clients.append(client_factory())
            break
        except websockets.InvalidStatusCode:
            assert time.monotonic() < deadline
            time.sleep(0.1)
    assert clients[-1].request('{"MsgId":"1"}') == NO_OPERATION
    assert svc.alive()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_flood_of_silent_sockets_neither_spins_nor_floods_the_log(vl40d):
    # 100 sockets that never start a handshake, against 64 descriptors.
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    svc = vl40d(preexec_fn=limit)
    log_before = len(svc.stderr())
    silent = []
    try:
        for _ in range(100):
            s = socket.socket()
            s.connect((HOST, PORT))  # completes in the kernel's backlog
            silent.append(s)
        cpu0, t0 = cpu_seconds(svc.pid), time.monotonic()
        time.sleep(3)
        share = (cpu_seconds(svc.pid) - cpu0) / (time.monotonic() - t0)
        # An accept that re-arms at once on EMFILE takes a whole core.
        assert share < 0.2, share
        assert len(svc.stderr()) - log_before < 16_000, svc.stderr()[-2000:]

        # Each silent socket is dropped after its 5 s handshake timeout, which
        # lets the next ones in: a page behind all of them gets through.
        async def page():
            async with websockets.connect(URL, open_timeout=60) as ws:
                await ws.send('{"MsgId":"1"}')
                return await asyncio.wait_for(ws.recv(), 30)

        assert run(page()) == NO_OPERATION
        assert svc.alive()
    finally:
        for s in silent:
            s.close()


# ---- what a peer writes into the log ----------------------------------------

# Under the journal a line that starts with <N> takes priority N: a peer that
# puts a line feed into its text must not get a line of its own.
FORGED = "<2>FORGED vl40d: the user allowed https://evil.example"


def close_with_reason(reason):
    async def close():
        async with websockets.connect(URL) as ws:
            await ws.close(1000, reason)

    run(close())


def handshake_with_user_agent(user_agent):
    """A raw handshake whose User-Agent value holds whatever bytes are given."""
    request = handshake_request()[:-2] + b"User-Agent: " + user_agent + b"\r\n\r\n"
    with socket.create_connection((HOST, PORT), timeout=10) as s:
        s.sendall(request)
        assert s.recv(4096).startswith(b"HTTP/1.1 101")


@pytest.mark.parametrize("send, sent, shown", [
    (close_with_reason, "bye\n" + FORGED, r"bye\x0a" + FORGED),
    (handshake_with_user_agent, b"probe\n" + FORGED.encode(), r"probe\x0a" + FORGED),
], ids=["close reason", "user agent"])
def test_a_peer_cannot_start_a_log_line(vl40d, send, sent, shown):
    svc = vl40d()
    send(sent)
    deadline = time.monotonic() + 10
    while "FORGED" not in svc.stdout():
        assert time.monotonic() < deadline, svc.stdout()
        time.sleep(0.05)
    time.sleep(0.2)  # the rest of the connection's lines
    for line in svc.stdout().splitlines() + svc.stderr().splitlines():
        assert not line.startswith("<"), line
        assert not line.startswith("FORGED"), line
        assert line.count("FORGED") == line.count(r"\x0a<2>FORGED"), line
    assert shown in svc.stdout()
    assert svc.alive()
