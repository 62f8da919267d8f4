"""End-to-end fixtures: the real vl40d process, over real WebSocket connections.

The service listens on a fixed port, so one service runs at a time. Tests
start it through the `vl40d` fixture, which stops everything it started (by
process id) when the test ends.
"""
import asyncio
import errno
import json
import os
import pathlib
import select
import signal
import socket
import subprocess
import time

import pytest
import websockets

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL40D_BUILD", ROOT / "build"))
VL40D = pathlib.Path(os.environ.get("VL40D_BIN", BUILD / "vl40d"))
VTOKEN_LIB = pathlib.Path(os.environ.get("VL40_VTOKEN_LIB", BUILD / "libvl40vtoken.so"))
# A sanitizer runtime must come before the virtual bus in LD_PRELOAD.
PRELOAD_FIRST = os.environ.get("VL40D_PRELOAD_FIRST", "")
# The emulated token (umockdev) for the real libusb, built when umockdev is found.
TESTBED = BUILD / "tests" / "umockdev" / "vl40_testbed"
UMOCKDEV_PRELOAD = "libumockdev-preload.so.0"
# umockdev's socket lives under the testbed's folder in TMPDIR, and a socket
# path holds 107 characters: a long TMPDIR would leave ioctls unanswered.
TESTBED_TMPDIR = "/tmp"
# Under ASan: OpenSSL state of the testbed's worker thread is not a fault of ours.
TESTBED_LSAN_OPTIONS = ":".join(
    o for o in (os.environ.get("LSAN_OPTIONS", ""),
                f"suppressions={ROOT / 'tests' / 'umockdev' / 'lsan.supp'}") if o)
HOST, PORT = "127.0.0.1", 1237
URL = f"ws://{HOST}:{PORT}/"
CRASH_CODES = tuple(-s for s in (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS,
                                  signal.SIGILL, signal.SIGFPE))
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


def port_open():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex((HOST, PORT)) == 0


def stop_process(proc):
    """Ends a process this suite started, by its id: politely, then for good."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)


class Service:
    """One vl40d process with its output captured in files."""

    def __init__(self, proc, out, err):
        self.proc, self._out, self._err = proc, out, err

    @property
    def pid(self):
        return self.proc.pid

    def stdout(self):
        return pathlib.Path(self._out).read_text(errors="replace")

    def stderr(self):
        return pathlib.Path(self._err).read_text(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        stop_process(self.proc)

    def sanitizer_reports(self):
        err = self.stderr()
        return [line for line in err.splitlines() if any(m in line for m in SANITIZER_MARKS)]


def service_env(vtoken=None, env=None):
    # Nor may the person's desktop: without a bus of the test's own, the
    # service finds no session bus and asks nobody.
    e = {k: v for k, v in os.environ.items()
         if not k.startswith("VL40D_")
         and k not in ("VL40_VTOKEN", "LD_PRELOAD", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
    if vtoken is not None:
        e["LD_PRELOAD"] = " ".join(p for p in (PRELOAD_FIRST, str(VTOKEN_LIB)) if p)
        e["VL40_VTOKEN"] = vtoken
    e.update(env or {})
    return e


@pytest.fixture
def vl40d(tmp_path):
    """Factory: vl40d(vtoken=None, env=None, argv=None, wait=True) -> Service.

    vtoken: a VL40_VTOKEN configuration ("" for one default token); None runs
    the service without the virtual bus. wait: block until it listens.
    """
    started = []

    def start(vtoken=None, env=None, argv=None, executable=None, wait=True, preexec_fn=None):
        n = len(started)
        out, err = tmp_path / f"vl40d-{n}.out", tmp_path / f"vl40d-{n}.err"
        exe = str(executable or VL40D)
        # A person's own site list must not decide what the tests see, nor
        # may a router this computer runs take the test's service.
        env = {"XDG_CONFIG_HOME": str(tmp_path / f"config-{n}"),
               "VL40D_ROUTER_SOCKET": str(tmp_path / "no-router.sock"), **(env or {})}
        proc = subprocess.Popen(argv or [exe], executable=exe, env=service_env(vtoken, env),
                                stdin=subprocess.DEVNULL, stdout=open(out, "wb"),
                                stderr=open(err, "wb"), preexec_fn=preexec_fn)
        svc = Service(proc, out, err)
        started.append(svc)
        if wait:
            deadline = time.monotonic() + 30
            while not port_open():
                if not svc.alive():
                    raise AssertionError(f"vl40d ended with {proc.returncode}:\n"
                                         f"{svc.stdout()}\n{svc.stderr()}")
                if time.monotonic() > deadline:
                    raise AssertionError("vl40d did not start listening")
                time.sleep(0.05)
        return svc

    yield start
    for svc in started:
        svc.stop()
        # Whatever a test did, the service must never have crashed.
        assert svc.proc.returncode not in CRASH_CODES, svc.stderr()
        assert not svc.sanitizer_reports(), svc.stderr()


class Testbed:
    """An emulated token under umockdev, with the log it keeps of every ioctl."""

    def __init__(self, proc, root, log, err):
        self.proc, self.root, self._log, self._err = proc, root, log, err

    def env(self):
        """What a process needs to see the emulated token through the real libusb."""
        preload = " ".join(p for p in (PRELOAD_FIRST, UMOCKDEV_PRELOAD) if p)
        return {"LD_PRELOAD": preload, "UMOCKDEV_DIR": self.root}

    def log(self, op=None, pid=None):
        """The log's lines as dicts of their fields, optionally of one op or process."""
        entries = []
        for line in pathlib.Path(self._log).read_text().splitlines():
            e = dict(field.split("=", 1) for field in line.split())
            if (op is None or e["op"] == op) and (pid is None or e["pid"] == str(pid)):
                entries.append(e)
        return entries

    def stderr(self):
        return pathlib.Path(self._err).read_text(errors="replace")

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def testbed(tmp_path):
    """Factory: testbed(vtoken="", mode=None) -> Testbed, the tokens of a
    VL40_VTOKEN configuration as emulated USB devices; mode: the device files'
    permission bits (octal text). Skips when the testbed was not built."""
    started = []

    def start(vtoken="", mode=None):
        if not TESTBED.exists():
            pytest.skip(f"no emulated token: {TESTBED} was not built (umockdev missing)")
        n = len(started)
        log, out, err = (tmp_path / f"testbed-{n}.{s}" for s in ("log", "out", "err"))
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
        env.update(VL40_VTOKEN=vtoken, TMPDIR=TESTBED_TMPDIR,
                   LSAN_OPTIONS=TESTBED_LSAN_OPTIONS)
        argv = [str(TESTBED), "--log", str(log)] + (["--mode", mode] if mode else [])
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=open(err, "wb"), text=True)
        started.append(Testbed(proc, None, log, err))
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        line = proc.stdout.readline() if ready else ""
        if not line.startswith("UMOCKDEV_DIR="):
            raise AssertionError(f"testbed did not start ({proc.wait(timeout=10)}):\n"
                                 f"{started[-1].stderr()}")
        started[-1].root = line.strip().split("=", 1)[1]
        return started[-1]

    yield start
    for tb in started:
        tb.stop()
        assert tb.proc.returncode == 0, tb.stderr()
        assert tb.root is None or not os.path.exists(tb.root), "testbed folder left behind"


