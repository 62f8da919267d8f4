"""A web page driving a token end to end: the unchanged vl40d over the virtual token.

The tests that drive the token run on both fronts of the virtual token (the
`token_front` fixture): the virtual bus preloaded in place of libusb, and the
real libusb 0.1 driving the same firmware model as an emulated USB device.
Checks the service makes before any transfer run on the virtual bus only.
"""
import hashlib
import hmac
import json
import re
import time

import pytest

PID = "0123ABCD"
SERIAL = "5654303030303031"
USER_PIN = "1111111111111111"
SO_PIN = "2222222222222222"
# Exchanges one find (session key, PID) and one open (PID) make with one token.
EXCHANGES_TO_OPEN = 3
HEX = re.compile(r"^[0-9A-F]*$")


def ok(text):
    return {"Result": True, "Response": text}


def fail(text):
    return {"Result": False, "Response": text}


def reply(c, method, param="{}"):
    r = c.call(method, param)
    return {"Result": r["Result"], "Response": r["Response"]}


def opened(c, pid=PID, position=1):
    assert reply(c, "VL40_FindToken", [pid]) == ok("1")
    assert reply(c, "VL40_OpenToken", [pid, position]) == ok("0")
    return c


@pytest.fixture
def token(token_front, client_factory):
    """One default token behind a fresh service, on each front; returns a client factory."""
    token_front("")
    return client_factory


@pytest.fixture
def page(token):
    return opened(token())


@pytest.fixture
def vbus_token(vl40d, client_factory):
    """As token, on the virtual bus only: for what the service refuses before any transfer."""
    vl40d(vtoken="")
    return client_factory


@pytest.fixture
def vbus_page(vbus_token):
    return opened(vbus_token())


def test_the_readme_example_byte_for_byte(token):
    c = token()
    assert c.request('{"MsgId":"7","Method":"VL40_FindToken","Param":"[\\"0123ABCD\\"]"}') == \
        '{"MsgId":"7","Result":true,"Response":"1"}'


def test_no_token_at_all_answers_3(vl40d, client_factory):
    # The real libusb on a machine without USB buses.
    vl40d()
    assert reply(client_factory(), "VL40_FindToken", [PID]) == fail("3")


def test_find_counts_only_tokens_with_the_pid(token_front, client_factory):
    token_front("pid=0123ABCD;pid=99999999;pid=0123ABCD")
    c = client_factory()
    assert reply(c, "VL40_FindToken", ["0123abcd"]) == ok("2")
    assert reply(c, "VL40_FindToken", ["99999999"]) == ok("1")
    assert reply(c, "VL40_FindToken", ["00000000"]) == ok("0")
    # Positions refer to the most recent find.
    assert reply(c, "VL40_FindToken", [PID]) == ok("2")
    assert reply(c, "VL40_OpenToken", [PID, 2]) == ok("0")
    assert reply(c, "VL40_GetSN") == ok("5654303030303033")


@pytest.mark.parametrize("method, param, expected", [
    ("VL40_FindToken", ["0123ABC"], fail("3")),
    ("VL40_FindToken", ["0123ABCG"], fail("3")),
    ("VL40_FindToken", "{}", fail("3")),
    ("VL40_OpenToken", [PID, 0], fail("3")),
    ("VL40_OpenToken", [PID, 2], fail("5")),
    ("VL40_OpenToken", ["0123ABCE", 1], fail("3")),
    ("VL40_OpenToken", [PID], fail("3")),
    ("VL40_GetSN", "{}", fail("2")),
    ("VL40_GenRandom", "{}", fail("2")),
    ("VL40_CloseToken", "{}", fail("2")),
    ("VL40_Verify", [0, USER_PIN], fail("2")),
    ("VL40_Read", [0, 5], fail("2")),
])
def test_before_a_token_is_open(vbus_token, method, param, expected):
    c = vbus_token()
    assert reply(c, "VL40_FindToken", [PID]) == ok("1")
    assert reply(c, method, param) == expected


def test_serial_number_and_random_bytes(page):
    assert reply(page, "VL40_GetSN") == ok(SERIAL)
    draws = [reply(page, "VL40_GenRandom") for _ in range(2)]
    for d in draws:
        assert d["Result"] and len(d["Response"]) == 32 and HEX.match(d["Response"])
    assert draws[0] != draws[1]
    # A no-parameter method given an array runs nothing: a refused form.
    assert reply(page, "VL40_GetSN", []) == fail("3")


