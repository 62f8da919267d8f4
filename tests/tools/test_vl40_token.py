"""vl40-token over the virtual token: what a person (or a script) reads.

The command runs like the service: the real executable with the virtual bus
preloaded. Another vl40d may run on this machine at any time (a person's own,
or an end-to-end test), so every run passes --force unless the test is about
the refusal itself; runs that must see no vl40d get a process namespace.
"""
import json
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import tempfile
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL40D_BUILD", ROOT / "build"))
TOOL = pathlib.Path(os.environ.get("VL40_TOKEN_BIN", BUILD / "vl40-token"))
VTOKEN_LIB = pathlib.Path(os.environ.get("VL40_VTOKEN_LIB", BUILD / "libvl40vtoken.so"))
# A sanitizer runtime must come before the virtual bus in LD_PRELOAD.
PRELOAD_FIRST = os.environ.get("VL40D_PRELOAD_FIRST", "")
UMOCKDEV_TESTBED = pathlib.Path(
    os.environ.get("VL40_TESTBED_BIN", BUILD / "tests" / "umockdev" / "vl40_testbed"))

USER_PIN = "1111111111111111"
WRONG_PIN = "1111111111111112"
# Three tokens: two share a PID (positions 1 and 2), the second of those
# speaks in clear; one default token in between.
THREE = "pid=00000001;;pid=00000001,no_session_key"
NOBODY = 65534


def tool_env(vtoken, extra=None):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VL40") and k not in ("LD_PRELOAD", "USB_DEVFS_PATH")}
    env["LD_PRELOAD"] = " ".join(p for p in (PRELOAD_FIRST, str(VTOKEN_LIB)) if p)
    env["VL40_VTOKEN"] = vtoken
    env.update(extra or {})
    return env


def run(args, vtoken="", force=True, stdin=None, env=None, prefix=(), timeout=60):
    argv = [*prefix, str(TOOL), *(["--force"] if force else []), *args]
    return subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=timeout,
                          env=env if env is not None else tool_env(vtoken))


def run_json(args, vtoken="", **kw):
    r = run(["--json", *args], vtoken, **kw)
    return r, json.loads(r.stdout)


def test_list_three_tokens_as_json():
    r, out = run_json(["list"], THREE)
    assert r.returncode == 0, r.stderr
    assert out["ok"] is True and out["problems"] == []
    rows = [(t["pid"], t["position"], t["serial"], t["channel"], t["device"])
            for t in out["tokens"]]
    assert rows == [
        ("00000001", 1, "5654303030303031", True, "/dev/bus/usb/001/001"),
        ("00000001", 2, "5654303030303033", False, "/dev/bus/usb/001/003"),
        ("0123ABCD", 1, "5654303030303032", True, "/dev/bus/usb/001/002"),
    ]


def test_list_three_tokens_as_text():
    r = run(["list"], THREE)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "3 tokens found"
    rows = [line.split() for line in lines if line.strip().startswith(("00000001", "0123ABCD"))]
    assert [(row[0], row[1], row[2], row[4], row[5]) for row in rows] == [
        ("00000001", "1", "5654303030303031", "on", "/dev/bus/usb/001/001"),
        ("00000001", "2", "5654303030303033", "off", "/dev/bus/usb/001/003"),
        ("0123ABCD", "1", "5654303030303032", "on", "/dev/bus/usb/001/002"),
    ]
    assert "(VT000003)" in r.stdout


def test_list_without_tokens_fails_and_says_so():
    r = run(["list"], "unplug_after=0")
    assert r.returncode == 1
    assert "No VL40 token found" in r.stdout


