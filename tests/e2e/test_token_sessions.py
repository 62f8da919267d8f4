"""One token session per site: pages of two allowed sites, and a program
without an Origin, on real connections to the unchanged vl40d over the
virtual token.

A session belongs to the site whose page opened the token. Pages of that
site share it, verified PINs included; a page of another site that opens
the token first ends it (the token is logged off), and from then on the
earlier site's handle reaches no token until one of its pages opens again.
Once none of a site's pages has been open for VL40D_IDLE_LOGOFF seconds,
its sessions end too.
"""
import hashlib
import hmac
import time

import pytest

from test_sites import log_lines

SITE_A = "https://a-site.example"
SITE_B = "https://b-site.example"
NO_ORIGIN = None  # a local program: no Origin header at all
PID = "0123ABCD"
SERIAL = "5654303030303031"
FIND, OPEN = [PID], [PID, 1]
USER, SO = [0, "1111111111111111"], [1, "2222222222222222"]
KEY, MESSAGE = "key", "abc"
SET_KEY, SIGN = [1, KEY], [1, len(MESSAGE), MESSAGE]
WRITE = [0, 5, "hello"]
NONE = "{}"
# The key field is zero-padded, as HMAC pads its key: the same digest.
DIGEST = hmac.new(KEY.encode(), MESSAGE.encode(), hashlib.md5).hexdigest().upper()

A, A2, B = "page of the first site", "second page of the first site", "page of the second site"


def ok(text="0"):
    return True, text


def code(n):
    return False, str(n)


# The first site finds, opens, verifies both PINs and stores a key: what a
# page of another site must never get the use of.
SIGNED = [
    (A, "VL40_FindToken", FIND, ok("1")),
    (A, "VL40_OpenToken", OPEN, ok()),
    (A, "VL40_Verify", SO, ok()),
    (A, "VL40_SetKey", SET_KEY, ok()),
    (A, "VL40_Verify", USER, ok()),
]

OPEN_WITHOUT_A_PIN = SIGNED + [
    # Access denied: the open logged the token off before it was the second site's.
    (B, "VL40_OpenToken", OPEN, ok()),
    (B, "VL40_Write", WRITE, code(1)),
    (B, "VL40_HMAC_MD5", SIGN, code(1)),
    (A, "VL40_Write", WRITE, code(2)),
]

CLOSE_ACROSS_SITES = [
    (A, "VL40_FindToken", FIND, ok("1")),
    (A, "VL40_OpenToken", OPEN, ok()),
    (B, "VL40_CloseToken", NONE, code(2)),
    (A, "VL40_GetSN", NONE, ok(SERIAL)),
    (B, "VL40_OpenToken", OPEN, ok()),
    (A, "VL40_CloseToken", NONE, code(2)),
    (B, "VL40_GetSN", NONE, ok(SERIAL)),
    (B, "VL40_CloseToken", NONE, ok()),
    (B, "VL40_GetSN", NONE, code(2)),
]