def test_pin_checks_and_a_pin_that_locks(token_front, client_factory):
    token_front("tries=3")
    c = opened(client_factory())
    assert reply(c, "VL40_Verify", [2, USER_PIN]) == fail("3")
    assert reply(c, "VL40_Verify", [0, "111111111111111"]) == fail("3")
    assert reply(c, "VL40_Verify", [0, "111111111111111X"]) == fail("3")
    # Only the first 16 digits are read by verify ...
    assert reply(c, "VL40_Verify", [0, USER_PIN + "Z"]) == ok("0")
    # ... while a change demands exactly 16.
    assert reply(c, "VL40_ChangeUserPIN", [USER_PIN + "0", "3333333333333333"]) == fail("3")
    assert reply(c, "VL40_ChangeUserPIN", [USER_PIN, "333333333333333"]) == fail("3")
    # Wrong PINs count down (240 + tries left), then the PIN locks for good.
    assert reply(c, "VL40_Verify", [1, "0000000000000000"]) == fail("242")
    assert reply(c, "VL40_Verify", [1, "0000000000000000"]) == fail("241")
    assert reply(c, "VL40_Verify", [1, "0000000000000000"]) == fail("4")
    assert reply(c, "VL40_Verify", [1, SO_PIN]) == fail("4")
    # The user PIN has its own counter.
    assert reply(c, "VL40_Verify", [0, USER_PIN]) == ok("0")


def test_change_user_pin(page):
    new = "0123456789abcdef"
    assert reply(page, "VL40_ChangeUserPIN", ["9999999999999999", new])["Result"] is False
    assert reply(page, "VL40_ChangeUserPIN", [USER_PIN, new]) == ok("0")
    assert reply(page, "VL40_Verify", [0, USER_PIN])["Result"] is False
    assert reply(page, "VL40_Verify", [0, new.upper()]) == ok("0")


def test_hmac_md5_inside_the_token(page):
    key, message = "a key of the page", "the quick brown fox"
    assert reply(page, "VL40_SetKey", [1, key]) == fail("1")  # needs the SO PIN
    assert reply(page, "VL40_Verify", [1, SO_PIN]) == ok("0")
    assert reply(page, "VL40_SetKey", [9, key]) == fail("3")
    assert reply(page, "VL40_SetKey", [1, "k" * 33]) == fail("3")
    assert reply(page, "VL40_SetKey", [1, key]) == ok("0")
    assert reply(page, "VL40_Verify", [0, USER_PIN]) == ok("0")
    # A short key is zero-padded in its field; HMAC pads keys with zeros anyway.
    for length in (0, 9, len(message)):
        expected = hmac.new(key.encode(), message[:length].encode(), hashlib.md5).hexdigest()
        assert reply(page, "VL40_HMAC_MD5", [1, length, message]) == ok(expected.upper())
    assert reply(page, "VL40_HMAC_MD5", [2, 4, message]) == fail("6")  # empty slot


@pytest.mark.parametrize("param", [
    [1, 20, "the quick brown fox"],  # longer than its message
    [1, 52, "m" * 52],               # message above 51
    [1, 55, "m" * 51],               # length above 51
    [1, -1, "m"],
    [0, 1, "m"],
    [9, 1, "m"],
])
def test_hmac_md5_refused_lengths(vbus_page, param):
    assert reply(vbus_page, "VL40_HMAC_MD5", param) == fail("3")


def test_storage_read_and_write(page):
    assert reply(page, "VL40_Write", [10, 5, "hello"]) == fail("1")  # needs the user PIN
    assert reply(page, "VL40_Verify", [0, USER_PIN]) == ok("0")
    assert reply(page, "VL40_Write", [10, 5, "hello, world"]) == ok("0")
    assert reply(page, "VL40_Read", [10, 5]) == ok("hello")
    # Offsets keep their low 16 bits: 65546 is 10.
    assert reply(page, "VL40_Read", [65546, 5]) == ok("hello")
    # The text stops at the first zero byte.
    assert reply(page, "VL40_Read", [8, 60]) == ok("")
    assert reply(page, "VL40_Read", [0, 0]) == ok("")
    assert reply(page, "VL40_Write", [6084, 60, "z" * 60]) == ok("0")
    assert reply(page, "VL40_Read", [6084, 60]) == ok("z" * 60)


@pytest.mark.parametrize("method, param", [
    ("VL40_Read", [0, 61]),
    ("VL40_Read", [6100, 60]),
    ("VL40_Read", [0, -1]),
    ("VL40_Write", [0, 5, ""]),
    ("VL40_Write", [0, 61, "x" * 61]),
    ("VL40_Write", [6100, 45, "x" * 45]),
    ("VL40_Write", [0, 10, "short"]),
    ("VL40_Write", [0, -5, "abc"]),
    ("VL40_Write", [0, "5", "abcde"]),
])
def test_storage_refusals(vbus_page, method, param):
    assert reply(vbus_page, "VL40_Verify", [0, USER_PIN]) == ok("0")
    assert reply(vbus_page, method, param) == fail("3")