# name, token configuration, arguments, PIN on standard input, exit status,
# {check: (ok, text in its detail)}
SELFTESTS = [
    ("passes", "", ["selftest", "0123ABCD"], None, 0,
     {"find": (True, "1 token"), "open": (True, "channel on"),
      "serial number": (True, "5654303030303031"), "random": (True, " then "),
      "close": (True, "")}),
    ("passes at position 2 in clear", THREE, ["selftest", "00000001", "2"], None, 0,
     {"open": (True, "channel off"), "serial number": (True, "5654303030303033")}),
    ("passes with the PIN from stdin", "", ["--pin", "-", "selftest", "0123abcd"], USER_PIN + "\n", 0,
     {"verify user PIN": (True, "accepted"), "read storage": (True, "0" * 32)}),
    ("fails with a wrong PIN", "", ["--pin", WRONG_PIN, "selftest", "0123ABCD"], None, 1,
     {"verify user PIN": (False, "wrong PIN, 7 tries left"), "close": (True, "")}),
    ("fails on a locked PIN", "tries=1", ["--pin", WRONG_PIN, "selftest", "0123ABCD"], None, 1,
     {"verify user PIN": (False, "PIN is locked")}),
    ("fails without a token at the position", "", ["selftest", "0123ABCD", "2"], None, 1,
     {"find": (False, "none at position 2")}),
    ("fails without a token of the PID", "", ["selftest", "0A0B0C0D"], None, 1,
     {"find": (False, "0 tokens with PID 0A0B0C0D")}),
]


@pytest.mark.parametrize("name,vtoken,args,stdin,status,expect", SELFTESTS,
                         ids=[c[0] for c in SELFTESTS])
def test_selftest(name, vtoken, args, stdin, status, expect):
    r, out = run_json(args, vtoken, stdin=stdin)
    assert r.returncode == status, r.stderr
    assert out["ok"] is (status == 0)
    checks = {c["check"]: c for c in out["checks"]}
    for check, (ok, text) in expect.items():
        assert checks[check]["ok"] is ok, checks[check]
        assert text in checks[check]["detail"], checks[check]
    # A check that cannot run is left out, never reported as passed.
    if not checks["find"]["ok"]:
        assert list(checks) == ["find"]


def test_selftest_text_marks_the_failing_check():
    r = run(["--pin", WRONG_PIN, "selftest", "0123ABCD"])
    assert r.returncode == 1
    failing = [line for line in r.stdout.splitlines() if line.startswith("FAIL")]
    assert len(failing) == 1 and "verify user PIN" in failing[0], r.stdout
    assert r.stdout.rstrip().endswith("selftest FAILED")


def test_two_random_draws_differ_each_run():
    draws = set()
    for _ in range(2):
        _, out = run_json(["selftest", "0123ABCD"])
        detail = {c["check"]: c["detail"] for c in out["checks"]}["random"]
        draws.update(detail.split(" then "))
    assert len(draws) == 4


# ---- a device node this user cannot open ------------------------------------

def test_list_names_the_node_it_may_not_open():
    r, out = run_json(["list"], "pid=00000001;no_access;")
    assert r.returncode == 1
    assert [t["device"] for t in out["tokens"]] == ["/dev/bus/usb/001/001", "/dev/bus/usb/001/003"]
    assert len(out["problems"]) == 1
    problem = out["problems"][0]
    assert problem["device"] == "/dev/bus/usb/001/002"
    assert problem["problem"] == "permission denied"
    assert "70-vl40.rules" in problem["fix"]


def test_selftest_says_permission_denied_instead_of_no_token():
    r = run(["selftest", "0123ABCD"], "no_access")
    assert r.returncode == 1
    assert "/dev/bus/usb/001/001: permission denied" in r.stdout
    assert "udev rule 70-vl40.rules" in r.stdout


def can_switch_to_nobody():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return False
    probe = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                            "test", "-x", str(TOOL)], capture_output=True)
    return probe.returncode == 0


AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


@pytest.mark.skipif(not can_switch_to_nobody(),
                    reason="needs root to run the command as an unprivileged user")
@pytest.mark.parametrize("mode,listed,denied", [(0o444, [], ["001/001"]),
                                                (0o666, ["001/001"], [])],
                         ids=["read-only node", "writable node"])
def test_node_mode_decides_for_an_unprivileged_user(mode, listed, denied):
    # The nodes libusb would open, under the device tree it is pointed at, in
    # a folder the unprivileged user can reach.
    with tempfile.TemporaryDirectory(prefix="vl40-devfs-") as top:
        tree = pathlib.Path(top)
        (tree / "001").mkdir()
        node = tree / "001" / "001"
        node.write_bytes(b"")
        node.chmod(mode)
        for d in (tree, tree / "001"):
            d.chmod(0o755)
        check_listing_as_nobody(tree, listed, denied)


