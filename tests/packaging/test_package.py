"""The Debian package and `cmake --install`, checked as an installer would see them.

The package is built once per run with CPack from the build tree (into a
temporary folder, so build/ keeps whatever `make package` left there), then
taken apart: its files, its control data, lintian's verdict, the user unit
under systemd-analyze, and the packaged programs over the virtual token.
"""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

BUILD = pathlib.Path(os.environ["VL40D_BUILD"])
VERSION = os.environ["VL40D_VERSION"]
# The shortest list of what must be in the package, and with which mode.
EXPECTED_FILES = {
    "usr/bin/vl40d": 0o755,
    "usr/bin/vl40-token": 0o755,
    "usr/lib/udev/rules.d/70-vl40.rules": 0o644,
    "usr/lib/systemd/user/vl40d.service": 0o644,
    "usr/lib/vl40d/libvl40vtoken.so": 0o644,
    "usr/share/doc/vl40d/README.md": 0o644,
    "usr/share/doc/vl40d/user-guide.md": 0o644,
    "usr/share/doc/vl40d/copyright": 0o644,
    "usr/share/doc/vl40d/changelog.gz": 0o644,
    "usr/share/man/man1/vl40d.1.gz": 0o644,
    "usr/share/man/man1/vl40-token.1.gz": 0o644,
}
# Libraries the programs link; dpkg-shlibdeps must have turned each into a
# dependency, and the maintainer scripts need deb-systemd-helper's --user mode.
EXPECTED_DEPENDS = ["libc6", "libssl3", "libstdc++6", "libusb-0.1-4", "init-system-helpers"]


def sh(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    r = sh("cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out),
           cwd=BUILD, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(out.glob("vl40d_*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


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


def test_file_name_and_control_fields(deb):
    arch = sh("dpkg", "--print-architecture").stdout.strip()
    assert deb.name == f"vl40d_{VERSION}_{arch}.deb"
    fields = control(deb)
    assert fields["Package"] == "vl40d"
    assert fields["Version"] == VERSION
    assert fields["Architecture"] == arch
    assert re.fullmatch(r".+ <[^@\s]+@[^@\s]+\.[a-z]+>", fields["Maintainer"]), fields
    depends = [d.split()[0] for d in fields["Depends"].split(", ")]
    for name in EXPECTED_DEPENDS:
        assert name in depends, fields["Depends"]


def test_files_with_their_modes_and_nothing_on_the_linker_path(deb):
    listing = sh("dpkg-deb", "-c", str(deb)).stdout.splitlines()
    entries = {}
    for line in listing:
        perms, owner, *_rest = line.split()
        path = line.split(" ./", 1)[1]
        entries[path.rstrip("/")] = (perms, owner)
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


def test_maintainer_scripts_reload_udev_and_enable_the_user_unit(deb, tmp_path):
    assert sh("dpkg-deb", "-e", str(deb), str(tmp_path / "DEBIAN")).returncode == 0
    for name in ("postinst", "postrm"):
        script = tmp_path / "DEBIAN" / name
        assert os.access(script, os.X_OK), name
        assert sh("sh", "-n", str(script)).returncode == 0, name
    postinst = (tmp_path / "DEBIAN" / "postinst").read_text()
    # udev is reloaded only where it runs (not in a container or chroot).
    assert "[ -S /run/udev/control ]" in postinst
    assert "udevadm control --reload-rules" in postinst
    assert "deb-systemd-helper --user enable vl40d.service" in postinst
    postrm = (tmp_path / "DEBIAN" / "postrm").read_text()
    assert "deb-systemd-helper --user purge vl40d.service" in postrm


def test_unit_runs_the_packaged_binary(tree):
    unit = (tree / "usr/lib/systemd/user/vl40d.service").read_text()
    settings = dict(line.split("=", 1) for line in unit.splitlines()
                    if "=" in line and not line.startswith("#"))
    assert settings["ExecStart"] == "/usr/bin/vl40d"
    assert settings["EnvironmentFile"] == "-%E/vl40d/env"
    assert settings["Restart"] == "on-failure"
    assert settings["NoNewPrivileges"] == "yes"
    assert settings["WantedBy"] == "default.target"
    # Sandboxing that would hide the token's node or the shared semaphore.
    for hiding in ("PrivateDevices", "DevicePolicy", "PrivateIPC", "ProtectSystem"):
        assert hiding not in settings


def verify_unit(tree, tmp_path):
    """systemd-analyze verify as the user manager would load the unit."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
    unit = str(tree / "usr/lib/systemd/user/vl40d.service")
    verify = ["systemd-analyze", "--user", "--man=no", "verify", unit]
    if os.geteuid() == 0 and shutil.which("unshare"):
        # The unit names /usr/bin/vl40d: lay the package's /usr/bin over the
        # machine's in a private mount namespace, so verify finds it there.
        script = ('mount -t overlay overlay -o "lowerdir=$1:/usr/bin" /usr/bin && shift '
                  '&& exec "$@"')
        r = sh("unshare", "--mount", "sh", "-c", script, "sh", str(tree / "usr/bin"), *verify,
               env=env)
        if "mount" not in r.stderr:
            return r.returncode, r.stdout + r.stderr
    # Without it the one complaint to expect is that the binary is not installed.
    r = sh(*verify, env=env)
    said = [line for line in (r.stdout + r.stderr).splitlines()
            if "Command /usr/bin/vl40d is not executable" not in line]
    return (0 if not said else r.returncode or 1), "\n".join(said)


def test_systemd_analyze_verify_accepts_the_unit(tree, tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze missing (Debian package systemd)")
    status, said = verify_unit(tree, tmp_path)
    assert status == 0 and said.strip() == "", said


def test_udev_rule_matches_the_token(tree):
    rules = [line for line in (tree / "usr/lib/udev/rules.d/70-vl40.rules").read_text().splitlines()
             if line.strip() and not line.startswith("#")]
    assert len(rules) == 1
    keys = dict(re.findall(r'([A-Z]+(?:\{\w+\})?)(?:==|\+?=)"([^"]*)"', rules[0]))
    assert keys == {"SUBSYSTEM": "usb", "ENV{DEVTYPE}": "usb_device", "ATTR{idVendor}": "1209",
                    "ATTR{idProduct}": "4c40", "TAG": "uaccess", "MODE": "0660",
                    "GROUP": "plugdev"}
    # uaccess is applied by 73-seat-late.rules: the rule must come before it.
    assert "70-vl40.rules" < "73-seat-late.rules"


def test_lintian_finds_no_error_or_warning(deb):
    if shutil.which("lintian") is None:
        pytest.skip("lintian missing (Debian package lintian)")
    r = sh("lintian", "--fail-on", "error,warning", "--display-level", ">=warning", str(deb),
           timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr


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
    for path in EXPECTED_FILES:
        assert (dest / "opt/vl40" / path.removeprefix("usr/")).exists(), path
    unit = (dest / "opt/vl40/lib/systemd/user/vl40d.service").read_text()
    assert "\nExecStart=/opt/vl40/bin/vl40d\n" in unit
    assert not any(p for p in dest.iterdir() if p.name != "opt")