def test_gen_pid_and_setup(page):
    assert reply(page, "VL40_GenPID", ["seed"]) == fail("")  # needs the SO PIN
    assert reply(page, "VL40_Verify", [1, SO_PIN]) == ok("0")
    assert reply(page, "VL40_GenPID", ["s" * 52]) == fail("")
    assert reply(page, "VL40_SetupToken", [16, 0, 0]) == fail("3")
    assert reply(page, "VL40_SetupToken", [0, 0, 2]) == fail("3")
    assert reply(page, "VL40_SetupToken", [259, 2, 1]) == ok("0")
    seed = "a seed of the page"
    new_pid = hmac.new(bytes.fromhex(SERIAL), seed.encode(), hashlib.md5).hexdigest()[:8].upper()
    assert reply(page, "VL40_GenPID", [seed]) == ok(new_pid)
    # The token now answers to its new PID only.
    assert reply(page, "VL40_FindToken", [PID]) == ok("0")
    assert reply(page, "VL40_FindToken", [new_pid.lower()]) == ok("1")


def test_handles_are_shared_between_connections(token):
    a, b = opened(token()), token()
    assert reply(b, "VL40_GetSN") == fail("2")  # b holds no handle yet
    assert reply(b, "VL40_OpenToken", [PID, 1]) == ok("0")
    assert reply(a, "VL40_GetSN") == ok(SERIAL)
    # One close through either connection closes the token for both.
    assert reply(b, "VL40_CloseToken") == ok("0")
    assert reply(a, "VL40_GetSN") == fail("2")
    assert reply(a, "VL40_CloseToken") == fail("2")


def test_a_find_through_any_connection_closes_every_token(token):
    a, b = opened(token()), token()
    assert reply(a, "VL40_Verify", [0, USER_PIN]) == ok("0")
    assert reply(b, "VL40_FindToken", [PID]) == ok("1")
    assert reply(a, "VL40_GetSN") == fail("2")
    # Reopened, the token has been logged off: the PIN must be verified again.
    assert reply(a, "VL40_OpenToken", [PID, 1]) == ok("0")
    assert reply(a, "VL40_Write", [0, 1, "x"]) == fail("1")


def test_token_without_a_session_key_is_spoken_to_in_clear(token_front, client_factory):
    token_front("no_session_key")
    c = opened(client_factory())
    assert reply(c, "VL40_GetSN") == ok(SERIAL)
    assert reply(c, "VL40_Verify", [0, USER_PIN]) == ok("0")


def test_an_unplugged_token_fails_its_methods_and_the_service_serves_on(token_front,
                                                                       client_factory):
    # The token goes away right after the find and the open of the first page.
    token_front(f"unplug_after={EXCHANGES_TO_OPEN}")
    a, b = opened(client_factory()), client_factory()
    # libusb 0.1 still hands out a handle for the vanished device; the PID
    # check on it fails, so the open answers 3 and leaves the token closed ...
    assert reply(b, "VL40_OpenToken", [PID, 1]) == fail("3")
    # ... and the first page's next method finds no handle instead of a dead one.
    assert reply(a, "VL40_GetSN") == fail("5")
    assert reply(b, "VL40_FindToken", [PID]) == fail("3")
    assert reply(a, "NoSuchMethod") == fail("3")


def test_a_busy_token_is_asked_again_until_it_answers(token_front, client_factory):
    # The first fetch of every answer fails (-EAGAIN) before the token has it.
    token_front("busy=1")
    c = opened(client_factory())
    assert reply(c, "VL40_GetSN") == ok(SERIAL)


@pytest.mark.parametrize("vtoken, other_page", [
    # B opens the second token, then closes it: the log-off must not turn A's token to clear.
    (";", lambda b: [reply(b, "VL40_OpenToken", [PID, 2]), reply(b, "VL40_CloseToken")]),
    # B opens a token that offers no session key after A opened one that did.
    (";no_session_key", lambda b: [reply(b, "VL40_OpenToken", [PID, 2])]),
], ids=["other closes", "other has no session key"])
def test_two_tokens_each_keep_their_own_channel(token_front, client_factory, vtoken, other_page):
    token_front(vtoken)
    a, b = client_factory(), client_factory()
    assert reply(a, "VL40_FindToken", [PID]) == ok("2")
    assert reply(a, "VL40_OpenToken", [PID, 1]) == ok("0")
    assert reply(a, "VL40_Verify", [0, USER_PIN]) == ok("0")
    assert all(r == ok("0") for r in other_page(b))

    assert reply(a, "VL40_GetSN") == ok(SERIAL)
    pieces = {61 * i: f"piece {i:02d} ".ljust(60, chr(ord("a") + i % 26)) for i in range(40)}
    for offset, text in pieces.items():
        assert reply(a, "VL40_Write", [offset, 60, text]) == ok("0")
    for offset, text in pieces.items():
        assert reply(a, "VL40_Read", [offset, 60]) == ok(text)
        # The byte after each piece was never written.
        assert reply(a, "VL40_Read", [offset + 60, 1]) == ok("")
    # Nothing reached the other token's storage.
    assert reply(b, "VL40_OpenToken", [PID, 2]) == ok("0")
    assert reply(b, "VL40_Verify", [0, USER_PIN]) == ok("0")
    assert reply(b, "VL40_GetSN") == ok("5654303030303032")
    for offset in pieces:
        assert reply(b, "VL40_Read", [offset, 60]) == ok("")