def check_listing_as_nobody(tree, listed, denied):
    env = tool_env("", {"USB_DEVFS_PATH": str(tree)})
    r = subprocess.run([*AS_NOBODY, str(TOOL), "--force", "--json", "list"], env=env,
                       capture_output=True, text=True, timeout=60)
    out = json.loads(r.stdout)
    assert [t["device"] for t in out["tokens"]] == [f"{tree}/{n}" for n in listed]
    assert [p["device"] for p in out["problems"]] == [f"{tree}/{n}" for n in denied]
    assert r.returncode == (0 if listed else 1)


@pytest.mark.skipif(not UMOCKDEV_TESTBED.exists() or not can_switch_to_nobody(),
                    reason="needs the emulated token (umockdev) and root")
@pytest.mark.parametrize("mode,ok", [("0444", False), ("0666", True)],
                         ids=["read-only node", "writable node"])
def test_emulated_node_with_the_real_libusb(mode, ok):
    preload = subprocess.run(["sh", "-c", "ldconfig -p | grep -o '/[^ ]*libumockdev-preload.so.0'"],
                             capture_output=True, text=True).stdout.split()
    if not preload:
        pytest.skip("libumockdev-preload.so.0 not found")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "VL40_VTOKEN")}
    testbed = subprocess.Popen([str(UMOCKDEV_TESTBED), "--mode", mode], env=env,
                               stdout=subprocess.PIPE, text=True)
    try:
        line = testbed.stdout.readline().strip()
        assert line.startswith("UMOCKDEV_DIR="), line
        root = line.split("=", 1)[1]
        subprocess.run(["chmod", "-R", "a+rX", root], check=True)
        env.update({"LD_PRELOAD": " ".join(p for p in (PRELOAD_FIRST, preload[0]) if p),
                    "UMOCKDEV_DIR": root})
        r = subprocess.run([*AS_NOBODY, str(TOOL), "--force", "--json", "list"], env=env,
                           capture_output=True, text=True, timeout=60)
        out = json.loads(r.stdout)
        assert r.returncode == (0 if ok else 1), r.stderr
        node = "/dev/bus/usb/001/001"
        assert [t["device"] for t in out["tokens"]] == ([node] if ok else [])
        assert [(p["device"], p["problem"]) for p in out["problems"]] == (
            [] if ok else [(node, "permission denied")])
    finally:
        testbed.send_signal(signal.SIGTERM)
        testbed.wait(timeout=10)


# ---- bytes that are not UTF-8 -----------------------------------------------
# Device paths are file names and arguments are bytes. The JSON stays valid
# UTF-8: a byte that is not UTF-8 is written as \udcXX, which surrogateescape
# turns back into that byte.

def run_bytes(args, env):
    return subprocess.run([str(TOOL), "--force", "--json", *args], env=env, capture_output=True,
                          timeout=60)


def strict_json(stdout):
    return json.loads(stdout.decode("utf-8"))  # strict: fails on any byte that is not UTF-8


def as_bytes(text):
    return text.encode("utf-8", "surrogateescape")


def test_device_paths_that_are_not_utf8_come_back_exactly():
    with tempfile.TemporaryDirectory(prefix="vl40-devfs-") as top:
        root = os.fsencode(top) + b"/caf\xc3\xa9-\xff\xfe"
        os.mkdir(root)
        env = tool_env("pid=00000001;no_access", {"USB_DEVFS_PATH": root})
        r = run_bytes(["list"], env)
        out = strict_json(r.stdout)
        assert r.returncode == 1, r.stderr
        assert [as_bytes(t["device"]) for t in out["tokens"]] == [root + b"/001/001"]
        assert [as_bytes(p["device"]) for p in out["problems"]] == [root + b"/001/002"]

        r = run_bytes(["selftest", "00000001"], env)
        opened = {c["check"]: c for c in strict_json(r.stdout)["checks"]}["open"]
        assert opened["ok"] and root + b"/001/001," in as_bytes(opened["detail"]), opened


NOT_UTF8 = [
    ("lone continuation byte", b"\x80"),
    ("invalid lead byte", b"\xff"),
    ("cut short", b"\xe2\x82A"),
    ("cut short at the end", b"A\xf0\x9f\x98"),
    ("encoded surrogate", b"\xed\xa0\x80"),
    ("overlong", b"\xc0\xaf"),
    ("beyond U+10FFFF", b"\xf4\x90\x80\x80"),
    ("valid around invalid", "é€😀".encode() + b"\xfe" + "ü".encode()),
    ("control characters", b"\x01\x1f\"\\"),
]


