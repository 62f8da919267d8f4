#!/usr/bin/python3
"""Writes the committed seed corpora of the fuzz targets (fuzz/corpus/*).

The seeds are the requests, sessions and settings of the unit and end-to-end
tests, in each target's input form; run again after changing a form.
"""
import os
import pathlib

HERE = pathlib.Path(__file__).resolve().parent


def write(target, name, data):
    d = HERE / "corpus" / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data if isinstance(data, bytes) else data.encode())


# ---- envelope: one payload each ------------------------------------------
ENVELOPES = {
    "find": r'{"MsgId":"7","Method":"VL40_FindToken","Param":"[\"0123ABCD\"]"}',
    "open": r'{"MsgId":"8","Method":"VL40_OpenToken","Param":"[\"0123ABCD\", 1]"}',
    "verify": r'{"MsgId":"9","Method":"VL40_Verify","Param":"[0, \"1111111111111111\"]"}',
    "random": r'{"MsgId":"10","Method":"VL40_GenRandom"}',
    "module": r'{"MsgId":"1","Module":"vl40"}',
    "no_msgid": r'{"Method":"VL40_GetSN"}',
    "empty_msgid": r'{"MsgId":"","Method":"VL40_GetSN"}',
    "no_operation": r'{"MsgId":"1"}',
    "array": r'[1,2]',
    "lone_high": r'{"MsgId":"\ud800","Method":"M"}',
    "surrogates": r'{"MsgId":"a\ud800b\udc00c","Method":"VL40_Write","Param":"[0, 5, \"\\udc00\"]"}',
    "broken_escape": r'{"MsgId":"\ud800\uZZZZ","Method":"M"}',
    "escaped_nul": r'{"MsgId":"\u0000b","Method":"VL40_FindToken\u0000 x","Param":"[\"0123ABCD\"]\u0000"}',
    "nested": '{"MsgId":"1","Method":"M","Param":' + "[" * 50 + "]" * 50 + "}",
}
for name, text in ENVELOPES.items():
    write("envelope", name, text)
write("envelope", "raw_bytes", b'{"MsgId":"\xff\xed\xa0\x80\xc0\xaf","Method":"M","Param":"\x00"}')

# ---- dispatcher: sessions, one call a line --------------------------------
SESSION = [
    'VL40_FindToken\t["0123abcd"]',
    'VL40_OpenToken\t["0123ABCD", 1]',
    "VL40_GetSN",
    "VL40_GenRandom",
    'VL40_Verify\t[0, "1111111111111111"]',
    'VL40_ChangeUserPIN\t["1111111111111111", "3333333333333333"]',
    'VL40_Write\t[0, 5, "hello"]',
    'VL40_Read\t[0, 60]',
    'VL40_Verify\t[1, "2222222222222222"]',
    'VL40_SetKey\t[1, "key"]',
    'VL40_HMAC_MD5\t[1, 43, "The quick brown fox jumps over the lazy dog"]',
    'VL40_SetupToken\t[259, 2, 1]',
    'VL40_GenPID\t["seed"]',
    "VL40_CloseToken",
    "VL40_GetSN",
]
write("dispatcher", "session", "\n".join(SESSION))
write("dispatcher", "session_clear_channel", "@\x01\n" + "\n".join(SESSION))
write("dispatcher", "two_tokens", "@\x02\n" + "\n".join(SESSION[:2] + ['VL40_OpenToken\t["0123ABCD", 2]', "VL40_GetSN"]))
write("dispatcher", "busy_token", "@\x03\n" + "\n".join(SESSION[:4]))
write("dispatcher", "unplugged", "@\x04\n" + "\n".join(SESSION[:6]))
write("dispatcher", "pin_locked", "@\x05\n" + "\n".join(SESSION[:2] + ['VL40_Verify\t[0, "0000000000000000"]'] * 2))
write("dispatcher", "refusals", "\n".join([
    "VL40_GetSN\t[]", "VL40_FindToken", "VL40_Unknown", 'VL40_FindToken\t["0123ABCD", null]',
    'VL40_OpenToken\t["0123ABCD", 1.0]', "VL40_SetupToken\t[1, 2]", 'VL40_Read\t[0, -1]',
    'VL40_Write\t[65546, 3, "abc"]', 'VL40_GenPID\t[1]', 'VL40_Write\t[0, 3, "\\ud800"]',
]))
write("dispatcher", "by_number", "\x00\t[\"0123ABCD\"]\n\x01\t[\"0123ABCD\", 1]\n\x0a\n\x0b\n\x0c")


# ---- hostile token: devices, then calls with the answers they draw ---------
PID = bytes([0x01, 0x23, 0xAB, 0xCD])
SENT = b"\x00"  # SET_REPORT moves all 64 bytes


def answer(status, data=b""):
    """A full 64-byte GET_REPORT answer: status byte, 3 bytes, 60 data bytes."""
    return b"\x00" + bytes([status]) + b"\x00\x00\x00" + data.ljust(60, b"\x00")[:60]


def exchange(status, data=b""):
    return SENT + answer(status, data)


def op(code, *args):
    return bytes([code]) + b"".join(args)


FIND, OPEN, CLOSE = 0, 1, 2
GEN_RANDOM, MD5, WRITE, READ, SET_PID, GET_PID, SET_TOKEN = range(3, 10)
SET_USER_PIN, VERIFY, GET_HSN, LOG_OFF, SET_KEY, SESSION_KEY = range(10, 16)
INDEX0 = b"\x01"  # Index(): byte % 35 - 1

