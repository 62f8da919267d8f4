"""The desktop question: a site no list decides is asked about on the desktop.

Each test runs a session bus of its own (dbus-daemon with a minimal
configuration, so nothing on this machine can be started on it) and, where it
needs one, a scripted notification server: Debian's python3-dbusmock with its
notification_daemon template. The service's user list lives in the test's
folder.
"""
import contextlib
import json
import os
import resource
import signal
import subprocess
import time

import dbus
import dbus.lowlevel
import pytest
import websockets

from conftest import VL40D, Client, stop_process

from test_host import handshake_status
from test_peer_user import (SANDBOX, unit_address_families, unit_descriptor_limit,
                            unit_syscalls)
from test_sites import log_lines, user_list

SITE = "https://site.example"
IGNORED = "https://ignored.example"
NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"
BUS = "org.freedesktop.DBus"
BUS_PATH = "/org/freedesktop/DBus"
ICON = "dialog-password"


def summary(origin=SITE):
    """The question's summary, which names the site's registrable domain.
    Every origin these tests ask about is a sub-domain of an .example name,
    so its last two labels are that domain."""
    return f"Allow {'.'.join(origin.split('/')[2].split('.')[-2:])} to use your VL40 token?"


SUMMARY = summary()
# The service asks within a moment; the slack is for sanitizer builds.
ASK_BOUND_S = 10

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  {services}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


