"""The Debian packages and `cmake --install`, checked as a Debian developer would.

The packages are the ones `make package` left in VL40D_PACKAGE_OUT (built
there first when missing), taken apart: their files and control data,
lintian's pedantic verdict, the hardening of every program, the split debug
symbols, a second build from another folder that must give the same bytes,
and install, upgrade, remove and purge in a throwaway root.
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
PACKAGE_OUT = pathlib.Path(os.environ.get("VL40D_PACKAGE_OUT", BUILD / "debian"))
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                      text=True).stdout.strip()
# The shortest list of what must be in the package, and with which mode.
EXPECTED_FILES = {
    "usr/bin/vl40d": 0o755,
    "usr/bin/vl40-token": 0o755,
    "lib/udev/rules.d/70-vl40.rules": 0o644,
    "usr/lib/systemd/user/vl40d.service": 0o644,
    "usr/lib/vl40d/libvl40vtoken.so": 0o644,
    "usr/share/metainfo/vl40d.metainfo.xml": 0o644,
    "usr/share/doc/vl40d/README.md.gz": 0o644,
    "usr/share/doc/vl40d/user-guide.md": 0o644,
    "usr/share/doc/vl40d/copyright": 0o644,
    "usr/share/doc/vl40d/changelog.gz": 0o644,
    "usr/share/man/man1/vl40d.1.gz": 0o644,
    "usr/share/man/man1/vl40-token.1.gz": 0o644,
}
# Libraries the programs link; dpkg-shlibdeps must have turned each into a
# dependency. The maintainer scripts need deb-systemd-invoke's --user mode.
EXPECTED_DEPENDS = ["libc6", "libpsl5", "libssl3", "libstdc++6", "libusb-0.1-4",
                    "init-system-helpers"]
PROGRAMS = ("usr/bin/vl40d", "usr/bin/vl40-token")
USER_UNIT_LINK = "etc/systemd/user/default.target.wants/vl40d.service"


def sh(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def build_packages(out, nocheck):
    env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck" if nocheck else "")
    r = sh(str(ROOT / "scripts" / "build-package.sh"), str(out), env=env, timeout=1500)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]


@pytest.fixture(scope="module")
def packages():
    """The .changes of this version, and the packages beside it."""
    changes = PACKAGE_OUT / f"vl40d_{VERSION}_{ARCH}.changes"
    if not changes.exists():
        build_packages(PACKAGE_OUT, nocheck=True)
    return changes


@pytest.fixture(scope="module")
def deb(packages):
    return packages.parent / f"vl40d_{VERSION}_{ARCH}.deb"


@pytest.fixture(scope="module")
def tree(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    assert sh("dpkg-deb", "-x", str(deb), str(root)).returncode == 0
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
    changelog = sh("dpkg-parsechangelog", "-l", str(ROOT / "debian/changelog"), "-S", "Version")
    assert changelog.stdout.strip() == VERSION, "debian/changelog and CMake disagree"


def test_changes_lists_source_binary_and_debug_symbols(packages):
    files = set(re.findall(r"^ \S+ \d+ \S+ \S+ (\S+)$", packages.read_text(), re.M))
    assert files >= {f"vl40d_{VERSION}.dsc", f"vl40d_{VERSION}.tar.xz",
                     f"vl40d_{VERSION}_{ARCH}.deb", f"vl40d-dbgsym_{VERSION}_{ARCH}.deb"}, files


def test_control_fields(deb):
    fields = control(deb)
    assert fields["Package"] == "vl40d"
    assert fields["Version"] == VERSION
    assert fields["Architecture"] == ARCH
    assert fields["Maintainer"] == "vl40d developers <vl40d@example.org>"
    depends = [d.split()[0] for d in fields["Depends"].split(", ")]
    for name in EXPECTED_DEPENDS:
        assert name in depends, fields["Depends"]


def test_files_with_their_modes_and_nothing_on_the_linker_path(deb):
    entries = {}
    for line in sh("dpkg-deb", "-c", str(deb)).stdout.splitlines():
        perms, owner, *_rest = line.split()
        entries[line.split(" ./", 1)[1].rstrip("/")] = (perms, owner)
    for path, mode in EXPECTED_FILES.items():
        assert path in entries, path
        perms, owner = entries[path]
        assert owner == "root/root", (path, owner)
        want = "-" + "".join(c if mode & (1 << (8 - i)) else "-"
                             for i, c in enumerate("rwxrwxrwx"))
        assert perms == want, (path, perms)
    # The virtual token is for developers: never where programs find libraries.
    public = [p for p in entries if re.fullmatch(r"usr/lib(/[^/]+-linux-gnu)?/[^/]+\.so.*", p)]
    assert public == []
    assert not [p for p in entries if p.startswith(("usr/local", "etc/"))]


def test_maintainer_scripts(deb, tmp_path):
    """Enabled for every user by debhelper; no mask; stopped on remove."""
    assert sh("dpkg-deb", "-e", str(deb), str(tmp_path / "DEBIAN")).returncode == 0
    scripts = {}
    for name in ("postinst", "prerm", "postrm"):
        script = tmp_path / "DEBIAN" / name
        assert os.access(script, os.X_OK), name
        assert sh("sh", "-n", str(script)).returncode == 0, name
        scripts[name] = script.read_text()
    assert "deb-systemd-helper --user enable 'vl40d.service'" in scripts["postinst"]
    assert "try-restart vl40d.service" in scripts["postinst"]
    assert "deb-systemd-invoke --user stop vl40d.service" in scripts["prerm"]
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
    metainfo = (tree / "usr/share/metainfo/vl40d.metainfo.xml").read_text()
    assert "<modalias>usb:v1209p4C40d*</modalias>" in metainfo


def test_lintian_pedantic_finds_nothing(packages):
    """Errors, warnings, info and pedantic tags alike, over every package."""
    r = sh("lintian", "--pedantic", "-I", "--fail-on", "error,warning,info,pedantic",
           str(packages), timeout=900)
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
                else [BUILD / "vl40d", BUILD / "vl40-token"])
    for program in programs:
        found = hardening(program)
        assert {k: found.get(k) for k in want} == {k: "yes" for k in want}, (program, found)


def sections(path):
    return set(re.findall(r"\]\s+(\.\S+)", sh("readelf", "-SW", str(path)).stdout))


def test_programs_stripped_and_their_symbols_split(tree, deb, tmp_path):
    dbgsym = deb.with_name(f"vl40d-dbgsym_{VERSION}_{ARCH}.deb")
    assert sh("dpkg-deb", "-x", str(dbgsym), str(tmp_path)).returncode == 0
    for program in PROGRAMS:
        have = sections(tree / program)
        assert not have & {".debug_info", ".symtab", ".comment"}, (program, have)
        build_id = re.search(r"Build ID: (\w+)", sh("readelf", "-n", str(tree / program)).stdout)
        debug = tmp_path / "usr/lib/debug/.build-id" / build_id[1][:2] / f"{build_id[1][2:]}.debug"
        assert ".debug_info" in sections(debug), program


def test_a_build_from_another_folder_gives_the_same_bytes(packages, tmp_path):
    """Also runs the unit tests inside the package build (the first skipped them)."""
    build_packages(tmp_path / "elsewhere" / "out", nocheck=False)
    for name in (f"vl40d_{VERSION}_{ARCH}.deb", f"vl40d-dbgsym_{VERSION}_{ARCH}.deb"):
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


LIFECYCLE = r"""
set -eu
top=$1 old=$2 new=$3
mount -t tmpfs tmpfs "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
mount --rbind /dev "$top/root/dev"
mount -t proc proc "$top/root/proc"
cp "$old" "$top/root/tmp/old.deb"
cp "$new" "$top/root/tmp/new.deb"
in_root() { chroot "$top/root" "$@"; }
step() { echo "== $1"; }
state() {
  in_root dpkg-query -W -f='${Status} ${Version}\n' vl40d 2>/dev/null || echo "not installed"
  if [ -L "$top/root/USER_UNIT_LINK" ]; then echo enabled; else echo disabled; fi
}
in_root dpkg --purge vl40d >/dev/null 2>&1 || true
step install; in_root dpkg -i /tmp/old.deb; state
step upgrade; in_root dpkg -i /tmp/new.deb; state
step remove; in_root dpkg -r vl40d; state
step purge; in_root dpkg -P vl40d; state
rm -f "$top/root/tmp/old.deb" "$top/root/tmp/new.deb"
echo "== left"
# What the overlay holds that the machine's own root does not: folders that
# were only copied up, and whiteouts of what was removed, are no leftovers.
(cd "$top/upper" && find . -path ./tmp -prune -o ! -type c -print) | while read -r path; do
  [ -e "/$path" ] || [ -L "/$path" ] || echo "$path"
