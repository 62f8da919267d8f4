"""The real libusb 0.1 on an emulated token: several processes of the token
library on one token, one of them killed while it holds the token lock, and a
service that may read the token's device file but not write it.

The testbed's log of every ioctl, by process, is the record these tests read.
"""
import errno
import pathlib
import signal
import subprocess
import time

import pytest

from conftest import BUILD, VL40D, service_env

TOKEN_DRIVER = BUILD / "tests" / "umockdev" / "vl40_token_driver"
SET_REPORT, GET_REPORT = "21", "A1"
PID = "0123ABCD"
SERIAL = "5654303030303031"
NOBODY = 65534
# Rounds of write, read back and serial number each hammering process makes.
ROUNDS = 150
# How soon a waiting process must go on once the lock holder is killed.
TAKEOVER_S = 1.0


@pytest.fixture
def token_driver(tmp_path):
    """Factory: token_driver(testbed, *args) -> Popen of the token-library
    program (real libusb) on the testbed's token. Killed at the end if still
    running, so the machine-wide token lock is never left held."""
    started = []

    def start(tb, *args):
        if not TOKEN_DRIVER.exists():
            pytest.skip(f"{TOKEN_DRIVER} was not built (umockdev missing)")
        err = tmp_path / f"driver-{len(started)}.err"
        proc = subprocess.Popen([str(TOKEN_DRIVER), *args], env=service_env(env=tb.env()),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=open(err, "wb"), text=True)
        proc.stderr_text = lambda: err.read_text(errors="replace")
        started.append(proc)
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)


def reports(tb):
    """The feature-report transfers on the token, in the order the token took them."""
    return [e for e in tb.log(op="control") if e["type"] in (SET_REPORT, GET_REPORT)]


def state(pid):
    """The process's state letter from /proc (T: stopped)."""
    text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return text[text.rindex(")") + 2]


def test_two_processes_never_split_an_exchange(testbed, token_driver):
    # In clear: each discovery draws a new session key, which would leave the
    # other process enciphering under a key the token no longer holds.
    tb = testbed("no_session_key")
    drivers = [token_driver(tb, "hammer", str(tag), str(ROUNDS)) for tag in (1, 2)]
    for d in drivers:
        assert d.wait(timeout=120) == 0, d.stderr_text()
        assert d.stdout.read() == "done\n"

    pids = {str(d.pid) for d in drivers}
    waiting = None  # the process whose request awaits its answer
    senders = []
    for e in reports(tb):
        assert e["pid"] in pids, e
        if e["type"] == SET_REPORT:
            assert waiting is None, f"{e['pid']} sent while {waiting} awaited its answer"
            assert e["result"] == "64", e
            waiting = e["pid"]
            senders.append(e["pid"])
        else:
            assert e["pid"] == waiting, f"{e['pid']} fetched the answer to {waiting}"
            if int(e["result"]) >= 0:
                waiting = None
    assert waiting is None
    # Both made every exchange (discovery 2, open 1, verify 1, 3 per round) ...
    for pid in pids:
        assert senders.count(pid) == 4 + 3 * ROUNDS
    # ... and took turns on the token many times: the lock had work to do.
    turns = sum(1 for a, b in zip(senders, senders[1:]) if a != b)
    assert turns >= 20, turns


def test_a_process_killed_holding_the_token_lock_frees_the_token(testbed, token_driver):
    tb = testbed("")
    holder = token_driver(tb, "stop-after-set")
    assert holder.stdout.readline() == "open\n", holder.stderr_text()
    deadline = time.monotonic() + 10
    while state(holder.pid) != "T":
        assert time.monotonic() < deadline, "the holder never stopped"
        time.sleep(0.01)
    # Stopped between its request and the fetch of the answer.
    last = tb.log(op="control", pid=holder.pid)[-1]
    assert (last["type"], last["result"]) == (SET_REPORT, "64")

    other = token_driver(tb, "hammer", "3", "3")
    time.sleep(TAKEOVER_S)
    assert other.poll() is None, other.stderr_text()
    assert not tb.log(op="control", pid=other.pid), "a transfer passed the held lock"

    killed_at = time.monotonic()
    holder.send_signal(signal.SIGKILL)
    holder.wait(timeout=10)
    assert other.wait(timeout=60) == 0, other.stderr_text()
    first = tb.log(op="control", pid=other.pid)[0]
    # The log's clock is CLOCK_MONOTONIC, as Python's monotonic clock.
    assert int(first["t"]) / 1e6 - killed_at < TAKEOVER_S
    # The killed process's descriptor closed, and its claim went with it.
    assert tb.log(op="close", pid=holder.pid)
    assert not [e for e in tb.log(op="claim", pid=other.pid) if e["result"] != "0"]


# Requests a page makes; with the token's file read-only each must fail fast.
REQUESTS = [
    ("VL40_FindToken", [PID]),
    ("VL40_OpenToken", [PID, 1]),
    ("VL40_GetSN", "{}"),
    ("VL40_Verify", [0, "1111111111111111"]),
    ("VL40_GenRandom", "{}"),
    ("VL40_CloseToken", "{}"),
]


def ok(text):
    return {"Result": True, "Response": text}


def fail(text):
    return {"Result": False, "Response": text}


RANDOM = {"Result": True}  # its text is new every time


@pytest.mark.parametrize("mode, answers", [
    # Writable: the same unprivileged service uses the token.
    ("0666", [ok("1"), ok("0"), ok(SERIAL), ok("0"), RANDOM, ok("0")]),
    # Readable only: libusb opens read-only, every transfer fails (EPERM), so
    # the find finds no token and nothing after it has one.
    ("0444", [fail("3"), fail("5"), fail("2"), fail("2"), fail("2"), fail("2")]),
], ids=["writable", "read-only"])
def test_an_unprivileged_service_and_the_token_file_mode(testbed, vl40d, client_factory,
                                                         mode, answers):
    tb = testbed("", mode=mode)
    # The WebSocket peer (this test, as root) is let in by the service's setting.
    svc = vl40d(env={**tb.env(), "VL40D_ALLOWED_USERS": "0"}, executable="/usr/bin/setpriv",
                argv=["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                      str(VL40D)])
    status = pathlib.Path(f"/proc/{svc.pid}/status").read_text()
    assert f"Uid:\t{NOBODY}\t" in status

    c = client_factory()
    started = time.monotonic()
    for (method, param), answer in zip(REQUESTS, answers):
        r = c.call(method, param)
        assert {k: r[k] for k in answer} == answer, method
    # One discovery pause and a few exchanges: nothing waited for a timeout.
    assert time.monotonic() - started < 10
    assert svc.alive()

    opens = tb.log(op="open", pid=svc.pid)
    sent = tb.log(op="control", pid=svc.pid)
    assert opens and sent
    if mode == "0444":
        assert {e["mode"] for e in opens} == {"ro"}
        assert {e["result"] for e in sent} == {str(-errno.EPERM)}
    else:
        assert {e["mode"] for e in opens} == {"rw"}
        assert all(int(e["result"]) >= 0 for e in sent)
