"""Upgrading a booted machine from 0.11.0, whose users' vl40d bound the port.

Under 0.11.0 the first user's vl40d (alice's) held 127.0.0.1:1237 and the
second's (bob's) ended with status 3. After the upgrade the router's socket
holds the port and every user manager runs a vl40d registered with it.
"""
import re
import time

import pytest

from conftest import ADDRESSES, GREETER, NEW_DEB, NEW_VTOKEN_DEB, OLD_DEB, SERIALS, fault_lines


def before_the_router(m):
    """0.11.0 installed, alice's vl40d on the port, bob's ended with status 3."""
    m.add_users()
    m.run("dpkg", "-i", OLD_DEB)
    # As their logins would: alice first.
    m.user_systemctl("alice", "start", "vl40d.service", check=True)
    m.wait_for("alice's page under 0.11.0",
               lambda: m.page("alice").get("sn") == SERIALS["alice"])
    m.user_systemctl("bob", "start", "vl40d.service")
    m.wait_for("bob's vl40d ending", lambda: m.vl40d_state("bob")["ActiveState"] == "failed")
    state = m.vl40d_state("bob")
    assert state["ExecMainStatus"] == "3", state
    # alice's vl40d refuses another account's page.
    assert m.page("bob")["status"] == 403


@pytest.fixture(scope="module")
def upgraded(machine_factory):
    m = machine_factory("upgrade")
    before_the_router(m)
    m.upgrade = m.apt("install", NEW_DEB, NEW_VTOKEN_DEB)
    return m


def test_the_upgrade_says_nothing_like_a_fault(upgraded):
    r = upgraded.upgrade
    assert r.returncode == 0, r.output
    assert fault_lines(r.output) == [], r.output


def test_every_user_manager_runs_vl40d_after_the_upgrade(upgraded):
    """bob's, which had ended with status 3, too; never the greeter's."""
    m = upgraded
    for user in SERIALS:
        try:
            m.wait_for(f"{user}'s vl40d", lambda: m.vl40d_state(user)["ActiveState"] == "active")
        except AssertionError as e:
            raise AssertionError(f"{e}: {m.vl40d_state(user)}") from None
    greeter = m.vl40d_state(GREETER)
    assert (greeter["ActiveState"], greeter["ConditionResult"]) == ("inactive", "no"), greeter


@pytest.mark.parametrize("address", ADDRESSES)
@pytest.mark.parametrize("user", SERIALS)
def test_each_page_is_served_by_its_own_accounts_vl40d(upgraded, user, address):
    upgraded.served(user, address)
    assert not upgraded.vl40d_listens(), upgraded.listeners()


@pytest.mark.parametrize("address", ADDRESSES)
def test_a_page_of_an_account_without_vl40d_gets_503(upgraded, address):
    page = upgraded.page("carol", address)
    assert page["status"] == 503, page
    assert page["body"] == "vl40d is not running for this account."
    # The router may hold it a while for a vl40d that is registering.
    assert page.get("took", 0) <= 3


def test_news_tells_a_developer_where_the_stand_in_token_went(upgraded):
    """A user service run over the stand-in token without its package: the
    loader's words in the journal are the ones NEWS quotes."""
    m = upgraded
    m.apt("remove", "vl40d-virtual-token")
    mark = m.journal_mark()
    m.user_systemctl("alice", "restart", "vl40d.service", check=True)
    said = m.wait_for("the loader's complaint", lambda: re.search(
        r"ld\.so: object '/usr/lib/vl40d/libvl40vtoken\.so' from LD_PRELOAD cannot be preloaded",
        m.journal(mark, f"_UID={m.uids['alice']}")))
    news = m.run("sh", "-c", "zcat /usr/share/doc/vl40d/NEWS.Debian.gz", check=False)
    assert news.returncode == 0, news.stderr
    text = " ".join(news.stdout.split())
    assert said[0] in text, text
    assert "sudo apt install vl40d-virtual-token" in text
    assert "systemctl --user restart vl40d" in text


@pytest.fixture(scope="module")
def upgraded_with_a_start_meanwhile(machine_factory):
    """The same upgrade while bob's vl40d is asked to start every 200 ms, as a
    login or a restart may ask at any moment: one such start falls between
    the stop of alice's copy and the router's socket."""
    m = machine_factory("upgrade-meanwhile")
    before_the_router(m)
    stop = "/run/booted-stop-starting"
    starting = m.popen("sh", "-c", f"while [ ! -e {stop} ]; do systemctl --user reset-failed "
                       "vl40d; systemctl --user --no-block start vl40d; sleep 0.2; done",
                       user="bob")
    try:
        m.upgrade = m.apt("install", NEW_DEB, NEW_VTOKEN_DEB)
        time.sleep(1)
    finally:
        m.run("touch", stop)
        starting.communicate(timeout=30)
    return m


def test_a_start_during_the_upgrade_leaves_the_port_to_the_router(
        upgraded_with_a_start_meanwhile):
    m = upgraded_with_a_start_meanwhile
    assert m.upgrade.returncode == 0, m.upgrade.output
    assert m.socket_state() == "active", m.diagnosis()
    assert not m.vl40d_listens(), m.listeners()
    for user in SERIALS:
        for address in ADDRESSES:
            m.served(user, address)