@pytest.mark.parametrize("raw", [r for _, r in NOT_UTF8], ids=[n for n, _ in NOT_UTF8])
def test_argument_bytes_come_back_exactly_in_a_usage_error(raw):
    r = run_bytes(["selftest", raw], tool_env(""))
    assert r.returncode == 2
    assert as_bytes(strict_json(r.stdout)["error"]) == b"PID must be 8 hex digits, got '" + raw + b"'"


# ---- a running vl40d --------------------------------------------------------
# The refusal next to a running service is an end-to-end test (tests/e2e):
# any process named vl40d makes a service that starts meanwhile step aside as
# a second instance, so only the suite that holds the service's lock may
# start one. Here: without a vl40d in sight, no --force is needed.

def can_unshare():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not can_unshare(), reason="needs a process namespace to hide other vl40d")
def test_runs_without_force_when_no_vl40d_runs():
    # LeakSanitizer cannot stop the world as the first process of a namespace.
    no_leak_check = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0") if o)
    r = run(["list"], force=False, prefix=["unshare", "--pid", "--fork", "--mount-proc"],
            env=tool_env("", {"ASAN_OPTIONS": no_leak_check}))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("1 token found")


# A vl40d started through the dynamic loader ("ld-linux-x86-64.so.2 …/vl40d")
# is a vl40d too, of whichever account. A stand-in (sleep, under the name
# vl40d) run that way never looks like another instance to a vl40d's own
# guard, whose first word is the loader's: it can run beside any test.

def elf_interpreter(path):
    """The program interpreter (PT_INTERP) that a 64-bit ELF executable names."""
    data = pathlib.Path(path).read_bytes()
    assert data[:5] == b"\x7fELF\x02", f"{path}: not a 64-bit ELF file"
    order = "<" if data[5] == 1 else ">"
    (phoff,) = struct.unpack_from(order + "Q", data, 0x20)
    phentsize, phnum = struct.unpack_from(order + "HH", data, 0x36)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from(order + "IIQQQQ", data,
                                                                 phoff + i * phentsize)
        if p_type == 3:  # PT_INTERP
            return data[p_offset:p_offset + p_filesz].rstrip(b"\0").decode()
    raise AssertionError(f"{path} names no program interpreter")


@pytest.fixture
def through_loader():
    """Factory: through_loader(program_name, loader_options, as_nobody) -> pid of
    sleep copied under program_name and run by the dynamic loader; ended (by
    its id) when the test ends."""
    top = tempfile.mkdtemp(prefix="vl40-loader-")
    os.chmod(top, 0o755)  # the other account runs the copy too
    started = []

    def start(name, options=(), as_nobody=False):
        sleep = shutil.which("sleep")
        program = pathlib.Path(top) / name
        shutil.copy(sleep, program)
        loader = elf_interpreter(sleep)
        argv = [*(AS_NOBODY if as_nobody else []), loader, *options, str(program), "1000"]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        started.append(proc)
        deadline = time.monotonic() + 10
        while not pathlib.Path(f"/proc/{proc.pid}/cmdline").read_bytes().startswith(
                loader.encode() + b"\0"):
            assert proc.poll() is None and time.monotonic() < deadline, "it never ran"
            time.sleep(0.01)
        return proc.pid

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
    shutil.rmtree(top)


LOADER_OPTIONS = ["--inhibit-cache", "--library-path", "/nonexistent", "--argv0", "other"]


@pytest.mark.parametrize("options", [(), LOADER_OPTIONS], ids=["plain", "loader options"])
def test_refuses_next_to_a_vl40d_run_by_the_loader(through_loader, options):
    pid = through_loader("vl40d", options)
    r, out = run_json(["list"], force=False)
    assert r.returncode == 1, r.stderr
    assert out["ok"] is False and pid in out["processes"] and "tokens" not in out
    assert f"process {pid}, user {os.getuid()}" in r.stderr
    assert "Stop it first" in r.stderr


