"""The site lists: which web pages the running service admits.

Each test gives the service a user list of its own (XDG_CONFIG_HOME in the
test's folder) and edits it while the service runs, as vl40-token or a text
editor would: a new file renamed over the old one.
"""
import json
import os
import pathlib
import socket
import subprocess
import time

import pytest
import websockets

from conftest import BUILD, Client

from test_host import handshake_status

SITE = "https://site.example"
OTHER = "https://other.example"
# A deny reaches open pages within a second; the slack is for sanitizer builds.
CLOSE_BOUND_S = 5


def write_list(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    new = path.with_name(path.name + ".new")
    new.write_text(text)
    os.replace(new, path)


def user_env(tmp_path):
    return {"XDG_CONFIG_HOME": str(tmp_path / "config")}


def user_list(tmp_path):
    return tmp_path / "config" / "vl40d" / "sites"


def answers(client):
    """The connection is open and served: a request gets its reply."""
    reply = json.loads(client.request(json.dumps({"MsgId": "a", "Method": "VL40_Nothing"})))
    return reply.get("MsgId") == "a"


def closed_with(client, timeout=CLOSE_BOUND_S):
    """The close code the service sent, or None while it stays open."""
    try:
        client.recv(timeout)
    except websockets.exceptions.ConnectionClosed as e:
        return e.rcvd.code if e.rcvd else None
    except Exception:  # noqa: BLE001 - a timeout: still open
        return None
    return None


def log_lines(svc, text):
    return [line for line in svc.stderr().splitlines() if text in line]


def test_list_edited_while_running_takes_effect(vl40d, tmp_path):
    sites = user_list(tmp_path)
    svc = vl40d(env=user_env(tmp_path))

    assert handshake_status(SITE) == 403
    time.sleep(0.2)
    assert log_lines(svc, f"vl40-token allow {SITE}")

    write_list(sites, f"# mine\nallow {SITE}\nallow {OTHER}\n")
    assert handshake_status(SITE) == 101
    # Compared as browsers serialise it: the default port is no other origin.
    assert handshake_status("https://site.example:8443") == 403

    page = Client(origin=SITE)
    other = Client(origin=OTHER)
    local = Client()
    assert answers(page) and answers(other) and answers(local)

    # No handshake follows the edit: the service notices it by itself.
    write_list(sites, f"# mine\ndeny {SITE}\nallow {OTHER}\n")
    start = time.monotonic()
    assert closed_with(page) == 1008
    assert time.monotonic() - start < CLOSE_BOUND_S
    assert answers(other) and answers(local)
    assert handshake_status(SITE) == 403
    time.sleep(0.2)
    assert log_lines(svc, f"closing a page from origin {SITE}: the site was denied")
    # The origin's refusal was told a moment ago: not again within the minute.
    assert len(log_lines(svc, f"refused a page from origin {SITE}: ")) == 1

    # Forgetting the deny does not reopen anything, and admits no one.
    write_list(sites, f"allow {OTHER}\n")
    assert handshake_status(SITE) == 403
    other.close()
    local.close()


def test_refusals_are_logged_once_per_origin(vl40d, tmp_path):
    svc = vl40d(env=user_env(tmp_path))
    for _ in range(3):
        assert handshake_status(SITE) == 403
        assert handshake_status(OTHER) == 403
    time.sleep(0.2)
    assert len(log_lines(svc, f"refused a page from origin {SITE}: ")) == 1
    assert len(log_lines(svc, f"refused a page from origin {OTHER}: ")) == 1


def test_malformed_lines_are_skipped_and_named(vl40d, tmp_path):
    sites = user_list(tmp_path)
    write_list(sites, f"allow {SITE}/path\npermit {OTHER}\nallow {OTHER}\n\u00e9\xff\n")
    svc = vl40d(env=user_env(tmp_path))
    assert handshake_status(OTHER) == 101
    assert handshake_status(SITE) == 403
    time.sleep(0.2)
    for line in (1, 2, 4):
        assert len(log_lines(svc, f"{sites}:{line}: skipped")) == 1
    assert not log_lines(svc, f"{sites}:3:")
    assert svc.alive()


def test_setting_allows_and_lists_deny(vl40d, tmp_path):
    sites = user_list(tmp_path)
    write_list(sites, f"deny {SITE}\n")
    svc = vl40d(env={**user_env(tmp_path), "VL40D_ALLOWED_ORIGINS": "*"})
    assert handshake_status(OTHER) == 101
    assert handshake_status(SITE) == 403
    time.sleep(0.2)
    assert log_lines(svc, f"{SITE}: denied in {sites}; to admit it: vl40-token allow {SITE}")


def tool(tmp_path, *args):
    return subprocess.run([str(BUILD / "vl40-token"), *args], capture_output=True, text=True,
                          timeout=30, env={**user_env(tmp_path), "PATH": os.environ["PATH"]})


def test_vl40_token_changes_the_running_service(vl40d, tmp_path):
    vl40d(env=user_env(tmp_path))
    assert handshake_status(SITE) == 403
    r = tool(tmp_path, "allow", "https://SITE.example:443")
    assert r.returncode == 0, r.stderr
    assert handshake_status(SITE) == 101
    page = Client(origin=SITE)
    assert answers(page)
    r = tool(tmp_path, "deny", SITE)
    assert r.returncode == 0, r.stderr
    assert closed_with(page) == 1008
    r = tool(tmp_path, "forget", SITE)
    assert r.returncode == 0, r.stderr
    assert handshake_status(SITE) == 403


def test_a_deny_in_another_spelling_refuses_the_page_as_browsers_send_it(vl40d, tmp_path):
    # A loopback page this account serves is admitted until the list denies
    # it; the denies are typed as a person may write the address, and the
    # pages send it as browsers write it.
    with socket.socket() as v4_listener, socket.socket(socket.AF_INET6) as v6_listener:
        v4_listener.bind(("127.0.0.1", 0))
        port = v4_listener.getsockname()[1]
        v6_listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        v6_listener.bind(("::1", port))
        v4_listener.listen()
        v6_listener.listen()
        v4, v6 = f"http://127.0.0.1:{port}", f"http://[::1]:{port}"
        sites = user_list(tmp_path)
        svc = vl40d(env=user_env(tmp_path))
        v4_page, v6_page = Client(origin=v4), Client(origin=v6)
        assert answers(v4_page) and answers(v6_page)

        write_list(sites, f"deny http://0x7f.1:{port}\n")
        assert closed_with(v4_page) == 1008
        assert handshake_status(v4) == 403
        # A header in another spelling is judged as the same origin.
        assert handshake_status(f"http://0177.0.0.1.:{port}") == 403
        assert answers(v6_page)

        r = tool(tmp_path, "deny", f"http://[0:0::1]:{port}")
        assert r.returncode == 0, r.stderr
        assert closed_with(v6_page) == 1008
        assert handshake_status(v6) == 403
        assert sites.read_text() == f"deny http://0x7f.1:{port}\ndeny {v6}\n"
        time.sleep(0.2)
        assert log_lines(svc, f"refused a page from origin {v6}: denied in {sites}")


def compiled_in_admin_list():
    out = subprocess.run([str(BUILD / "vl40-token"), "--json", "sites"], capture_output=True,
                         text=True, timeout=30, env={"HOME": "/nonexistent"})
    return pathlib.Path(json.loads(out.stdout)["administrator_list"])


def test_administrators_deny_beats_users_allow(vl40d, tmp_path):
    # The compiled-in folder is covered, in a mount namespace of the
    # service's own, by one the test writes.
    admin = compiled_in_admin_list()
    covered = admin.parent.parent
    if not covered.is_dir():
        pytest.skip(f"{covered} does not exist to mount over")
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace for this account")
    etc = tmp_path / "etc"
    admin_here = etc / admin.parent.name / admin.name
    write_list(admin_here, f"deny {SITE}\n")
    write_list(user_list(tmp_path), f"allow {SITE}\nallow {OTHER}\n")
    script = 'mount --bind "$1" "$2" && exec "$3"'
    svc = vl40d(env=user_env(tmp_path), executable="/usr/bin/unshare",
                argv=["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                      str(etc), str(covered), str(pathlib.Path(os.environ.get(
                          "VL40D_BIN", BUILD / "vl40d")))])
    assert handshake_status(SITE) == 403
    assert handshake_status(OTHER) == 101
    time.sleep(0.2)
    assert log_lines(svc, f"{SITE}: denied by the administrator in {admin}")

    # The administrator's list is live too: a deny closes the open page.
    page = Client(origin=OTHER)
    write_list(admin_here, f"deny {SITE}\ndeny {OTHER}\n")
    assert closed_with(page) == 1008


def test_a_list_another_account_could_write_admits_nothing(vl40d, tmp_path):
    """A line planted in a list writable by every account (or at the end of a
    link to another account's file) must not admit its site; the list's
    denies still count, and the log says why once."""
    sites = user_list(tmp_path)
    write_list(sites, f"allow {SITE}\ndeny {OTHER}\n")
    sites.chmod(0o666)
    svc = vl40d(env=user_env(tmp_path))
    assert handshake_status(SITE) == 403
    assert handshake_status(OTHER) == 403
    assert handshake_status(SITE) == 403
    lines = log_lines(svc, f"ignoring the allows of {sites}")
    assert len(lines) == 1 and "writable by every account (mode 0666)" in lines[0], svc.stderr()
    # Made the account's own again: its allows count, and the log says so.
    sites.chmod(0o600)
    assert handshake_status(SITE) == 101
    assert log_lines(svc, f"taking the allows of {sites} again")
