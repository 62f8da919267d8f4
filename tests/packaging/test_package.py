"""The Debian packages and `cmake --install`, checked as a Debian developer would.

The packages are the ones `make package` left in VL40D_PACKAGE_OUT (built
there first when missing, with the nocheck profile), taken apart: their files
and control data, lintian's pedantic verdict, the hardening of every program,
the split debug symbols, a second build from another folder (its unit tests
run) that must give the same bytes, and install, upgrade, remove and purge in
a throwaway root, with and without a running systemd.
"""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ["VL40D_BUILD"])
VERSION = os.environ["VL40D_VERSION"]
# The Debian revision follows the upstream version, which CMake states.
DEB_VERSION = subprocess.run(["dpkg-parsechangelog", "-l", str(ROOT / "debian/changelog"), "-S",
                              "Version"], capture_output=True, text=True).stdout.strip()
PACKAGE_OUT = pathlib.Path(os.environ.get("VL40D_PACKAGE_OUT", BUILD / "debian"))
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                      text=True).stdout.strip()
# The shortest list of what must be in the package, and with which mode.
EXPECTED_FILES = {
    "usr/bin/vl40d": 0o755,
    "usr/bin/vl40-token": 0o755,
    "usr/sbin/vl40d-router": 0o755,
    "lib/udev/rules.d/70-vl40.rules": 0o644,
    "lib/systemd/system/vl40d-router.socket": 0o644,
    "lib/systemd/system/vl40d-router.service": 0o644,
    "usr/lib/systemd/user/vl40d.service": 0o644,
    "usr/lib/sysusers.d/vl40d.conf": 0o644,
    "usr/share/metainfo/org.example.vl40d.metainfo.xml": 0o644,
    "usr/share/doc/vl40d/README.md.gz": 0o644,
    "usr/share/doc/vl40d/user-guide.md": 0o644,
    "usr/share/doc/vl40d/copyright": 0o644,
    "usr/share/doc/vl40d/changelog.Debian.gz": 0o644,
    # What a developer must know on upgrade (apt-listchanges shows it).
    "usr/share/doc/vl40d/NEWS.Debian.gz": 0o644,
    "usr/share/man/man1/vl40d.1.gz": 0o644,
    "usr/share/man/man1/vl40-token.1.gz": 0o644,
    "usr/share/man/man8/vl40d-router.8.gz": 0o644,
}
# The stand-in token's package: the preloadable library, out of the linker's
# path, and its own copyright.
EXPECTED_VTOKEN_FILES = {
    "usr/lib/vl40d/libvl40vtoken.so": 0o644,
    "usr/share/doc/vl40d-virtual-token/copyright": 0o644,
    "usr/share/doc/vl40d-virtual-token/changelog.Debian.gz": 0o644,
}
# Libraries the programs link; dpkg-shlibdeps must have turned each into a
# dependency. The maintainer scripts need deb-systemd-invoke's --user mode.
EXPECTED_DEPENDS = ["libc6", "libpsl5", "libssl3", "libstdc++6", "libusb-0.1-4",
                    "init-system-helpers"]
PROGRAMS = ("usr/bin/vl40d", "usr/bin/vl40-token", "usr/sbin/vl40d-router")
USER_UNIT_LINK = "etc/systemd/user/default.target.wants/vl40d.service"
ROUTER_SOCKET_LINK = "etc/systemd/system/sockets.target.wants/vl40d-router.socket"
# The header-only libraries compiled into the programs, by their binary
# packages here.
STATIC_LIBRARIES = ("libasio-dev", "libwebsocketpp-dev", "rapidjson-dev")