# In a process namespace of its own: the stand-in (sleep named vl40d, run by
# the loader as another account) and then the command, which sees no other
# vl40d of this machine. The namespace ends with the command.
BESIDE_ANOTHER_ACCOUNT = r"""
"$@" &
while ! tr '\0' ' ' < /proc/$!/cmdline 2>/dev/null | grep -q "^$LOADER "; do sleep 0.01; done
echo "stand-in $!" >&2
exec "$TOOL" --json list
"""


@pytest.mark.skipif(not can_switch_to_nobody() or not can_unshare(),
                    reason="needs root and a process namespace")
def test_another_accounts_vl40d_is_told_in_one_line_not_refused():
    # That account's user can stop it, the caller cannot: the command runs,
    # and says what its search does to that vl40d's session.
    sleep = shutil.which("sleep")
    top = tempfile.mkdtemp(prefix="vl40-loader-")
    os.chmod(top, 0o755)  # the other account runs the copy
    program = pathlib.Path(top) / "vl40d"
    shutil.copy(sleep, program)
    loader = elf_interpreter(sleep)
    no_leak_check = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0") if o)
    env = tool_env("", {"ASAN_OPTIONS": no_leak_check, "LOADER": loader, "TOOL": str(TOOL)})
    r = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c",
                        BESIDE_ANOTHER_ACCOUNT, "sh", *AS_NOBODY, loader, str(program), "1000"],
                       env=env, capture_output=True, text=True, timeout=60)
    shutil.rmtree(top)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["ok"] is True and [t["pid"] for t in out["tokens"]] == ["0123ABCD"]
    pid = r.stderr.split("stand-in ", 1)[1].split()[0]
    notes = [line for line in r.stderr.splitlines() if line.startswith("vl40-token:")]
    assert len(notes) == 1, r.stderr
    assert f"process {pid}, user {NOBODY} (nobody)" in notes[0]
    assert "session" in notes[0] and "one user at a time" in notes[0]


@pytest.mark.parametrize("options", [["--argv0", "vl40d"], ["--library-path", "vl40d"]],
                         ids=["argv0", "option value"])
def test_a_loader_option_named_vl40d_is_no_vl40d(through_loader, options):
    pid = through_loader("not-vl40d", options)
    r, out = run_json(["list"], force=False)
    # Another vl40d may run on this machine; this process must not be one.
    assert pid not in out.get("processes", []), r.stderr


# ---- the command line -------------------------------------------------------

USAGE_ERRORS = [
    ([], "no command"),
    (["frobnicate"], "unknown command"),
    (["list", "extra"], "list takes no arguments"),
    (["selftest"], "selftest needs PID"),
    (["selftest", "0123ABC"], "PID must be 8 hex digits"),
    (["selftest", "0123ABCG"], "PID must be 8 hex digits"),
    (["selftest", "0123ABCD", "0"], "POSITION must be"),
    (["selftest", "0123ABCD", "1x"], "POSITION must be"),
    (["selftest", "0123ABCD", "33"], "POSITION must be"),
    # Nothing but decimal digits: no blank, no sign, no other digits, no overflow.
    (["selftest", "0123ABCD", " 1"], "POSITION must be"),
    (["selftest", "0123ABCD", "1 "], "POSITION must be"),
    (["selftest", "0123ABCD", "+2"], "POSITION must be"),
    (["selftest", "0123ABCD", "-1"], "unknown option -1"),
    (["selftest", "0123ABCD", ""], "POSITION must be"),
    (["selftest", "0123ABCD", "0x1"], "POSITION must be"),
    (["selftest", "0123ABCD", "\u0662"], "POSITION must be"),  # ARABIC-INDIC DIGIT TWO
    (["selftest", "0123ABCD", "4294967297"], "POSITION must be"),  # 2**32 + 1
    (["--pin", "1234", "selftest", "0123ABCD"], "16 hex digits"),
    (["--pin"], "--pin needs"),
    (["--pin", USER_PIN, "list"], "--pin belongs to selftest"),
    (["--bogus", "list"], "unknown option --bogus"),
]


@pytest.mark.parametrize("args,says", USAGE_ERRORS, ids=[" ".join(a) or "none" for a, _ in USAGE_ERRORS])
def test_usage_errors_exit_2(args, says):
    r = run(args)
    assert r.returncode == 2
    assert says in r.stderr
    assert r.stdout == ""