@contextlib.contextmanager
def private_bus(folder, services=None):
    """A session bus's address; it starts what `services` (a folder of
    .service files) names, and nothing else."""
    folder.mkdir()
    config = folder / "bus.conf"
    config.write_text(BUS_CONFIG.format(
        dir=folder, services=f"<servicedir>{services}</servicedir>" if services else ""))
    proc = subprocess.Popen(
        ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        address = proc.stdout.readline().decode().strip()
        assert address, "dbus-daemon printed no address"
        yield address
    finally:
        stop_process(proc)


@pytest.fixture
def session_bus(tmp_path):
    with private_bus(tmp_path / "bus") as address:
        yield address


class Notifier:
    """A notification server on the test's bus, and what was asked of it.

    With another `name` than the server's, an impostor: a client that answers
    as a notification server does, under a name of its own."""

    def __init__(self, address, capabilities, name=NAME):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        what = (["--template", "notification_daemon", "-p",
                 json.dumps({"capabilities": capabilities})] if name == NAME
                else [name, PATH, IFACE])
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", *what],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.conn = dbus.bus.BusConnection(address)
        deadline = time.monotonic() + ASK_BOUND_S
        while not self.conn.name_has_owner(name):
            assert self.proc.poll() is None, "the notification server ended"
            assert time.monotonic() < deadline, "the notification server did not start"
            time.sleep(0.05)
        self.unique_name = str(self.conn.get_name_owner(name))
        self.mock = dbus.Interface(self.conn.get_object(name, PATH), "org.freedesktop.DBus.Mock")
        if name != NAME:
            self.mock.AddMethods(IFACE, [
                ("GetCapabilities", "", "as", f"ret = {capabilities.split()!r}"),
                ("Notify", "susssasa{sv}i", "u", "ret = 1")])

    def calls(self, method):
        return [call[2] for call in self.mock.GetCalls() if call[1] == method]

    def questions(self):
        """Each Notify's summary, body and actions."""
        return [(str(a[3]), str(a[4]), [str(x) for x in a[5]]) for a in self.calls("Notify")]

    def wait_questions(self, count):
        deadline = time.monotonic() + ASK_BOUND_S
        while len(self.questions()) < count:
            assert time.monotonic() < deadline, f"{len(self.questions())} questions, not {count}"
            time.sleep(0.05)
        return self.questions()

    def emit(self, member, signature, args):
        self.mock.EmitSignal(IFACE, member, signature, args)

    def answer(self, notification_id, key):
        self.emit("ActionInvoked", "us", [dbus.UInt32(notification_id), key])

    def stop(self):
        self.conn.close()
        stop_process(self.proc)


@pytest.fixture
def notifier(session_bus):
    started = []

    def start(capabilities="actions body", name=NAME):
        n = Notifier(session_bus, capabilities, name)
        started.append(n)
        return n

    yield start
    for n in started:
        n.stop()


@pytest.fixture
def asking_service(vl40d, session_bus, tmp_path):
    """Factory: vl40d on the test's bus with its own user list; waits until it
    logs `expect`: what it found out the desktop can do."""

    def start(expect="the desktop can ask about new sites", env=None, **kwargs):
        svc = vl40d(vtoken="", env={"DBUS_SESSION_BUS_ADDRESS": session_bus,
                                    "XDG_CONFIG_HOME": str(tmp_path / "config"), **(env or {})},
                    **kwargs)
        deadline = time.monotonic() + ASK_BOUND_S
        while expect and not log_lines(svc, expect):
            assert time.monotonic() < deadline, svc.stderr()
            time.sleep(0.05)
        return svc

    return start


def page(origin=SITE):
    return Client(origin=origin)


def ask(client, msgid):
    client.send(json.dumps({"MsgId": msgid, "Method": "VL40_GetSN"}))


def reply_ids(client, count):
    return [json.loads(client.recv(ASK_BOUND_S))["MsgId"] for _ in range(count)]


def close_of(client, timeout=ASK_BOUND_S):
    """The close code and reason the service sent."""
    try:
        client.recv(timeout)
    except websockets.exceptions.ConnectionClosed as e:
        return (e.rcvd.code, e.rcvd.reason) if e.rcvd else None
    return None


# A host name long enough that a notification server shows only the start of
# it, which its owner filled with a name that looks trusted.
LONG_ORIGIN = "https://accounts.bank.example.com." + ".".join(["x" * 50] * 4) + ".evil.example"


@pytest.mark.parametrize("origin, expected_summary", [
    (SITE, "Allow site.example to use your VL40 token?"),
    (LONG_ORIGIN, "Allow evil.example to use your VL40 token?"),
], ids=["site", "long sub-domain"])
def test_allow_runs_the_held_requests_of_every_waiting_page(asking_service, notifier, tmp_path,
                                                            origin, expected_summary):
    server = notifier()
    asking_service()
    first, second = page(origin), page(origin)
    for n in range(3):
        ask(first, f"a{n}")
        ask(second, f"b{n}")
    questions = server.wait_questions(1)
    # One question for the origin, however many of its pages wait. The
    # summary names the registrable domain; the body, the whole origin.
    assert questions == [(expected_summary, questions[0][1], ["allow", "Allow", "deny", "Deny"])]
    assert questions[0][1].startswith(f"{origin} wants to use your VL40 token"), questions[0][1]
    assert [str(a[2]) for a in server.calls("Notify")] == [ICON]
    assert first.recv_none(1) and second.recv_none(0.1), "a request ran before the answer"

    server.answer(1, "allow")
    assert reply_ids(first, 3) == ["a0", "a1", "a2"]
    assert reply_ids(second, 3) == ["b0", "b1", "b2"]
    assert f"allow {origin}" in user_list(tmp_path).read_text().splitlines()
    # Decided: the next page is served at once, and nobody is asked again.
    with page(origin) as third:
        ask(third, "c")
        assert reply_ids(third, 1) == ["c"]
    assert len(server.questions()) == 1


def test_deny_closes_the_waiting_pages_and_is_remembered(asking_service, notifier, tmp_path):
    server = notifier()
    svc = asking_service()
    first, second = page(), page()
    ask(first, "1")
    server.wait_questions(1)
    server.answer(1, "deny")
    # The close comes first: the held request was never answered.
    refused = (1008, "the user refused this site")
    assert close_of(first) == refused
    assert close_of(second) == refused
    assert f"deny {SITE}" in user_list(tmp_path).read_text().splitlines()
    assert handshake_status(SITE) == 403
    assert len(server.questions()) == 1
    assert log_lines(svc, f"the user refused {SITE}")


def test_unanswered_questions_close_write_nothing_and_ask_again_later(asking_service, notifier,
                                                                      tmp_path):
    server = notifier()
    svc = asking_service()
    # Nobody ever answers this one: it ends on its own after a minute, while
    # the rest of the test runs.
    ignored = page(IGNORED)
    ask(ignored, "i")
    server.wait_questions(1)
    asked_at = time.monotonic()

    waiting = page()
    ask(waiting, "1")
    server.wait_questions(2)
    # Dismissed without an action.
    server.emit("NotificationClosed", "uu", [dbus.UInt32(2), dbus.UInt32(2)])
    assert close_of(waiting) == (1008, "nobody answered on the desktop")
    assert not user_list(tmp_path).exists()
    # Not again at once: a page that reconnects in a loop cannot keep the
    # question on the screen.
    assert handshake_status(SITE) == 403
    assert log_lines(svc, f"vl40-token allow {SITE}")
    # Past the pause, and past the minute's questions of the domain ...
    time.sleep(30)
    later = page()
    ask(later, "2")
    assert len(server.wait_questions(3)) == 3
    server.answer(3, "allow")
    assert reply_ids(later, 1) == ["2"]

    left = 60 - (time.monotonic() - asked_at)
    assert close_of(ignored, left + ASK_BOUND_S) == (1008, "nobody answered on the desktop")
    # Taken back from the desktop, and nothing written about it.
    assert 1 in [int(a[0]) for a in server.calls("CloseNotification")]
    assert user_list(tmp_path).read_text().splitlines() == [f"allow {SITE}"]
    # The pause counts from the question's end, not its start: a page that
    # comes back as soon as it timed out is not asked again either.
    assert handshake_status(IGNORED) == 403
    assert log_lines(svc, "nobody answered a question about ignored.example less than 30 s ago")
    assert len(server.questions()) == 3


def test_a_fourth_site_waits_in_line_for_its_question(asking_service, notifier):
    """At most three questions are open at once; a site past them is held,
    not refused, and asked as soon as a place on the desktop is free."""
    server = notifier()
    asking_service()
    waiting = []
    for n in range(3):
        waiting.append(page(f"https://s{n}.example"))
        ask(waiting[-1], str(n))
    server.wait_questions(3)
    fourth = page("https://s3.example")
    ask(fourth, "3")
    assert fourth.recv_none(1.5) and len(server.questions()) == 3
    server.answer(1, "deny")
    assert close_of(waiting[0]) == (1008, "the user refused this site")
    assert "https://s3.example" in server.wait_questions(4)[3][1]
    server.answer(4, "allow")
    assert reply_ids(fourth, 1) == ["3"]


def test_one_question_per_registrable_domain(asking_service, notifier):
    """Sub-domains are origins of their own, which a page can open without
    end: each registrable domain has one question open at most, the others
    of its domain wait their turn, and other sites are still asked."""
    server = notifier()
    asking_service()
    first = page("https://c1.evil.example")
    ask(first, "1")
    server.wait_questions(1)
    # The origin asked about waits on its question ...
    same = page("https://c1.evil.example")
    ask(same, "2")
    # ... another of its domain waits in line ...
    sibling = page("https://c2.evil.example")
    ask(sibling, "4")
    # ... and another site is still asked.
    other = page("https://another.example")
    ask(other, "3")
    questions = server.wait_questions(2)
    assert [q[0] for q in questions] == [summary("https://c1.evil.example"),
                                         summary("https://another.example")]
    assert same.recv_none(0.5) and len(server.questions()) == 2
    server.answer(1, "allow")
    assert reply_ids(first, 1) == ["1"] and reply_ids(same, 1) == ["2"]
    # An allow pauses nothing: the sibling's turn comes.
    assert "https://c2.evil.example" in server.wait_questions(3)[2][1]


@pytest.mark.parametrize("end", ["deny", "dismiss", "leave"])
def test_a_question_that_ends_without_an_allow_pauses_its_domain(asking_service, notifier, end):
    """A refusal protects at least as much as ignoring the question, and a
    question whose pages left counts as asked: no site of the registrable
    domain is asked about for 30 s, and its siblings waiting in line leave."""
    server = notifier()
    svc = asking_service()
    first = page("https://c0.evil.example")
    ask(first, "1")
    server.wait_questions(1)
    sibling = page("https://c1.evil.example")
    ask(sibling, "2")
    if end == "deny":
        server.answer(1, "deny")
        assert close_of(first) == (1008, "the user refused this site")
    elif end == "dismiss":
        server.emit("NotificationClosed", "uu", [dbus.UInt32(1), dbus.UInt32(2)])
        assert close_of(first) == (1008, "nobody answered on the desktop")
    else:
        first.close()
    assert close_of(sibling) == (1008, "nobody answered on the desktop")
    for n in range(2, 5):
        assert handshake_status(f"https://c{n}.evil.example") == 403
    lines = log_lines(svc, "refused a page from origin https://c2.evil.example")
    assert len(lines) == 1 and "evil.example" in lines[0].split("not asked about:")[1], lines
    assert "less than 30 s ago" in lines[0], lines
    assert len(server.questions()) == 1


def test_a_page_that_asks_and_leaves_in_a_loop_flashes_no_questions(asking_service, notifier):
    """Open, ask, close, again: the first question is withdrawn with its page
    and counts as asked, so the rest of the loop is refused at the handshake,
    a new sub-domain each round included."""
    server = notifier()
    asking_service()
    deadline = time.monotonic() + 3
    rounds = 0
    while time.monotonic() < deadline:
        try:
            looping = page(f"https://r{rounds}.evil.example")
        except websockets.exceptions.InvalidStatusCode as e:
            assert e.status_code == 403
        else:
            ask(looping, str(rounds))
            time.sleep(0.05)
            looping.close()
        rounds += 1
    time.sleep(0.5)
    assert rounds > 10
    assert len(server.questions()) == 1
    assert len(server.calls("CloseNotification")) == 1


def test_sites_that_come_back_before_their_answer_keep_no_other_site_out(asking_service,
                                                                         notifier):
    """Three registrable domains of one owner hold every place on the desktop
    and reopen their pages before the questions time out: the question each
    left behind pauses its domain, and a site waiting in line is asked."""
    server = notifier()
    asking_service()
    hostile = [page(f"https://{name}.github.io") for name in "abc"]
    for n, client in enumerate(hostile):
        ask(client, str(n))
    server.wait_questions(3)
    bank = page("https://bank.example")
    ask(bank, "b")
    assert bank.recv_none(1) and len(server.questions()) == 3
    for client in hostile:
        client.close()
    questions = server.wait_questions(4)
    assert questions[3][0] == "Allow bank.example to use your VL40 token?"
    for name in "abc":
        assert handshake_status(f"https://{name}.github.io") == 403
    server.answer(4, "allow")
    assert reply_ids(bank, 1) == ["b"]


@pytest.mark.parametrize("messages", [
    [{"MsgId": str(n), "Method": "VL40_GetSN"} for n in range(65)],
    [{"MsgId": "big", "Method": "VL40_GetSN", "Param": "x" * 70000}],
], ids=["65 messages", "70 KB"])
def test_held_requests_are_bounded(asking_service, notifier, messages):
    notifier()
    asking_service()
    with page() as bounded:
        for message in messages:
            bounded.send(json.dumps(message))
        assert close_of(bounded) == (1008, "too many requests while waiting for the user")
    # Within the bound, a page waits as it should. (The flood ended its site's
    # question as a page that leaves ends it: the site is not asked again at
    # once.)
    with page("https://within.example") as within:
        for n in range(64):
            ask(within, str(n))
        assert within.recv_none(1)


def test_only_the_servers_own_answer_counts(asking_service, notifier, session_bus):
    server = notifier()
    asking_service()
    waiting = page()
    ask(waiting, "1")
    server.wait_questions(1)
    # The right id from another bus name.
    other = dbus.bus.BusConnection(session_bus)
    forged = dbus.lowlevel.SignalMessage(PATH, IFACE, "ActionInvoked")
    forged.append(dbus.UInt32(1), "allow", signature="us")
    other.send_message(forged)
    other.flush()
    # The server itself, for an id it never gave us.
    server.answer(2, "allow")
    server.emit("NotificationClosed", "uu", [dbus.UInt32(2), dbus.UInt32(2)])
    # A click on the body is no answer.
    server.answer(1, "default")
    assert waiting.recv_none(1), "an answer that was not the user's was taken"
    other.close()
    server.answer(1, "allow")
    assert reply_ids(waiting, 1) == ["1"]


def bus_name_of(conn, pid):
    """The unique bus name of process `pid`'s connection."""
    for name in conn.list_names():
        if not name.startswith(":"):
            continue
        try:
            if conn.call_blocking(BUS, BUS_PATH, BUS, "GetConnectionUnixProcessID", "s",
                                  (name,)) == pid:
                return str(name)
        except dbus.exceptions.DBusException:
            pass  # gone meanwhile
    raise AssertionError(f"process {pid} has no connection on the bus")


def handled(conn, name):
    """Returns once the connection `name` has read all that reached it
    before: sd-bus answers Peer.Ping in turn with everything else."""
    conn.call_blocking(name, "/", "org.freedesktop.DBus.Peer", "Ping", "", ())


def test_only_the_bus_says_who_owns_the_servers_name(asking_service, notifier, tmp_path):
    """Any client may send NameOwnerChanged straight to the service's own bus
    name, past every match rule: naming itself as the server, or nobody."""
    server = notifier()
    svc = asking_service()
    impostor = notifier(name="org.example.Impostor")
    service = bus_name_of(server.conn, svc.pid)

    def forge_owner(new_owner):
        impostor.mock.EmitSignalDetailed(
            BUS, "NameOwnerChanged", "sss", [NAME, server.unique_name, new_owner],
            {"path": BUS_PATH, "destination": service})
        handled(server.conn, service)

    waiting = page()
    ask(waiting, "1")
    server.wait_questions(1)
    forge_owner(impostor.unique_name)
    second = page("https://second.example")
    ask(second, "2")
    # Still the server asks, and the impostor's word is no answer.
    assert len(server.wait_questions(2)) == 2
    for notification_id in (1, 2):
        impostor.answer(notification_id, "allow")
    handled(server.conn, service)
    assert waiting.recv_none(1) and second.recv_none(0.1), "the impostor's answer was taken"
    assert not user_list(tmp_path).exists()
    assert impostor.calls("GetCapabilities") == [] and impostor.calls("Notify") == []

    # Nobody owns the name, it says: asking goes on all the same.
    forge_owner("")
    third = page("https://third.example")
    ask(third, "3")
    assert len(server.wait_questions(3)) == 3
    server.answer(1, "allow")
    assert reply_ids(waiting, 1) == ["1"]
    assert not log_lines(svc, "the desktop cannot ask"), svc.stderr()


def test_list_decides_a_site_while_it_is_asked_about(asking_service, notifier, tmp_path):
    server = notifier()
    asking_service()
    waiting = page()
    ask(waiting, "1")
    server.wait_questions(1)
    path = user_list(tmp_path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"allow {SITE}\n")
    assert reply_ids(waiting, 1) == ["1"]
    # The question is taken back from the desktop.
    deadline = time.monotonic() + ASK_BOUND_S
    while [int(a[0]) for a in server.calls("CloseNotification")] != [1]:
        assert time.monotonic() < deadline, server.calls("CloseNotification")
        time.sleep(0.05)


CAN_ASK = "the desktop can ask about new sites"


# `why`: what the refusal's log line says; None for "null", which no command
# can admit.
@pytest.mark.parametrize("origin, capabilities, env, ready, why", [
    ("http://site.example", "actions body", {}, CAN_ASK, "sent over plain http"),
    ("null", "actions body", {}, CAN_ASK, None),
    (SITE, "actions body", {"VL40D_ASK": "no"}, None, "VL40D_ASK=no"),
    (SITE, "body", {}, "notification server shows no actions", "shows no actions"),
], ids=["plain http", "null", "asking off", "no actions"])
def test_no_question_is_asked(asking_service, notifier, origin, capabilities, env, ready, why):
    server = notifier(capabilities)
    svc = asking_service(expect=ready, env=env)
    assert handshake_status(origin) == 403
    assert handshake_status(origin) == 403
    time.sleep(0.5)
    assert server.questions() == []
    lines = log_lines(svc, f"refused a page from origin {origin}")
    assert len(lines) == 1, svc.stderr()
    if why:
        assert why in lines[0] and f"vl40-token allow {origin}" in lines[0], lines[0]


# GetCapabilities that fails its first calls, as a server still starting may.
FAILING_CAPABILITIES = """\
self.capability_calls = getattr(self, "capability_calls", 0) + 1
if self.capability_calls <= {failures}:
    raise dbus.exceptions.DBusException("not ready", name="org.freedesktop.DBus.Error.Failed")
ret = ["actions", "body"]
"""
GAVE_UP = "the desktop cannot ask about new sites: the desktop's notification server does not say"


# The service tries 4 times in all, 1 s apart: the fourth answer still
# counts, and then it gives up.
@pytest.mark.parametrize("failures, asked", [(3, True), (1000, False)],
                         ids=["answers at the last try", "never answers"])
def test_a_server_that_fails_to_say_what_it_shows_is_asked_again(asking_service, notifier,
                                                                 failures, asked):
    server = notifier()
    server.mock.AddMethod(IFACE, "GetCapabilities", "", "as",
                          FAILING_CAPABILITIES.format(failures=failures))
    svc = asking_service(expect=CAN_ASK if asked else GAVE_UP)
    # Time for one more try, had the service kept trying.
    time.sleep(1.5)
    assert len(server.calls("GetCapabilities")) == 4
    if asked:
        waiting = page()
        ask(waiting, "1")
        server.wait_questions(1)
    else:
        assert len(log_lines(svc, GAVE_UP)) == 1, svc.stderr()
        assert "org.freedesktop.DBus.Error.Failed: not ready" in log_lines(svc, GAVE_UP)[0]
        assert handshake_status(SITE) == 403
        assert server.questions() == []


def test_asks_within_the_units_sandbox(asking_service, notifier, tmp_path):
    """The shipped unit's address families and system calls leave the bus
    usable, and the answer can be written."""
    assert SANDBOX.exists(), f"{SANDBOX} was not built"
    server = notifier()
    limit = unit_descriptor_limit()
    svc = asking_service(argv=[str(SANDBOX), unit_address_families(), unit_syscalls(),
                               str(VL40D)], executable=SANDBOX,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                               (limit, limit)))
    waiting = page()
    ask(waiting, "1")
    server.wait_questions(1)
    server.answer(1, "allow")
    assert reply_ids(waiting, 1) == ["1"]
    assert user_list(tmp_path).read_text().splitlines() == [f"allow {SITE}"]
    assert "Operation not permitted" not in svc.stderr(), svc.stderr()


