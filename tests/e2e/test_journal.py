"""vl40d's log under systemd: what the journal a user reads receives.

The service manager connects standard output and error to the journal and
names that stream in JOURNAL_STREAM (its device and inode). Here both go to
one file, as they go to one stream under the user unit, and JOURNAL_STREAM
names that file: every line must then carry its priority (`<N>`) and nothing
the journal keeps itself (a time, the program's name), and a page's life
must cost a few lines, not a few per request.
"""
import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest
import websockets

from conftest import (CRASH_CODES, HOST, PORT, URL, VL40D, Client, port_open, run,
                      service_env, stop_process)
from test_host import handshake_request
from test_peer_user import PID, USER_PIN

# sd-daemon's priorities: crit, err, warning, info, debug.
PRIORITY = re.compile(r"^<([23467])>")
DEBUG, INFO = "<7>", "<6>"
# The README's worked example: find, open, verify, a random number.
EXAMPLE = [("VL40_FindToken", [PID]), ("VL40_OpenToken", [PID, 1]), ("VL40_Verify", [0, USER_PIN]),
           ("VL40_GenRandom", None)]
# A page's whole life (connect, requests, close) at most.
PAGE_LINES = 3


class JournalService:
    """vl40d with standard output and error in one file."""

    def __init__(self, proc, log):
        self.proc, self.log = proc, log

    def lines(self):
        return self.log.read_text(errors="replace").splitlines()

    def settled_lines(self, wait=0.3):
        """The lines once the service has written what it had to."""
        time.sleep(wait)
        return self.lines()


@pytest.fixture
def journal_vl40d(tmp_path):
    """Factory: journal_vl40d(vtoken="", env=None, stream=None) -> JournalService.
    `stream` is the file JOURNAL_STREAM names; by default the one the
    service writes to."""
    started = []

    def start(vtoken="", env=None, stream=None):
        log = tmp_path / f"journal-{len(started)}.log"
        log.touch()
        st = os.stat(stream or log)
        env = {"XDG_CONFIG_HOME": str(tmp_path / "config"),
               "VL40D_ROUTER_SOCKET": str(tmp_path / "no-router.sock"),
               "JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}", **(env or {})}
        with open(log, "ab") as out:
            proc = subprocess.Popen([str(VL40D)], env=service_env(vtoken, env),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        svc = JournalService(proc, log)
        started.append(svc)
        deadline = time.monotonic() + 30
        while not port_open():
            assert proc.poll() is None, "\n".join(svc.lines())
            assert time.monotonic() < deadline, "vl40d did not start listening"
            time.sleep(0.05)
        return svc

    yield start
    for svc in started:
        stop_process(svc.proc)
        assert svc.proc.returncode not in CRASH_CODES, "\n".join(svc.lines())


def example_page(requests=1):
    """One page: the worked example, its last request `requests` times."""
    with Client() as page:
        for n, (method, params) in enumerate(EXAMPLE):
            for k in range(requests if n == len(EXAMPLE) - 1 else 1):
                assert page.call(method, params, msgid=f"{n}.{k}")["Result"], method


def test_each_line_has_its_priority_and_a_page_costs_a_few_lines(journal_vl40d):
    svc = journal_vl40d()
    started = svc.settled_lines()
    # The guard's lines, as the system defines them, at debug priority.
    assert started[:2] == [f"{DEBUG}pid = {svc.proc.pid}", f"{DEBUG}self_final_name = vl40d"]
    example_page()
    one = svc.settled_lines()
    example_page(requests=17)
    twenty = svc.settled_lines()
    os.kill(svc.proc.pid, signal.SIGTERM)
    assert svc.proc.wait(timeout=10) == 0
    lines = svc.lines()
    for line in lines:
        assert PRIORITY.match(line), line
        # The journal keeps the time and the program's name itself.
        assert not re.match(r"^<\d>\[\d{4}-", line) and "vl40d:" not in line, line
    assert len(one) - len(started) <= PAGE_LINES, one[len(started):]
    assert len(twenty) - len(one) <= PAGE_LINES, twenty[len(one):]
    # The administrator's record stays: each page's connect and disconnect.
    page_lines = twenty[len(started):]
    assert [line.split("] ")[0] for line in page_lines] == [f"{INFO}[connect", f"{INFO}[disconnect"] * 2
    assert not [line for line in lines if "frame_header" in line]


def test_frame_lines_only_when_asked(journal_vl40d):
    svc = journal_vl40d(env={"VL40D_DEBUG": "frames"})
    example_page()
    frames = [line for line in svc.settled_lines() if "[frame_header]" in line]
    # Every reply, at debug priority.
    assert len(frames) >= 2 * len(EXAMPLE)
    assert all(line.startswith(DEBUG) for line in frames), frames


def test_a_stream_that_is_not_the_journals_keeps_the_plain_form(journal_vl40d, tmp_path):
    # JOURNAL_STREAM inherited from elsewhere: the service writes to a file
    # that is not the one it names (as sd-daemon's convention checks).
    other = tmp_path / "elsewhere"
    other.touch()
    svc = journal_vl40d(stream=other)
    example_page()
    lines = svc.settled_lines()
    assert lines[:2] == [f"pid = {svc.proc.pid}", "self_final_name = vl40d"]
    frames = [line for line in lines if "] [frame_header] " in line]
    assert frames and all(re.match(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ", l) for l in frames)
    assert not [line for line in lines if PRIORITY.match(line)]


def test_a_page_that_leaves_without_a_close_is_no_error(journal_vl40d):
    svc = journal_vl40d()
    before = len(svc.settled_lines())
    with socket.create_connection((HOST, PORT), timeout=10) as s:
        s.sendall(handshake_request())
        assert s.recv(4096).startswith(b"HTTP/1.1 101")
    # A port probe: connected, then gone before its handshake.
    socket.create_connection((HOST, PORT), timeout=10).close()
    lines = svc.settled_lines()[before:]
    assert not [line for line in lines if line.startswith(("<2>", "<3>", "<4>"))], lines
    ends = [line for line in lines if "End of File" in line and "handle_read" in line]
    assert ends and all(line.startswith(DEBUG) for line in ends), lines


# Every transfer of the slow token takes this long.
SLOW_TRANSFER_US = 20000


def test_a_stop_logs_a_closing_pages_queued_messages_once(journal_vl40d):
    # A page's requests queued behind the one the token works on when the
    # stop comes: each reaches the closing connection, none the token.
    svc = journal_vl40d(vtoken=f"latency_us={SLOW_TRANSFER_US}")
    queued = 40

    async def queue_and_stop():
        async with websockets.connect(URL) as ws:
            for n in range(queued):
                await ws.send(json.dumps({"MsgId": str(n), "Method": "VL40_FindToken",
                                          "Param": json.dumps([PID])}))
            await asyncio.sleep(0.1)
            os.kill(svc.proc.pid, signal.SIGTERM)
            try:
                while True:
                    await asyncio.wait_for(ws.recv(), 10)
            except websockets.ConnectionClosed:
                pass

    run(queue_and_stop())
    assert svc.proc.wait(timeout=10) == 0
    closing = [line for line in svc.lines() if "got non-close frame while closing" in line]
    assert len(closing) <= 1, closing
    assert all(line.startswith(DEBUG) for line in closing), closing