@pytest.mark.parametrize("args,says", USAGE_ERRORS, ids=[" ".join(a) or "none" for a, _ in USAGE_ERRORS])
def test_usage_errors_as_json_are_one_object_on_stdout(args, says):
    r, out = run_json(args)
    assert r.returncode == 2
    assert out["ok"] is False and says in out["error"]
    assert says in r.stderr


def test_json_after_the_mistake_still_counts():
    r = run(["--bogus", "list", "--json"])
    assert r.returncode == 2
    assert json.loads(r.stdout) == {"ok": False, "error": "unknown option --bogus"}


@pytest.mark.parametrize("text,position", [("2", 2), ("02", 2), ("32", 32)])
def test_position_in_decimal_digits_is_taken(text, position):
    _, out = run_json(["selftest", "00000001", text], THREE)
    assert out["position"] == position
    assert out["checks"][0]["ok"] is (position == 2), out["checks"][0]


def test_help_and_version():
    r = run(["--help"])
    assert r.returncode == 0 and "selftest" in r.stdout and "Exit status" in r.stdout
    r = run(["--version"])
    assert r.returncode == 0 and r.stdout.startswith("vl40-token ")


# ---- the site lists ----------------------------------------------------------
# allow, deny and forget write the user's list under XDG_CONFIG_HOME; sites
# reads it beside the administrator's list. None of them touches a token.

def sites_env(config, extra=None):
    env = tool_env("", extra)
    env["XDG_CONFIG_HOME"] = str(config)
    return env


def site_run(config, args, extra=None, force=False):
    return run(args, force=force, env=sites_env(config, extra))


ORIGINS_IN = [
    ("https://login.example.com", "https://login.example.com"),
    ("https://Login.Example.COM:443", "https://login.example.com"),
    ("HTTPS://login.example.com:8443", "https://login.example.com:8443"),
    ("http://intranet.example:80", "http://intranet.example"),
    ("http://[2001:DB8::1]:8080", "http://[2001:db8::1]:8080"),
    # Addresses as browsers send them: a list line in another spelling would
    # never meet the page's Origin header.
    ("https://127.1", "https://127.0.0.1"),
    ("http://0x0A000001:8080", "http://10.0.0.1:8080"),
    ("https://[::FFFF:192.168.0.1]:8443", "https://[::ffff:c0a8:1]:8443"),
    ("https://[2001:db8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]"),
]


@pytest.mark.parametrize("given,stored", ORIGINS_IN, ids=[g for g, _ in ORIGINS_IN])
def test_allow_stores_the_normalised_origin(tmp_path, given, stored):
    r = site_run(tmp_path, ["allow", given])
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "vl40d" / "sites").read_text() == f"allow {stored}\n"
    r, out = run_json(["sites"], env=sites_env(tmp_path))
    assert [(d["origin"], d["decision"], d["source"]) for d in out["decisions"]] == [
        (stored, "allow", "user")]


ORIGINS_OUT = [
    ("null", "null"),
    ("https://login.example.com/", "no path"),
    ("https://login.example.com/login", "no path"),
    ("https://user@login.example.com", "user name"),
    ("ftp://files.example", "only http and https"),
    ("file:///etc/passwd", "only http and https"),
    ("login.example.com", "scheme://host"),
    ("https://login.example.com:99999", "port"),
    ("https://", "names a host"),
    ("https://" + "a" * 64 + ".example", "a label of a host name is at most 63 characters"),
    ("https://example.123", "ends in a number, so a browser reads it as an IPv4 address"),
    ("https://[::1%25lo]", "not an IPv6 address"),
]


@pytest.mark.parametrize("command", ["allow", "deny", "forget"])
@pytest.mark.parametrize("given,says", ORIGINS_OUT, ids=[g for g, _ in ORIGINS_OUT])
def test_malformed_origins_exit_2_and_write_nothing(tmp_path, command, given, says):
    r = site_run(tmp_path, [command, given])
    assert r.returncode == 2
    assert "is not an origin a site list can hold" in r.stderr and says in r.stderr
    r, out = run_json([command, given], env=sites_env(tmp_path))
    assert r.returncode == 2 and out["ok"] is False and says in out["error"]
    assert not (tmp_path / "vl40d").exists()


