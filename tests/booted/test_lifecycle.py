"""The packages on a booted machine, from a fresh install to a purge.

alice and bob have user managers (lingering) when the packages come, each
with vl40d over a stand-in token of their own; carol has no vl40d; the
greeter is a system account with a user manager. The tests run in order on
one machine; each one that needs it starts from the settled state (the
router's socket listening, alice's and bob's pages served).
"""
import collections
import time

import pytest

from conftest import (ADDRESSES, AUTOPKGTESTS, GREETER, NEW_DEB, NEW_VTOKEN_DEB, PAGE, SERIALS,
                      SOCKET_FILE, fault_lines)

ROUTER_RESTARTS = {
    "stop, then start": "systemctl stop vl40d-router.service; systemctl start vl40d-router.service",
    "try-restart": "systemctl try-restart vl40d-router.service",
}


@pytest.fixture(scope="module")
def machine(machine_factory):
    m = machine_factory("lifecycle")
    m.add_users()
    m.install = m.apt("install", NEW_DEB, NEW_VTOKEN_DEB)
    return m


@pytest.fixture
def settled(machine):
    machine.settle()
    return machine


def unserved(pages):
    """The pages no vl40d answered, and what they got instead, counted."""
    bad = [p for p in pages if p.get("status") != 101]
    counts = collections.Counter(str(p.get("status")) for p in bad)
    return bad, f"{len(bad)} of {len(pages)} pages not served ({dict(counts)}): {bad[:5]}"


def test_the_install_says_nothing_like_a_fault(machine):
    r = machine.install
    assert r.returncode == 0, r.output
    assert fault_lines(r.output) == [], r.output


def test_every_user_manager_runs_vl40d_after_the_install(machine):
    """Without a new login; never for the greeter's system account."""
    m = machine
    for user in SERIALS:
        try:
            m.wait_for(f"{user}'s vl40d", lambda: m.vl40d_state(user)["ActiveState"] == "active")
        except AssertionError as e:
            raise AssertionError(f"{e}: {m.vl40d_state(user)}") from None
    greeter = m.vl40d_state(GREETER)
    assert (greeter["ActiveState"], greeter["ConditionResult"]) == ("inactive", "no"), greeter


@pytest.mark.parametrize("address", ADDRESSES)
@pytest.mark.parametrize("user", SERIALS)
def test_each_page_is_served_by_its_own_accounts_vl40d(machine, user, address):
    machine.served(user, address)
    assert not machine.vl40d_listens(), machine.listeners()


@pytest.mark.parametrize("address", ADDRESSES)
def test_a_page_of_an_account_without_vl40d_gets_503(machine, address):
    page = machine.page("carol", address)
    assert page["status"] == 503, page
    assert page["body"] == "vl40d is not running for this account."
    # The router may hold it a while for a vl40d that is registering.
    assert page["took"] <= 3, page


def test_router_units_autopkgtest(settled):
    """debian/tests/router-units, which needs a booted machine."""
    r = settled.run("sh", f"{AUTOPKGTESTS}/router-units", check=False)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("how", ROUTER_RESTARTS)
def test_no_503_for_a_running_user_across_a_router_restart(settled, how):
    m = settled
    with m.pages_meanwhile("alice") as pages:
        m.sh(ROUTER_RESTARTS[how])
    assert len(pages) >= 30, pages
    bad, said = unserved(pages)
    assert not bad, said
    # And by alice's own vl40d.
    m.served("alice")


def test_a_reinstall_says_nothing_like_a_fault(settled):
    r = settled.apt("install", "--reinstall", NEW_DEB)
    assert r.returncode == 0, r.output
    assert fault_lines(r.output) == [], r.output


def test_no_503_for_a_running_user_across_a_reinstall(settled):
    """The reinstall restarts the router and alice's own vl40d."""
    m = settled
    with m.pages_meanwhile("alice", after=5) as pages:
        r = m.apt("install", "--reinstall", NEW_DEB)
    assert r.returncode == 0, r.output
    assert len(pages) >= 30, pages
    bad, said = unserved(pages)
    assert not bad, said
    m.served("alice")