done | grep -v -E '^\./var/(lib/dpkg|log|cache/(debconf|ldconfig|man))(/|$)' || true
""".replace("USER_UNIT_LINK", USER_UNIT_LINK)


def test_install_upgrade_remove_purge_in_a_throwaway_root(deb, tmp_path):
    """No udev and no systemd run here, as in a container: no script may fail."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private overlay of /")
    old = older_package(deb, tmp_path, "0.9.0")
    top = tmp_path / "overlay"
    top.mkdir()
    r = sh("unshare", "--mount", "--propagation", "private", "sh", "-c", LIFECYCLE, "sh",
           str(top), str(old), str(deb), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    steps = dict(re.findall(r"^== (\w+)\n(.*?)(?=^== |\Z)", r.stdout, re.M | re.S))
    tail = {step: text.strip().splitlines()[-2:] for step, text in steps.items() if step != "left"}
    assert tail == {
        "install": ["install ok installed 0.9.0", "enabled"],
        "upgrade": [f"install ok installed {VERSION}", "enabled"],
        "remove": [f"deinstall ok config-files {VERSION}", "enabled"],
        "purge": ["not installed", "disabled"],
    }, r.stdout
    assert steps["left"].strip() == "", "left after purge:\n" + steps["left"]
    assert "warning" not in r.stderr.lower() and "error" not in r.stderr.lower(), r.stderr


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
                 "share/metainfo/vl40d.metainfo.xml", "share/doc/vl40d/user-guide.md",
                 "share/man/man1/vl40d.1.gz"):
        assert (dest / "opt/vl40" / path).exists(), path
    unit = (dest / "opt/vl40/lib/systemd/user/vl40d.service").read_text()
    assert "\nExecStart=/opt/vl40/bin/vl40d\n" in unit
    assert not any(p for p in dest.iterdir() if p.name != "opt")