ROWS = [
    ("open without a find or a PIN", SITE_A, SITE_B, OPEN_WITHOUT_A_PIN),
    ("a program opens without a PIN", SITE_A, NO_ORIGIN, OPEN_WITHOUT_A_PIN),
    ("write after the other's verify", SITE_A, SITE_B, [
        (A, "VL40_FindToken", FIND, ok("1")),
        (B, "VL40_OpenToken", OPEN, ok()),
        (A, "VL40_OpenToken", OPEN, ok()),
        (A, "VL40_Verify", USER, ok()),
        (B, "VL40_Write", WRITE, code(2)),
        (A, "VL40_Write", WRITE, ok()),
    ]),
    ("old handle after the other's open", SITE_A, SITE_B, SIGNED + [
        (B, "VL40_OpenToken", OPEN, ok()),
        (A, "VL40_Write", WRITE, code(2)),
        (A, "VL40_HMAC_MD5", SIGN, code(2)),
        (A, "VL40_GetSN", NONE, code(2)),
        (B, "VL40_GetSN", NONE, ok(SERIAL)),
    ]),
    ("old handle after the other's find, open and verify", SITE_A, SITE_B, SIGNED + [
        (B, "VL40_FindToken", FIND, ok("1")),
        (B, "VL40_OpenToken", OPEN, ok()),
        (B, "VL40_Verify", USER, ok()),
        (A, "VL40_Write", WRITE, code(2)),
        (A, "VL40_HMAC_MD5", SIGN, code(2)),
        (B, "VL40_HMAC_MD5", SIGN, ok(DIGEST)),
    ]),
    ("another site's open with another PID ends nothing", SITE_A, SITE_B, SIGNED + [
        (B, "VL40_OpenToken", ["0BADBEEF", 1], code(3)),
        (A, "VL40_Write", WRITE, ok()),
        (A, "VL40_HMAC_MD5", SIGN, ok(DIGEST)),
    ]),
    ("close across sites", SITE_A, SITE_B, CLOSE_ACROSS_SITES),
    ("close across a site and a program", NO_ORIGIN, SITE_B, CLOSE_ACROSS_SITES),
    ("pages of one site share the session", SITE_A, SITE_B, SIGNED + [
        (A2, "VL40_OpenToken", OPEN, ok()),
        (A2, "VL40_HMAC_MD5", SIGN, ok(DIGEST)),
        (A, "VL40_Write", WRITE, ok()),
        (A2, "VL40_CloseToken", NONE, ok()),
        (A, "VL40_GetSN", NONE, code(2)),
    ]),
]


@pytest.mark.parametrize("first, second, steps", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_a_token_session_belongs_to_the_site_that_opened_it(vl40d, client_factory, first, second,
                                                            steps):
    vl40d(vtoken="", env={"VL40D_ALLOWED_ORIGINS": f"{SITE_A},{SITE_B}"})
    pages = {A: client_factory(origin=first), A2: client_factory(origin=first),
             B: client_factory(origin=second)}
    for i, (page, method, param, want) in enumerate(steps):
        r = pages[page].call(method, param)
        assert (r["Result"], r["Response"]) == want, f"step {i}: {page}: {method} {param}"


IDLE_S = 2  # VL40D_IDLE_LOGOFF


def test_a_session_ends_once_none_of_its_sites_pages_has_been_open_for_a_while(vl40d,
                                                                               client_factory):
    svc = vl40d(vtoken="", env={"VL40D_ALLOWED_ORIGINS": SITE_A,
                                "VL40D_IDLE_LOGOFF": str(IDLE_S)})
    page = client_factory(origin=SITE_A)
    for method, param in (("VL40_FindToken", FIND), ("VL40_OpenToken", OPEN),
                          ("VL40_Verify", USER)):
        r = page.call(method, param)
        assert r["Result"], (method, r)
    page.close()

    # A page of the site within the time (a reload) goes on without a PIN.
    reloaded = client_factory(origin=SITE_A)
    assert [(r["Result"], r["Response"]) for r in
            (reloaded.call("VL40_OpenToken", OPEN), reloaded.call("VL40_Write", WRITE))] == [ok(),
                                                                                           ok()]
    reloaded.close()

    line = (f"logged the token off for {SITE_A}: none of its pages has been open for "
            f"{IDLE_S} s")
    deadline = time.monotonic() + IDLE_S + 10
    while not log_lines(svc, line):
        assert time.monotonic() < deadline, svc.stderr()
        time.sleep(0.05)
    later = client_factory(origin=SITE_A)
    assert (later.call("VL40_OpenToken", OPEN)["Result"]) is True
    r = later.call("VL40_Write", WRITE)
    assert (r["Result"], r["Response"]) == code(1), "access denied: the PIN must be verified again"
    assert len(log_lines(svc, "logged the token off")) == 1, svc.stderr()