def test_stopping_the_socket_removes_its_file(settled):
    m = settled
    m.run("systemctl", "stop", "vl40d-router.socket")
    assert m.run("test", "-e", SOCKET_FILE, check=False).returncode == 1, m.diagnosis()
    # Nothing holds the port now.
    assert m.listeners() == ""
    m.run("systemctl", "start", "vl40d-router.socket")
    for user in SERIALS:
        m.served(user)


def test_a_vl40d_restarted_while_the_socket_is_stopped_leaves_the_port(settled):
    m = settled
    m.run("systemctl", "stop", "vl40d-router.socket")
    m.user_systemctl("alice", "restart", "vl40d.service", check=True)
    time.sleep(3)
    took_it = m.listeners()
    started = m.run("systemctl", "start", "vl40d-router.socket", check=False)
    assert "vl40d" not in took_it, took_it
    assert started.returncode == 0, m.diagnosis()
    m.served("alice")


def test_a_stale_socket_file_takes_nobody_to_the_port(settled):
    """A socket file nobody answers on, as a router that was killed leaves
    it: a vl40d that restarts meanwhile waits for the router."""
    m = settled
    m.run("systemctl", "stop", "vl40d-router.socket")
    m.run("python3", "-c", "import socket; s = socket.socket(socket.AF_UNIX, "
          f"socket.SOCK_SEQPACKET); s.bind('{SOCKET_FILE}')")
    assert m.run("test", "-S", SOCKET_FILE, check=False).returncode == 0
    m.user_systemctl("alice", "restart", "vl40d.service", check=True)
    time.sleep(3)
    took_it = m.listeners()
    started = m.run("systemctl", "start", "vl40d-router.socket", check=False)
    assert "vl40d" not in took_it, took_it
    assert started.returncode == 0, m.diagnosis()
    m.served("alice")


def test_a_flood_of_the_registration_socket_keeps_no_vl40d_out(settled):
    """Another account connects and closes in a loop while alice's vl40d
    starts, three times over (one start in four got through it before):
    it registers all the same."""
    m = settled
    stop = "/run/booted-stop-flood"
    flood = m.popen("python3", PAGE, "flood", SOCKET_FILE, stop, "120", user="carol")
    states = []
    try:
        time.sleep(1)
        for _ in range(3):
            m.user_systemctl("alice", "restart", "vl40d.service", check=True)
            time.sleep(3)
            states.append(m.vl40d_state("alice"))
    finally:
        m.run("touch", stop)
        out, _ = flood.communicate(timeout=60)
        m.run("rm", "-f", stop)
    assert '"connections"' in out, out
    assert [s["ActiveState"] for s in states] == ["active"] * 3, (states, m.diagnosis())
    m.served("alice")


def test_removal_stops_the_router_and_every_vl40d(settled):
    m = settled
    r = m.apt("remove", "vl40d")
    assert r.returncode == 0, r.output
    assert m.socket_state() == "inactive"
    assert m.run("test", "-e", SOCKET_FILE, check=False).returncode == 1, m.diagnosis()
    assert m.listeners() == ""
    for user in SERIALS:
        assert m.vl40d_state(user)["ActiveState"] == "inactive"


def test_purge_forgets_every_unit(machine):
    m = machine
    r = m.apt("purge", "vl40d")
    assert r.returncode == 0, r.output
    # The units' links and the records of what was enabled.
    left = m.sh("find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled "
                "/var/lib/systemd/deb-systemd-user-helper-enabled -name '*vl40d*' "
                "2>/dev/null || true").stdout
    assert left == "", left


def test_an_install_after_the_purge_serves_every_user_at_once(machine):
    m = machine
    r = m.apt("install", NEW_DEB)
    assert r.returncode == 0, r.output
    assert fault_lines(r.output) == [], r.output
    for user in SERIALS:
        m.served(user)