def test_one_decision_per_origin_comments_kept_written_by_rename(tmp_path):
    folder = tmp_path / "config" / "vl40d"
    config = tmp_path / "config"
    # Neither folder exists: both are made private.
    assert site_run(config, ["deny", "https://site.example"]).returncode == 0
    assert stat_mode(config) == 0o700 and stat_mode(folder) == 0o700
    sites = folder / "sites"
    assert stat_mode(sites) == 0o600
    sites.write_text("# kept as it stands\n\nallow https://other.example\n"
                     "deny https://SITE.example:443\nnot a decision\n")
    before = sites.stat().st_ino

    r = site_run(config, ["allow", "https://site.example"])
    assert r.returncode == 0, r.stderr
    assert sites.read_text() == ("# kept as it stands\n\nallow https://other.example\n"
                                 "allow https://site.example\nnot a decision\n")
    # A new file renamed over the old one: a reader never sees half a list.
    assert sites.stat().st_ino != before
    assert stat_mode(sites) == 0o600
    # No temporary file stays beside the list; the lock every writer takes does.
    assert sorted(p.name for p in folder.iterdir()) == ["sites", "sites.lock"]
    assert stat_mode(folder / "sites.lock") == 0o600

    r = site_run(config, ["allow", "https://site.example"])
    assert r.returncode == 0 and "already allowed" in r.stdout

    r, out = run_json(["forget", "https://site.example"], env=sites_env(config))
    assert r.returncode == 0 and out["changed"] is True and out["decision"] is None
    assert sites.read_text() == ("# kept as it stands\n\nallow https://other.example\n"
                                 "not a decision\n")


def stat_mode(path):
    return os.stat(path).st_mode & 0o7777