# Two tokens, each with a PID of its own, as two pages of the issue had them.
TWO_TOKENS = "pid=0123ABCD,sn=4141414141414141;pid=0BBBBBBB,sn=4242424242424242"


def test_a_handle_never_moves_to_another_token(token_front, client_factory):
    token_front(TWO_TOKENS)
    a, b = client_factory(), client_factory()
    assert reply(a, "VL40_FindToken", ["0123ABCD"]) == ok("1")
    assert reply(a, "VL40_OpenToken", ["0123ABCD", 1]) == ok("0")
    assert reply(a, "VL40_Verify", [0, USER_PIN]) == ok("0")
    assert reply(a, "VL40_Write", [0, 7, "A-owned"]) == ok("0")
    # B's find puts B's token at position 1, where A's handle pointed.
    assert reply(b, "VL40_FindToken", ["0BBBBBBB"]) == ok("1")
    assert reply(b, "VL40_OpenToken", ["0BBBBBBB", 1]) == ok("0")
    assert reply(b, "VL40_Verify", [0, USER_PIN]) == ok("0")

    assert reply(a, "VL40_GetSN") == fail("2")
    assert reply(a, "VL40_Read", [0, 7]) == fail("2")
    assert reply(a, "VL40_Write", [0, 7, "A-wrote"]) == fail("2")
    assert reply(a, "VL40_CloseToken") == fail("2")
    # B's token took nothing of A's, and A's close did not close it.
    assert reply(b, "VL40_GetSN") == ok("4242424242424242")
    assert reply(b, "VL40_Read", [0, 7]) == ok("")

    # Found and opened again, A has its own token back.
    assert reply(a, "VL40_FindToken", ["0123ABCD"]) == ok("1")
    assert reply(a, "VL40_OpenToken", ["0123ABCD", 1]) == ok("0")
    assert reply(a, "VL40_GetSN") == ok("4141414141414141")
    assert reply(a, "VL40_Read", [0, 7]) == ok("A-owned")


def test_pages_sharing_a_token_keep_their_handles_across_a_find_of_it(token_front,
                                                                      client_factory):
    token_front(TWO_TOKENS)
    a, b = opened(client_factory()), client_factory()
    assert reply(b, "VL40_FindToken", [PID]) == ok("1")
    assert reply(b, "VL40_OpenToken", [PID, 1]) == ok("0")
    assert reply(a, "VL40_GetSN") == ok("4141414141414141")
    assert reply(b, "VL40_GetSN") == ok("4141414141414141")


# The one test that waits out the real bounds (about 25 s): a find over two
# tokens that take 10 s for every transfer, and another page's request that
# needs no token behind it. Without the bounds they took 121 s and 120.5 s.
FIND_BOUND_S = 25
SLACK_S = 2.5


def test_a_find_over_slow_tokens_holds_other_pages_no_longer_than_its_bound(vl40d,
                                                                           client_factory):
    vl40d(vtoken="latency_us=10000000,busy=1;latency_us=10000000,busy=1")
    # No keepalive pings: a service held up for long would fail those first.
    a, b = client_factory(ping_interval=None), client_factory(ping_interval=None)
    start = time.monotonic()
    a.send(json.dumps({"MsgId": "find", "Method": "VL40_FindToken",
                       "Param": json.dumps([PID])}))
    time.sleep(0.5)  # the find is under way
    b.send(json.dumps({"MsgId": "sn", "Method": "VL40_GetSN"}))
    assert json.loads(b.recv(timeout=150)) == {"MsgId": "sn", "Result": False, "Response": "2"}
    waited = time.monotonic() - start
    assert waited < FIND_BOUND_S + SLACK_S
    # Neither token had time to answer its PID: none was recorded, and the
    # find says it ran out of time rather than that no token has the PID.
    assert json.loads(a.recv(timeout=10)) == {"MsgId": "find", "Result": False,
                                              "Response": "-110"}