clear = (b"\x01\x00"                                  # one well-behaved device
         + op(FIND, PID) + exchange(0xF5) + exchange(0x8C, PID)   # no session key: clear channel
         + op(OPEN, INDEX0, PID) + exchange(0x8C, PID)
         + op(GEN_RANDOM, INDEX0) + exchange(0x8C, bytes(range(16)))
         + op(VERIFY, INDEX0, b"\x00", b"\x11" * 8) + exchange(0xF2, b"\x05")
         + op(VERIFY, INDEX0, b"\x00", b"\x11" * 8) + exchange(0x8C)
         + op(WRITE, INDEX0, b"\x00\x00", b"\x06", b"hello") + exchange(0x8C)
         + op(READ, INDEX0, b"\x00\x00", b"\x06") + exchange(0x8C, b"hello")
         + op(MD5, INDEX0, b"\x01", b"\x04", b"abc") + exchange(0x8C, bytes(16))
         + op(SET_PID, INDEX0, b"\x05", b"seed") + exchange(0x8C, PID)
         + op(GET_HSN, INDEX0) + exchange(0x8C, b"VT000001")
         + op(SET_KEY, INDEX0, b"\x00", b"\x02", b"k" * 32) + exchange(0xF4)
         + op(SET_TOKEN, INDEX0, b"\x01\x02\x01") + exchange(0x8C)
         + op(SET_USER_PIN, INDEX0, b"\x33" * 8) + exchange(0xF3)
         + op(CLOSE, INDEX0) + exchange(0x8C))
write("hostile_token", "clear_channel_session", clear)

keyed = (b"\x01\x00"
         + op(FIND, PID) + exchange(0x8C, bytes(range(16))) + exchange(0x8C, bytes(range(60)))
         + op(OPEN, INDEX0, PID) + exchange(0x8C, bytes(60))
         + op(SESSION_KEY, INDEX0) + exchange(0x8C, bytes(16))
         + op(GEN_RANDOM, INDEX0) + exchange(0x8C, bytes(60))
         + op(LOG_OFF, INDEX0, b"\x01") + exchange(0x8C))
write("hostile_token", "enciphered_channel", keyed)

faults = (b"\x02\x00\x08"                            # a second device that cannot be opened
          + op(FIND, PID) + exchange(0xF5) + exchange(0x8C, PID)
          + op(OPEN, INDEX0, PID) + exchange(0x8C, PID)
          + op(GEN_RANDOM, INDEX0) + b"\xf0"     # SET_REPORT fails
          + op(GEN_RANDOM, INDEX0) + b"\xf5"     # SET_REPORT moves 1 byte
          + op(GEN_RANDOM, INDEX0) + SENT + b"\xc1" * 5 + answer(0x8C)   # timeouts, then an answer
          + op(READ, INDEX0, b"\x00\x00", b"\x3d") + SENT + b"\xc6\x08" + b"\x8c" * 8  # short answer
          + op(GET_HSN, INDEX0) + SENT + b"\xc7" + b"\x8c" + bytes(63)   # oversized count
          + op(GET_PID, INDEX0) + SENT + b"\xc5"                        # nothing at all
          + op(GET_PID, INDEX0) + SENT + b"\xc0" * 40)                  # fails every poll
write("hostile_token", "transfer_faults", faults)

many = bytes([34]) + b"\x00" * 34 + op(FIND, PID) + (exchange(0xF5) + exchange(0x8C, PID)) * 34
write("hostile_token", "more_tokens_than_the_table", many)
odd = (bytes([4, 0x01, 0x02, 0x04, 0x20])            # wrong vendor, wrong product, no name, claim fails
       + op(FIND, PID) + exchange(0xF5) + exchange(0x8C, PID)
       + op(OPEN, b"\x01", PID) + exchange(0x8C, PID)
       + op(OPEN, b"\x00", PID) + op(CLOSE, b"\x00") + op(CLOSE, b"\x22"))
write("hostile_token", "odd_devices", odd)

# ---- virtual token configuration -------------------------------------------
CONFIGS = {
    "default": "",
    "full": "pid=0123ABCD,sn=5654303030303031,user_pin=1111111111111111,so_pin=2222222222222222,tries=8",
    "flags": "no_session_key,latency_us=1000,busy=2,unplug_after=5",
    "two_tokens": "pid=0A0B0C0D;",
    "states": "state=/tmp/a;state=/tmp/b",
    "refused": "tries=2,,busy=1",
    "comm_key": "3F8A21C75E90D46B1CE37708A952BD46",
}
for name, text in CONFIGS.items():
    write("vtoken_config", name, text)

# ---- settings: origins NUL users NUL key NUL origin -------------------------
SETTINGS = {
    "all": "https://app.example.com, http://b.example:81\0root,65534\0"
           "3F8A21C75E90D46B1CE37708A952BD46\0https://app.example.com",
    "any": "*\0*",
    "blanks": "  \0  ",
    "ipv6": "http://[::1]:1237\0\0\0http://localhost:8080",
    "refused_origin": "ftp://x",
    "refused_user": "\0no-such-user-here",
    "refused_key": "\0\0" + "3F" * 15,
    "long_origin": "https://" + "a" * 300,
    "trailing_dot": "HTTPS://App.Example.:443\0\0\0https://app.example.",
    "ipv4_spellings": "https://127.1:8443, http://0x7f000001, https://0177.0.0.1.\0\0\0"
                      "https://127.0.0.1:8443",
    "ipv6_spellings": "https://[0:0::1]:8443 http://[::FFFF:127.0.0.1]\0\0\0"
                      "https://[2001:db8:0:0:1:0:0:1]",
    "refused_ipv4": "https://1.2.3.4.5",
    "long_label": "https://" + "a" * 64 + ".example",
}
for name, text in SETTINGS.items():
    write("settings", name, text)