FRONTS = ("virtual_bus", "emulated_device")


@pytest.fixture(params=FRONTS)
def token_front(request, testbed, vl40d):
    """Factory: token_front(vtoken, env=None) -> Service, the service over the
    tokens of a VL40_VTOKEN configuration, once per front of the virtual token:
    the preloaded virtual bus in place of libusb, or the real libusb driving
    the same firmware model as an emulated USB device. On the emulated device
    the test must have reached the token through the real library, and the
    service may never have sent a transfer the token stalls."""
    services = []

    def start(vtoken="", env=None, **kwargs):
        if request.param == "virtual_bus":
            return vl40d(vtoken=vtoken, env=env, **kwargs)
        tb = testbed(vtoken)
        svc = vl40d(env={**tb.env(), **(env or {})}, **kwargs)
        services.append((svc, tb))
        return svc

    start.front = request.param
    yield start
    for svc, tb in services:
        sent = tb.log(op="control", pid=svc.pid)
        assert sent, "the service never reached the emulated token"
        assert not [e for e in sent if e["result"] == str(-errno.EPIPE)], "stalled transfers"


# The websockets client binds to the current event loop: every client shares
# this one, driven synchronously.
_LOOP = asyncio.new_event_loop()


def run(awaitable):
    asyncio.set_event_loop(_LOOP)
    return _LOOP.run_until_complete(awaitable)


class Client:
    """A synchronous WebSocket client."""

    def __init__(self, url=URL, **kwargs):
        asyncio.set_event_loop(_LOOP)
        self.ws = run(
            websockets.connect(url, max_size=None, open_timeout=10, **kwargs))

    def send(self, data):
        run(self.ws.send(data))

    def recv(self, timeout=30):
        return run(asyncio.wait_for(self.ws.recv(), timeout))

    def recv_none(self, timeout=0.5):
        """True when nothing arrives within the timeout."""
        try:
            self.recv(timeout)
        except asyncio.TimeoutError:
            return True
        return False

    def request(self, text):
        self.send(text)
        return self.recv()

    def call(self, method, param=None, msgid="1"):
        req = {"MsgId": msgid, "Method": method}
        if param is not None:
            req["Param"] = param if isinstance(param, str) else json.dumps(param)
        return json.loads(self.request(json.dumps(req)))

    def close(self):
        run(self.ws.close())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@pytest.fixture
def client_factory():
    clients = []

    def make(**kwargs):
        c = Client(**kwargs)
        clients.append(c)
        return c

    yield make
    for c in clients:
        try:
            c.close()
        except Exception:
            pass