def sh(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def build_packages(out, nocheck):
    """nocheck: the build profile alone, as a builder of the archive sets it."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DEB_BUILD_OPTIONS", "DEB_BUILD_PROFILES")}
    if nocheck:
        env["DEB_BUILD_PROFILES"] = "nocheck"
    r = sh(str(ROOT / "scripts" / "build-package.sh"), str(out), env=env, timeout=1500)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]


@pytest.fixture(scope="module")
def packages():
    """The .changes of this version, and the packages beside it."""
    changes = PACKAGE_OUT / f"vl40d_{DEB_VERSION}_{ARCH}.changes"
    if not changes.exists():
        build_packages(PACKAGE_OUT, nocheck=True)
    return changes


@pytest.fixture(scope="module")
def deb(packages):
    return packages.parent / f"vl40d_{DEB_VERSION}_{ARCH}.deb"


@pytest.fixture(scope="module")
def vtoken_deb(packages):
    return packages.parent / f"vl40d-virtual-token_{DEB_VERSION}_{ARCH}.deb"


@pytest.fixture(scope="module")
def tree(deb, vtoken_deb, tmp_path_factory):
    """Both packages unpacked into one tree, as installed together."""
    root = tmp_path_factory.mktemp("root")
    for package in (deb, vtoken_deb):
        assert sh("dpkg-deb", "-x", str(package), str(root)).returncode == 0
    return root


def control(deb):
    text = sh("dpkg-deb", "-f", str(deb)).stdout
    fields = {}
    for line in text.splitlines():
        if line and not line[0].isspace() and ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def test_versions_agree():
    upstream, _, revision = DEB_VERSION.rpartition("-")
    assert upstream == VERSION, "debian/changelog and CMake disagree"
    assert revision.isdigit(), DEB_VERSION
    assert (ROOT / "debian/source/format").read_text().strip() == "3.0 (quilt)"


def test_changes_lists_source_binaries_and_debug_symbols(packages):
    files = set(re.findall(r"^ \S+ \d+ \S+ \S+ (\S+)$", packages.read_text(), re.M))
    assert files >= {f"vl40d_{DEB_VERSION}.dsc", f"vl40d_{VERSION}.orig.tar.xz",
                     f"vl40d_{DEB_VERSION}.debian.tar.xz", f"vl40d_{DEB_VERSION}_{ARCH}.deb",
                     f"vl40d-dbgsym_{DEB_VERSION}_{ARCH}.deb",
                     f"vl40d-virtual-token_{DEB_VERSION}_{ARCH}.deb"}, files


def test_orig_tarball_holds_the_tree_without_debian(packages):
    names = sh("tar", "-tJf", str(packages.parent / f"vl40d_{VERSION}.orig.tar.xz")).stdout.split()
    top = f"vl40d-{VERSION}/"
    assert names and all(n.startswith(top) for n in names), names[:5]
    assert f"{top}CMakeLists.txt" in names and f"{top}router/main.cpp" in names
    assert not [n for n in names if n.startswith(f"{top}debian")]


def test_nocheck_profile_alone_leaves_the_tests_out(packages):
    """The first build had only DEB_BUILD_PROFILES=nocheck: no test built, none run."""
    log = packages.with_suffix(".build").read_text()
    assert "-DBUILD_TESTING=OFF" in log and "-DBUILD_TESTING=ON" not in log
    assert "Test project" not in log


def test_control_fields(deb):
    fields = control(deb)
    assert fields["Package"] == "vl40d"
    assert fields["Version"] == DEB_VERSION
    assert fields["Architecture"] == ARCH
    assert fields["Maintainer"] == "vl40d developers <vl40d@example.org>"
    depends = [d.split()[0] for d in fields["Depends"].split(", ")]
    for name in EXPECTED_DEPENDS:
        assert name in depends, fields["Depends"]
    # postinst makes the router's account with systemd-sysusers.
    assert "systemd | systemd-standalone-sysusers | systemd-sysusers" in fields["Depends"]
    # The stand-in token is for developers: nothing of the service needs it,
    # and apt only names it.
    assert "vl40d-virtual-token" not in " ".join(
        fields.get(k, "") for k in ("Depends", "Recommends", "Pre-Depends"))
    assert fields["Suggests"] == "vl40d-virtual-token"


def test_static_built_using_names_the_header_only_libraries(deb):
    """The exact source versions compiled in, so that a fix in one asks for a rebuild."""
    built_using = control(deb)["Static-Built-Using"]
    want = sh("dpkg-query", "-W", "-f", "${source:Package} (= ${source:Version})\n",
              *STATIC_LIBRARIES).stdout.split("\n")
    assert sorted(built_using.split(", ")) == sorted(w for w in want if w), built_using


def test_virtual_token_package(vtoken_deb, deb):
    fields = control(vtoken_deb)
    assert fields["Package"] == "vl40d-virtual-token"
    assert fields["Section"] == "devel"
    assert fields["Version"] == DEB_VERSION
    # vl40d shipped the library up to 0.11.0: it moves here, over those
    # versions, and not beside them.
    assert fields["Replaces"] == fields["Breaks"] == "vl40d (<< 0.12.0~)"
    # A person installs it to try pages without a token: it says how.
    assert "LD_PRELOAD=/usr/lib/vl40d/libvl40vtoken.so" in sh("dpkg-deb", "-f", str(vtoken_deb),
                                                              "Description").stdout
    entries = {line.split(" ./", 1)[1].rstrip("/"): line.split()[0]
               for line in sh("dpkg-deb", "-c", str(vtoken_deb)).stdout.splitlines()}
    for path, mode in EXPECTED_VTOKEN_FILES.items():
        assert entries.get(path) == permissions(mode), (path, entries.get(path))
    assert not [p for p in entries if p.startswith("usr/lib/vl40d/")
                and p != "usr/lib/vl40d/libvl40vtoken.so"]
    # The service's package holds no copy of it.
    assert "libvl40vtoken" not in sh("dpkg-deb", "-c", str(deb)).stdout


def permissions(mode):
    return "-" + "".join(c if mode & (1 << (8 - i)) else "-" for i, c in enumerate("rwxrwxrwx"))


def test_files_with_their_modes_and_nothing_on_the_linker_path(deb):
    entries = {}
    for line in sh("dpkg-deb", "-c", str(deb)).stdout.splitlines():
        perms, owner, *_rest = line.split()
        entries[line.split(" ./", 1)[1].rstrip("/")] = (perms, owner)
    for path, mode in EXPECTED_FILES.items():
        assert path in entries, path
        perms, owner = entries[path]
        assert owner == "root/root", (path, owner)
        assert perms == permissions(mode), (path, perms)
    # The virtual token is for developers: never where programs find libraries.
    public = [p for p in entries if re.fullmatch(r"usr/lib(/[^/]+-linux-gnu)?/[^/]+\.so.*", p)]
    assert public == []
    assert not [p for p in entries if p.startswith(("usr/local", "etc/"))]


def test_maintainer_scripts(deb, tmp_path):
    """Enabled by debhelper; no mask; the router's account before its units.

    What the scripts do when they run is the lifecycle tests' business; this
    checks what debhelper put in and what must never be there."""
    assert sh("dpkg-deb", "-e", str(deb), str(tmp_path / "DEBIAN")).returncode == 0
    scripts = {}
    for name in ("postinst", "prerm", "postrm"):
        script = tmp_path / "DEBIAN" / name
        assert os.access(script, os.X_OK), name
        assert sh("sh", "-n", str(script)).returncode == 0, name
        scripts[name] = script.read_text()
    postinst = scripts["postinst"]
    assert "deb-systemd-helper --user enable 'vl40d.service'" in postinst
    assert "deb-systemd-helper enable 'vl40d-router.socket'" in postinst
    assert postinst.index("systemd-sysusers") < postinst.index("deb-systemd-invoke start")
    # The socket starts the service: started by name, deb-systemd-invoke
    # would only say that the service is no enabled unit.
    assert re.findall(r"deb-systemd-invoke start .*", postinst) == [
        "deb-systemd-invoke start 'vl40d-router.socket' >/dev/null || true"]
    # An upgrade never restarts the socket, which would let go of the port.
    assert not re.search(r"deb-systemd-invoke (re|try-re)start[^\n]*socket", postinst)
    # root has no user manager of its own to reload.
    assert "--global" not in postinst
    assert "deb-systemd-helper --user purge 'vl40d.service'" in scripts["postrm"]
    assert not [n for n, text in scripts.items() if re.search(r"\bmask\b", text)]


def test_unit_runs_the_packaged_binary(tree):
    unit = (tree / "usr/lib/systemd/user/vl40d.service").read_text()
    settings = dict(line.split("=", 1) for line in unit.splitlines()
                    if "=" in line and not line.startswith("#"))
    assert settings["ExecStart"] == "/usr/bin/vl40d"
    assert settings["EnvironmentFile"] == "-%E/vl40d/env"
    assert settings["Restart"] == "on-failure"
    assert settings["NoNewPrivileges"] == "yes"
    assert settings["WantedBy"] == "default.target"
    # No copy for a greeter or any other system account's user manager.
    assert settings["ConditionUser"] == "!@system"
    # A restart cannot mend a malformed setting or free a port another holds.
    assert settings["RestartPreventExitStatus"] == "2 3"
    # A core dump would hold PINs and keys; nothing beyond what vl40d needs.
    assert settings["LimitCORE"] == "0"
    assert settings["KeyringMode"] == "private"
    assert "TasksMax" in settings and "MemoryMax" in settings
    # The guide the unit names is there, uncompressed.
    doc = re.search(r"file://(\S+)", settings["Documentation"]).group(1)
    assert (tree / doc.lstrip("/")).is_file(), doc
    # Sandboxing that would hide the token's node or the shared semaphore.
    for hiding in ("PrivateDevices", "DevicePolicy", "PrivateIPC", "ProtectSystem"):
        assert hiding not in settings


def verify_unit(tree, tmp_path, units=("usr/lib/systemd/user/vl40d.service",), user=True):
    """systemd-analyze verify as the user (or system) manager would load the units."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
    verify = ["systemd-analyze", *(["--user"] if user else []), "--man=no", "verify",
              *(str(tree / unit) for unit in units)]
    if os.geteuid() == 0 and shutil.which("unshare"):
        # The units name /usr/bin/vl40d and /usr/sbin/vl40d-router: lay the
        # package's folders over the machine's in a private mount namespace,
        # so verify finds them there.
        script = ('mount -t overlay overlay -o "lowerdir=$1:/usr/bin" /usr/bin && '
                  'mount -t overlay overlay -o "lowerdir=$2:/usr/sbin" /usr/sbin && shift 2 '
                  '&& exec "$@"')
        r = sh("unshare", "--mount", "sh", "-c", script, "sh", str(tree / "usr/bin"),
               str(tree / "usr/sbin"), *verify, env=env)
        if "mount" not in r.stderr:
            return r.returncode, r.stdout + r.stderr
    # Without it the one complaint to expect is that the binary is not installed.
    r = sh(*verify, env=env)
    said = [line for line in (r.stdout + r.stderr).splitlines()
            if not re.search(r"Command /usr/s?bin/vl40d(-router)? is not executable", line)]
    return (0 if not said else r.returncode or 1), "\n".join(said)


def system_unit(tree, name):
    """A system unit of the package, in /lib or /usr/lib, relative to the tree."""
    for folder in ("lib/systemd/system", "usr/lib/systemd/system"):
        if (tree / folder / name).is_file():
            return f"{folder}/{name}"
    raise AssertionError(f"no {name} in the package")


def test_systemd_analyze_verify_accepts_the_unit(tree, tmp_path):
    status, said = verify_unit(tree, tmp_path)
    assert status == 0 and said.strip() == "", said


def test_systemd_analyze_verify_accepts_the_router_units(tree, tmp_path):
    units = [system_unit(tree, "vl40d-router.socket"), system_unit(tree, "vl40d-router.service")]
    status, said = verify_unit(tree, tmp_path, units, user=False)
    assert status == 0 and said.strip() == "", said


def test_router_unit_runs_without_privileges_and_holds_the_port(tree):
    unit = (tree / system_unit(tree, "vl40d-router.service")).read_text()
    settings = dict(line.split("=", 1) for line in unit.splitlines()
                    if "=" in line and not line.startswith("#"))
    assert settings["ExecStart"] == "/usr/sbin/vl40d-router"
    assert settings["User"] == "_vl40d"
    assert settings["CapabilityBoundingSet"] == ""
    assert settings["NoNewPrivileges"] == "yes"
    assert settings["ProtectSystem"] == "strict"
    # The kernel's socket diagnostics must see the host's sockets and name
    # the host's accounts.
    assert "PrivateNetwork" not in settings and "PrivateUsers" not in settings
    assert "AF_NETLINK" in settings["RestrictAddressFamilies"].split()
    socket_unit = (tree / system_unit(tree, "vl40d-router.socket")).read_text()
    listens = re.findall(r"^Listen(\w+)=(.*)$", socket_unit, re.M)
    assert sorted(listens) == [("SequentialPacket", "/run/vl40d/router.sock"),
                               ("Stream", "127.0.0.1:1237"), ("Stream", "[::1]:1237")]
    assert re.search(r"^SocketMode=0666$", socket_unit, re.M)
    assert re.search(r"^BindIPv6Only=ipv6-only$", socket_unit, re.M)
    # No socket file outlives the socket: it would stand for a router.
    assert re.search(r"^RemoveOnStop=yes$", socket_unit, re.M)
    sysusers = (tree / "usr/lib/sysusers.d/vl40d.conf").read_text().splitlines()
    assert [line.split()[:2] for line in sysusers if line and not line.startswith("#")] == [
        ["u", "_vl40d"]]


def test_router_service_sandbox_rated_ok_or_better(tree):
    r = sh("systemd-analyze", "security", "--offline=true",
           str(tree / system_unit(tree, "vl40d-router.service")))
    rating = re.search(r"Overall exposure level for vl40d-router.service: ([\d.]+) (\w+)",
                       r.stdout)
    assert rating, r.stdout + r.stderr
    assert rating[2] in ("PERFECT", "SAFE", "OK"), rating[0]


def test_udev_rule_matches_the_token_and_the_metainfo(tree):
    rules = [line for line in (tree / "lib/udev/rules.d/70-vl40.rules").read_text().splitlines()
             if line.strip() and not line.startswith("#")]
    assert len(rules) == 1
    keys = dict(re.findall(r'([A-Z]+(?:\{\w+\})?)(?:==|\+?=)"([^"]*)"', rules[0]))
    assert keys == {"SUBSYSTEM": "usb", "ENV{DEVTYPE}": "usb_device", "ATTR{idVendor}": "1209",
                    "ATTR{idProduct}": "4c40", "TAG": "uaccess", "MODE": "0660",
                    "GROUP": "plugdev"}
    # uaccess is applied by 73-seat-late.rules: the rule must come before it.
    assert "70-vl40.rules" < "73-seat-late.rules"
    metainfo = (tree / "usr/share/metainfo/org.example.vl40d.metainfo.xml").read_text()
    assert "<modalias>usb:v1209p4C40d*</modalias>" in metainfo


def test_lintian_pedantic_finds_nothing(packages):
    """Errors, warnings, info and pedantic tags alike, over every package.

    The tags only Debian 12's older lintian raises and the package cannot
    act on are left out here: it knows neither Policy 4.7 nor the
    Static-Built-Using field (dpkg has it since 1.21.3), which the archive's
    lintian asks for; and it asks a systemd service for an init.d script,
    a tag later lintian no longer has and calls an override of an error
    ("alien-tag"), while the router serves users' vl40d, which are systemd
    user services, from a systemd socket unit: no init.d script could serve
    them. Its tag about the router's fortified calls is overridden in the
    package with its reason; unstable's lintian does not raise it, and
    scripts/build-unstable.sh lets that override go unused there."""
    debian12_only = ("newer-standards-version", "unknown-field",
                     "package-supports-alternative-init-but-no-init.d-script")
    r = sh("lintian", "--pedantic", "-I", "--fail-on", "error,warning,info,pedantic",
           "--suppress-tags", ",".join(debian12_only), str(packages), timeout=900)
    said = [line for line in r.stdout.splitlines() if not line.startswith("N:")]
    assert r.returncode == 0 and not said, r.stdout + r.stderr


def hardening(path):
    r = sh("hardening-check", str(path))
    return dict(re.findall(r"^ ([^:]+): (\w+)", r.stdout, re.M))


@pytest.mark.parametrize("where", ["package", "build tree"])
def test_every_program_is_hardened(tree, where):
    # Control flow integrity stays "no" on this release whatever the flags:
    # the C runtime's start files carry no CET property.
    want = ("Position Independent Executable", "Stack protected", "Fortify Source functions",
            "Read-only relocations", "Immediate binding")
    programs = ([tree / p for p in PROGRAMS] if where == "package"
                else [BUILD / pathlib.Path(p).name for p in PROGRAMS])
    for program in programs:
        found = hardening(program)
        expected = {k: "yes" for k in want}
        if program.name == "vl40d-router":
            # Its few C library calls all take sizes known only at run time,
            # which fortification cannot check: the next test shows it was
            # built with _FORTIFY_SOURCE like the others.
            expected["Fortify Source functions"] = "no"
        assert {k: found.get(k) for k in want} == expected, (program, found)


def test_the_router_is_compiled_with_fortify(packages):
    log = packages.with_suffix(".build").read_text()
    compiles = [line for line in log.splitlines()
                if re.search(r"c\+\+ .* -c \S*/router/\w+\.cpp$", line)]
    assert len(compiles) >= 3, "no compile of the router in the build log"
    assert [c for c in compiles if "-D_FORTIFY_SOURCE=" not in c] == []


@pytest.mark.skipif(ARCH not in ("amd64", "i386"), reason="control-flow protection is x86's")
def test_control_flow_protection_once_in_every_compile(packages):
    """debian/rules adds it only where dpkg-buildflags does not."""
    log = packages.with_suffix(".build").read_text()
    compiles = [line for line in log.splitlines() if re.search(r"c\+\+ .* -c \S+\.cpp$", line)]
    assert compiles, "no compile in the build log"
    assert [c for c in compiles if c.count("-fcf-protection") != 1] == []


def sections(path):
    return set(re.findall(r"\]\s+(\.\S+)", sh("readelf", "-SW", str(path)).stdout))


def test_programs_stripped_and_their_symbols_split(tree, deb, tmp_path):
    dbgsym = deb.with_name(f"vl40d-dbgsym_{DEB_VERSION}_{ARCH}.deb")
    assert sh("dpkg-deb", "-x", str(dbgsym), str(tmp_path)).returncode == 0
    for program in PROGRAMS:
        have = sections(tree / program)
        assert not have & {".debug_info", ".symtab", ".comment"}, (program, have)
        build_id = re.search(r"Build ID: (\w+)", sh("readelf", "-n", str(tree / program)).stdout)
        debug = tmp_path / "usr/lib/debug/.build-id" / build_id[1][:2] / f"{build_id[1][2:]}.debug"
        assert ".debug_info" in sections(debug), program


def test_a_build_from_another_folder_gives_the_same_bytes(packages, tmp_path):
    """Also runs the unit tests inside the package build (the first skipped them)."""
    out = tmp_path / "elsewhere" / "out"
    build_packages(out, nocheck=False)
    log = (out / f"vl40d_{DEB_VERSION}_{ARCH}.build").read_text()
    assert "-DBUILD_TESTING=ON" in log and "100% tests passed" in log
    for name in (f"vl40d_{DEB_VERSION}_{ARCH}.deb", f"vl40d-dbgsym_{DEB_VERSION}_{ARCH}.deb",
                 f"vl40d-virtual-token_{DEB_VERSION}_{ARCH}.deb"):
        first = (packages.parent / name).read_bytes()
        second = (tmp_path / "elsewhere" / "out" / name).read_bytes()
        assert first == second, f"{name} differs between two build folders"


def older_package(deb, tmp_path, version):
    """The same package as an older version, to upgrade from."""
    tree = tmp_path / "older"
    assert sh("dpkg-deb", "-R", str(deb), str(tree)).returncode == 0
    control_file = tree / "DEBIAN" / "control"
    control_file.write_text(re.sub(r"^Version: .*$", f"Version: {version}",
                                   control_file.read_text(), flags=re.M))
    out = tmp_path / f"vl40d_{version}_{ARCH}.deb"
    r = sh("dpkg-deb", "--root-owner-group", "-b", str(tree), str(out))
    assert r.returncode == 0, r.stderr
    return out


# Stand-ins for the service manager, laid over the throwaway root: each call
# is written down, and systemctl answers as a machine where the users with
# uids 1000 and 1001 are logged in and only 1000 runs vl40d. Calls on the
# unit files (--root, as deb-systemd-helper makes to enable units) need no
# manager: the real systemctl does them.
SYSTEMCTL_STUB = r"""#!/bin/sh
case "$1" in
--root=*) exec /usr/bin/systemctl.real "$@" ;;
esac
echo "systemctl $*" >>/tmp/calls
case "$*" in
*list-units*) echo "user@1000.service loaded active running User Manager for UID 1000"
              echo "user@1001.service loaded active running User Manager for UID 1001" ;;
*"--machine 1000@ is-active vl40d.service") exit 0 ;;
*is-active*) exit 3 ;;
esac
"""
INVOKE_STUB = """#!/bin/sh
echo "deb-systemd-invoke $*" >>/tmp/calls
"""

LIFECYCLE = r"""
set -eu
top=$1 old=$2 new=$3 systemd=$4
mount -t tmpfs tmpfs "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
mount --rbind /dev "$top/root/dev"
mount -t proc proc "$top/root/proc"
cp "$old" "$top/root/tmp/old.deb"
cp "$new" "$top/root/tmp/new.deb"
in_root() { chroot "$top/root" "$@"; }
# The stand-ins replace the real programs in the overlay only, whether or not
# systemd runs: without it, nothing may call them.
cp "$top/root/usr/bin/systemctl" "$top/root/usr/bin/systemctl.real"
for stub in systemctl deb-systemd-invoke; do
  cp "$top/../$stub" "$top/root/usr/bin/$stub"
  chmod 755 "$top/root/usr/bin/$stub"
done
rm -rf "$top/root/run/systemd/system"
[ "$systemd" = no ] || mkdir -p "$top/root/run/systemd/system"
: >"$top/root/tmp/calls"
step() { echo "== $1"; echo "-- $1" >>"$top/root/tmp/calls"; }
state() {
  in_root dpkg-query -W -f='${Status} ${Version}\n' vl40d 2>/dev/null || echo "not installed"
  for link in USER_UNIT_LINK ROUTER_SOCKET_LINK; do
    if [ -L "$top/root/$link" ]; then echo "enabled $link"; else echo "disabled $link"; fi
  done
  if in_root getent passwd _vl40d >/dev/null; then echo "account _vl40d"; else echo "no account"; fi
}
in_root dpkg --purge vl40d >/dev/null 2>&1 || true
step install; in_root dpkg -i /tmp/old.deb; state
step upgrade; in_root dpkg -i /tmp/new.deb; state
step reinstall; in_root dpkg -i /tmp/new.deb; state
step remove; in_root dpkg -r vl40d; state
step purge; in_root dpkg -P vl40d; state
calls=$(cat "$top/root/tmp/calls")
rm -f "$top/root/tmp/old.deb" "$top/root/tmp/new.deb" "$top/root/tmp/calls"
rm -f "$top/root/usr/bin/systemctl.real"
rm -rf "$top/root/run/systemd/system"
echo "== left"
# What the overlay holds that the machine's own root does not: folders that
# were only copied up, and whiteouts of what was removed, are no leftovers.
(cd "$top/upper" && find . -path ./tmp -prune -o ! -type c -print) | while read -r path; do
  [ -e "/$path" ] || [ -L "/$path" ] || echo "$path"
done | grep -v -E '^\./var/(lib/dpkg|log|cache/(debconf|ldconfig|man))(/|$)' || true
echo "== calls"
echo "$calls"
""".replace("USER_UNIT_LINK", USER_UNIT_LINK).replace("ROUTER_SOCKET_LINK", ROUTER_SOCKET_LINK)


def lifecycle(deb, tmp_path, systemd):
    """Install a version from before the router, upgrade, reinstall (an
    upgrade between two router versions), remove, purge: what each step left
    and which service manager calls it made."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private overlay of /")
    old = older_package(deb, tmp_path, "0.11.0")
    (tmp_path / "systemctl").write_text(SYSTEMCTL_STUB)
    (tmp_path / "deb-systemd-invoke").write_text(INVOKE_STUB)
    top = tmp_path / "overlay"
    top.mkdir()
    r = sh("unshare", "--mount", "--propagation", "private", "sh", "-c", LIFECYCLE, "sh",
           str(top), str(old), str(deb), "yes" if systemd else "no", timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    steps = dict(re.findall(r"^== (\w+)\n(.*?)(?=^== |\Z)", r.stdout, re.M | re.S))
    tail = {step: text.strip().splitlines()[-4:] for step, text in steps.items()
            if step not in ("left", "calls")}
    installed = ["enabled " + USER_UNIT_LINK, "enabled " + ROUTER_SOCKET_LINK, "account _vl40d"]
    assert tail == {
        "install": ["install ok installed 0.11.0", *installed],
        "upgrade": [f"install ok installed {DEB_VERSION}", *installed],
        "reinstall": [f"install ok installed {DEB_VERSION}", *installed],
        # The account stays: files it may own can outlive the package.
        "remove": [f"deinstall ok config-files {DEB_VERSION}", *installed],
        "purge": ["not installed", "disabled " + USER_UNIT_LINK,
                  "disabled " + ROUTER_SOCKET_LINK, "account _vl40d"],
    }, r.stdout
    # The account's entries in the overlay's /etc/passwd and /etc/group are
    # changes of files the machine has, not files left behind.
    assert steps["left"].strip() == "", "left after purge:\n" + steps["left"]
    assert "warning" not in r.stderr.lower() and "error" not in r.stderr.lower(), r.stderr
    calls, step = {}, None
    for line in steps["calls"].strip().splitlines():
        if line.startswith("-- "):
            step = line[3:]
            calls[step] = []
        else:
            calls[step].append(line)
    return calls


def test_lifecycle_without_systemd_in_a_throwaway_root(deb, tmp_path):
    """No udev and no systemd run here, as in a container: no script may fail,
    and none may ask a service manager for anything."""
    calls = lifecycle(deb, tmp_path, systemd=False)
    assert calls == {step: [] for step in ("install", "upgrade", "reinstall", "remove", "purge")}


ROUTER_SOCKET = "vl40d-router.socket"
RELOAD = "systemctl --system daemon-reload"
USERS = "systemctl --no-legend --quiet list-units user@*"


def user(uid, *args):
    return f"systemctl --quiet --user --machine {uid}@ " + " ".join(args)


def test_lifecycle_with_systemd_in_a_throwaway_root(deb, tmp_path):
    """With a running systemd: the router's socket starts at install and is
    never stopped by an upgrade; an upgrade from before the router first stops
    the users' copies that held the port; every install and upgrade restarts
    the router's running service and gives every running user manager a
    running vl40d, without waiting for it; removal stops all of them."""
    calls = lifecycle(deb, tmp_path, systemd=True)
    # Each user manager reads the new unit before anything else, and ends
    # with a running vl40d (the unit's condition and a mask aside), the one
    # that had failed included.
    reload_users = [USERS, user(1000, "daemon-reload"), user(1001, "daemon-reload")]
    start_router = [RELOAD, f"deb-systemd-invoke start {ROUTER_SOCKET}"]
    restart_router = ["deb-systemd-invoke try-restart vl40d-router.service"]
    vl40d_everywhere = [user(1000, "reset-failed vl40d.service"),
                        user(1000, "--no-block restart vl40d.service"),
                        user(1001, "reset-failed vl40d.service"),
                        user(1001, "--no-block restart vl40d.service")]
    # The old package's scripts are the new ones under an older version.
    assert calls["install"] == reload_users + start_router + vl40d_everywhere
    assert calls["upgrade"] == [
        *reload_users, user(1000, "stop vl40d.service"), user(1001, "stop vl40d.service"),
        *start_router, *restart_router, *vl40d_everywhere]
    assert calls["reinstall"] == reload_users + start_router + restart_router + vl40d_everywhere
    # Stopping the socket stops the service, which requires it.
    assert calls["remove"] == ["deb-systemd-invoke --user stop vl40d.service",
                               f"deb-systemd-invoke stop {ROUTER_SOCKET}", RELOAD]
    assert calls["purge"] == ["systemctl daemon-reload"]


def test_packaged_programs_run_over_the_packaged_virtual_token(tree):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VL40") and k != "LD_PRELOAD"}
    env.update(LD_PRELOAD=str(tree / "usr/lib/vl40d/libvl40vtoken.so"),
               VL40_VTOKEN="pid=00000001;pid=00000002")
    r = sh(str(tree / "usr/bin/vl40-token"), "--force", "list", env=env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("2 tokens found")
    r = sh(str(tree / "usr/bin/vl40-token"), "--version")
    assert r.stdout.strip() == f"vl40-token {VERSION}"


def test_cmake_install_honours_prefix_and_destdir(tmp_path):
    dest = tmp_path / "stage"
    r = sh("cmake", "--install", str(BUILD), "--prefix", "/opt/vl40",
           env=dict(os.environ, DESTDIR=str(dest)), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    for path in ("bin/vl40d", "bin/vl40-token", "lib/udev/rules.d/70-vl40.rules",
                 "lib/systemd/user/vl40d.service", "lib/vl40d/libvl40vtoken.so",
                 "share/metainfo/org.example.vl40d.metainfo.xml", "share/doc/vl40d/user-guide.md",
                 "share/man/man1/vl40d.1.gz"):
        assert (dest / "opt/vl40" / path).exists(), path
    unit = (dest / "opt/vl40/lib/systemd/user/vl40d.service").read_text()
    assert "\nExecStart=/opt/vl40/bin/vl40d\n" in unit
    assert not any(p for p in dest.iterdir() if p.name != "opt")