def test_two_commands_at_once_lose_no_decision(tmp_path):
    """Each command reads, changes and renames the list under its lock: without
    it, the later rename drops the line the other command had just written."""
    env = sites_env(tmp_path)
    rounds = 100
    for i in range(rounds):
        commands = [subprocess.Popen([str(TOOL), "allow", f"https://{side}{i}.example"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    for side in "ab"]
        for command in commands:
            _, err = command.communicate(timeout=30)
            assert command.returncode == 0, err
    written = (tmp_path / "vl40d" / "sites").read_text().splitlines()
    wanted = [f"allow https://{side}{i}.example" for i in range(rounds) for side in "ab"]
    missing = sorted(set(wanted) - set(written))
    assert not missing, f"{len(missing)} of {len(wanted)} decisions lost, e.g. {missing[:3]}"
    assert sorted(written) == sorted(wanted)


def test_a_list_in_a_folder_others_may_write_is_not_written(tmp_path):
    folder = tmp_path / "vl40d"
    folder.mkdir()
    folder.chmod(0o777)
    (folder / "sites").write_text("deny https://site.example\n")
    (folder / "sites").chmod(0o600)
    r, out = run_json(["allow", "https://site.example"], env=sites_env(tmp_path))
    assert r.returncode == 1 and out["ok"] is False
    assert out["error"] == (f"not writing {folder / 'sites'}: {folder} is writable by every "
                            "account (mode 0777)")
    assert (folder / "sites").read_text() == "deny https://site.example\n"
    assert sorted(p.name for p in folder.iterdir()) == ["sites"]


def test_a_linked_list_is_written_at_its_target(tmp_path):
    dotfiles = tmp_path / "dotfiles"
    dotfiles.mkdir(mode=0o700)
    (dotfiles / "sites").write_text("# kept\n")
    (dotfiles / "sites").chmod(0o600)
    (tmp_path / "vl40d").mkdir(mode=0o700)
    (tmp_path / "vl40d" / "sites").symlink_to("../dotfiles/sites")
    r = site_run(tmp_path, ["deny", "https://site.example"])
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "vl40d" / "sites").is_symlink()
    assert (dotfiles / "sites").read_text() == "# kept\ndeny https://site.example\n"
    assert sorted(p.name for p in dotfiles.iterdir()) == ["sites", "sites.lock"]
    assert sorted(p.name for p in (tmp_path / "vl40d").iterdir()) == ["sites"]


def test_sites_lists_every_source(tmp_path):
    folder = tmp_path / "vl40d"
    folder.mkdir()
    (folder / "sites").write_text("allow https://a.example\ndeny https://b.example\nbogus\n")
    extra = {"VL40D_ALLOWED_ORIGINS": "https://b.example, https://c.example:443"}
    r, out = run_json(["sites"], env=sites_env(tmp_path, extra))
    assert r.returncode == 0, r.stderr
    assert out["user_list"] == str(folder / "sites")
    assert out["administrator_list"].endswith("/vl40d/sites")
    assert [(d["origin"], d["decision"], d["source"], d["admitted"]) for d in out["decisions"]] == [
        ("https://a.example", "allow", "user", True),
        ("https://b.example", "deny", "user", False),
        ("https://b.example", "allow", "setting", False),
        ("https://c.example", "allow", "setting", True),
    ]
    assert out["notes"] == [f"{folder / 'sites'}:3: skipped: not a decision "
                            "(expected \"allow ORIGIN\" or \"deny ORIGIN\")"]
    r = site_run(tmp_path, ["sites"], extra)
    assert r.returncode == 0
    assert "user list, line 2" in r.stdout and "setting" in r.stdout
    assert f"{folder / 'sites'}:3: skipped" in r.stderr


# A listening socket on 127.0.0.1 of uid 65534, printing its port.
FOREIGN_LISTENER = r"""
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(600)
"""


@pytest.fixture
def foreign_port():
    """A port on 127.0.0.1 that another account (uid 65534) serves."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("serving a port as another account needs root and setpriv")
    proc = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                             "--clear-groups", "/usr/bin/python3", "-I", "-c", FOREIGN_LISTENER],
                            cwd="/", stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        yield int(proc.stdout.readline())
    finally:
        proc.kill()
        proc.wait(timeout=10)


def test_sites_shows_what_the_service_does_with_loopback_pages(tmp_path, foreign_port):
    """A loopback page is judged by who serves it, and a list's deny covers
    it: the command says so, as the service decides it."""
    served = f"http://127.0.0.1:{foreign_port}"
    r = site_run(tmp_path, ["deny", "http://localhost:8090"])
    assert r.returncode == 0 and "warning" not in r.stderr, r.stderr
    r = site_run(tmp_path, ["allow", served])
    assert r.returncode == 0
    assert f"warning: pages at {served} are admitted whichever account" in r.stderr
    r, out = run_json(["sites"], env=sites_env(tmp_path))
    assert r.returncode == 0, r.stderr
    assert [(d["origin"], d["decision"], d["pages"]) for d in out["decisions"]] == [
        ("http://localhost:8090", "deny", "refused"),
        (served, "allow", "admitted"),
    ]
    r = site_run(tmp_path, ["forget", served])
    assert r.returncode == 0
    r = site_run(tmp_path, ["sites"])
    assert "http://localhost:8090" in r.stdout and "refused" in r.stdout


def test_sites_ignores_the_allows_of_a_list_others_may_write(tmp_path):
    folder = tmp_path / "vl40d"
    folder.mkdir(mode=0o700)
    (folder / "sites").write_text("allow https://planted.example\ndeny https://bad.example\n")
    (folder / "sites").chmod(0o666)
    r, out = run_json(["sites"], env=sites_env(tmp_path))
    assert r.returncode == 0, r.stderr
    assert [(d["origin"], d["ignored"], d["pages"]) for d in out["decisions"]] == [
        ("https://planted.example", True, "asked"),
        ("https://bad.example", False, "refused"),
    ]
    assert any("ignoring the allows of" in note and "writable by every account" in note
               for note in out["notes"]), out["notes"]


def test_allow_warns_for_a_page_delivered_in_the_clear(tmp_path):
    r = site_run(tmp_path, ["allow", "http://intranet.example"])
    assert r.returncode == 0
    assert "warning: http://intranet.example is delivered in the clear" in r.stderr
    r = site_run(tmp_path, ["allow", "https://intranet.example"])
    assert r.returncode == 0 and "warning" not in r.stderr


def test_site_commands_run_beside_a_vl40d(tmp_path, through_loader):
    pid = through_loader("vl40d")
    for args in (["allow", "https://site.example"], ["sites"], ["deny", "https://site.example"],
                 ["forget", "https://site.example"]):
        r = site_run(tmp_path, args)
        assert r.returncode == 0, (args, r.stderr)
        assert "vl40d is running" not in r.stderr
    # The same stand-in still stops a command that touches the tokens.
    r, out = run_json(["list"], force=False, env=sites_env(tmp_path))
    assert r.returncode == 1 and pid in out["processes"]