def test_without_a_session_bus_a_site_is_refused_and_told_how(vl40d, tmp_path):
    svc = vl40d(vtoken="", env={"XDG_CONFIG_HOME": str(tmp_path / "config")})
    assert handshake_status(SITE) == 403
    assert handshake_status(SITE) == 403
    assert log_lines(svc, "the desktop cannot ask about new sites: no session bus")
    lines = log_lines(svc, f"refused a page from origin {SITE}")
    assert len(lines) == 1 and f"vl40-token allow {SITE}" in lines[0], svc.stderr()


def test_a_server_the_bus_starts_on_demand_is_asked(vl40d, tmp_path):
    """Many desktops start their notification server only when it is first
    called: the question must start it, not take its absence for a no."""
    services = tmp_path / "services"
    services.mkdir()
    # The bus's Exec= line takes no quoted JSON: a script holds the command.
    server = services / "notifier"
    server.write_text("#!/bin/sh\nexec /usr/bin/python3 -m dbusmock --template notification_daemon"
                      f" -p '{json.dumps({'capabilities': 'actions body'})}'\n")
    server.chmod(0o755)
    (services / f"{NAME}.service").write_text(
        f"[D-BUS Service]\nName={NAME}\nExec={server}\n")
    with private_bus(tmp_path / "bus", services) as address:
        conn = dbus.bus.BusConnection(address)
        try:
            svc = vl40d(vtoken="", env={"DBUS_SESSION_BUS_ADDRESS": address,
                                        "XDG_CONFIG_HOME": str(tmp_path / "config")})
            waiting = page()
            ask(waiting, "1")
            deadline = time.monotonic() + ASK_BOUND_S
            while not conn.name_has_owner(NAME):
                assert time.monotonic() < deadline, svc.stderr()
                time.sleep(0.05)
            mock = dbus.Interface(conn.get_object(NAME, PATH), "org.freedesktop.DBus.Mock")
            while not [c for c in mock.GetCalls() if c[1] == "Notify"]:
                assert time.monotonic() < deadline, svc.stderr()
                time.sleep(0.05)
            mock.EmitSignal(IFACE, "ActionInvoked", "us", [dbus.UInt32(1), "allow"])
            assert reply_ids(waiting, 1) == ["1"]
        finally:
            # The bus started the server for this test: it ends with the test.
            if conn.name_has_owner(NAME):
                pid = conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                         "s", (NAME,))
                os.kill(int(pid), signal.SIGTERM)
            conn.close()
