"""What needs the machine's files but no running systemd: a chroot of an
overlay of the same bootstrapped root, as autopkgtest's and a builder's
roots are."""
import os
import shutil
import subprocess

import pytest

from conftest import ARCH, BASE, DEB_VERSION, OLD_PACKAGES, PACKAGE_OUT, ROOT

NEW_DEBS = (f"vl40d_{DEB_VERSION}_{ARCH}.deb", f"vl40d-virtual-token_{DEB_VERSION}_{ARCH}.deb")


class Chroot:
    def __init__(self, top):
        self.root = top / "root"
        for d in ("upper", "work", "root"):
            (top / d).mkdir()
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={BASE},upperdir={top}/upper,workdir={top}/work",
                        str(self.root)], check=True)
        # /run as a Debian 12 root has it where no systemd runs: root's, empty.
        for argv in (["mount", "-t", "proc", "proc", f"{self.root}/proc"],
                     ["mount", "--rbind", "/dev", f"{self.root}/dev"],
                     ["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", f"{self.root}/run"],
                     ["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", f"{self.root}/tmp"]):
            subprocess.run(argv, check=True)

    def run(self, script, cwd="/"):
        r = subprocess.run(["chroot", str(self.root), "env", "-i",
                            "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8",
                            "DEBIAN_FRONTEND=noninteractive", "HOME=/root", "sh", "-c",
                            f"cd {cwd} && {script}"],
                           capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        r.output = r.stdout + r.stderr
        return r

    def put(self, source, where):
        target = self.root / where.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, target)
        else:
            shutil.copy(source, target)

    def end(self):
        subprocess.run(["umount", "-R", "-l", str(self.root)], capture_output=True)


@pytest.fixture
def chroot(tmp_path):
    c = Chroot(tmp_path)
    yield c
    c.end()


def test_router_autopkgtest_in_a_debian_12_root(chroot):
    """debian/tests/router where autopkgtest's chroot runs it: no /run/systemd."""
    for name in NEW_DEBS:
        chroot.put(PACKAGE_OUT / name, f"/srv/{name}")
    r = chroot.run("dpkg -i " + " ".join(f"/srv/{name}" for name in NEW_DEBS))
    assert r.returncode == 0, r.output
    chroot.put(ROOT / "debian" / "tests", "/srv/src/debian/tests")
    r = chroot.run("sh debian/tests/router", cwd="/srv/src")
    assert r.returncode == 0, r.output
    assert not os.path.exists(chroot.root / "run/systemd")


def test_the_stand_in_tokens_package_over_0_11(chroot):
    """A developer with 0.11.0, whose vl40d shipped libvl40vtoken.so, installs
    the stand-in token's package: the file changes package, and the old
    vl40d, which cannot stay beside it, goes (apt says so and asks first)."""
    vtoken = f"vl40d-virtual-token_{DEB_VERSION}_{ARCH}.deb"
    chroot.put(OLD_PACKAGES / f"vl40d_0.11.0_{ARCH}.deb", "/srv/vl40d_0.11.0.deb")
    chroot.put(PACKAGE_OUT / vtoken, f"/srv/{vtoken}")
    r = chroot.run("dpkg -i /srv/vl40d_0.11.0.deb")
    assert r.returncode == 0, r.output
    r = chroot.run(f"apt-get install -y -q -o Dpkg::Use-Pty=0 /srv/{vtoken}")
    assert r.returncode == 0, r.output
    r = chroot.run("dpkg-query -W -f '${Package} ${db:Status-Abbrev}${Version}\\n' vl40d "
                   "vl40d-virtual-token && dpkg -S /usr/lib/vl40d/libvl40vtoken.so")
    assert r.stdout.splitlines() == [
        "vl40d rc 0.11.0", f"vl40d-virtual-token ii {DEB_VERSION}",
        "vl40d-virtual-token: /usr/lib/vl40d/libvl40vtoken.so"], r.output
