"""Booted Debian 12 machines for the packages' lifecycle.

scripts/booted-test.sh prepares what the machines need and runs this suite
as root, in a mount, process and IPC namespace of its own. Each machine is an
overlay of the bootstrapped root, booted by systemd-nspawn with a network of
its own (so port 1237 inside it is its own), and powered off when its tests
end; commands run inside it through nsenter into its PID 1's namespaces.
"""
import contextlib
import json
import os
import pathlib
import re
import shlex
import signal
import subprocess
import time
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = pathlib.Path(os.environ.get("VL40D_BOOTED_OUT", ROOT / "build" / "booted"))
BASE = pathlib.Path(os.environ.get("VL40D_BOOTED_ROOT", OUT / "bookworm"))
PACKAGE_OUT = pathlib.Path(os.environ.get("VL40D_PACKAGE_OUT", ROOT / "build" / "debian"))
OLD_PACKAGES = pathlib.Path(os.environ.get("VL40D_OLD_PACKAGES", OUT / "0.11.0"))
DEB_VERSION = os.environ.get("VL40D_DEB_VERSION") or subprocess.run(
    ["dpkg-parsechangelog", "-l", str(ROOT / "debian/changelog"), "-S", "Version"],
    capture_output=True, text=True).stdout.strip()
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                      text=True).stdout.strip()

# Inside the machine: the suite's files and both versions' packages, read only.
SUITE = "/srv/booted"
AUTOPKGTESTS = "/srv/debian-tests"
NEW = "/srv/new"
OLD = "/srv/old"
NEW_DEB = f"{NEW}/vl40d_{DEB_VERSION}_{ARCH}.deb"
NEW_VTOKEN_DEB = f"{NEW}/vl40d-virtual-token_{DEB_VERSION}_{ARCH}.deb"
OLD_DEB = f"{OLD}/vl40d_0.11.0_{ARCH}.deb"
PAGE = f"{SUITE}/page.py"
SOCKET_FILE = "/run/vl40d/router.sock"

# Two people whose user managers run without a login (lingering), each with
# vl40d over a stand-in token of a serial of their own, through a drop-in of
# the user unit as a developer would write it; a third without vl40d; and a
# system account with a user manager, as a display manager's greeter has.
# Uids of their own, far from any account that tests on the host may run a
# vl40d as (the host sees these processes).
SERIALS = {"alice": "414C494345303031", "bob": "424F423030303031"}
USERS = {"alice": 2101, "bob": 2102, "carol": 2103}
GREETER = "greeter"
VTOKEN_DROP_IN = """[Service]
Environment=LD_PRELOAD=/usr/lib/vl40d/libvl40vtoken.so
Environment=VL40_VTOKEN=sn={sn}
"""
ADDRESSES = ("127.0.0.1", "::1")
# What an install or upgrade may not print: a line a person would read as a
# fault (deb-systemd-invoke's "… is a disabled or a static unit, not starting
# it." among them).
FAULT_LINE = re.compile(r"disabled or a static unit|not starting|fail|error|warning|cannot|denied",
                        re.I)
# Lines of apt's own about this minimal machine, not about the packages.
APT_OWN = re.compile(r"^debconf: delaying package configuration, since apt-utils is not installed$")


def pytest_collection_modifyitems(config, items):
    # The suite mounts overlays and boots machines: only inside the private
    # namespaces scripts/booted-test.sh makes, which end all of it.
    if not os.environ.get("VL40D_BOOTED_NS"):
        skip = pytest.mark.skip(reason="run through scripts/booted-test.sh (make booted-test)")
        for item in items:
            item.add_marker(skip)


def fault_lines(output):
    return [line for line in output.splitlines()
            if FAULT_LINE.search(line) and not APT_OWN.match(line.strip())]


class Machine:
    """One booted container; everything it started ends with power_off."""

    def __init__(self, name, tmp):
        self.name = name
        self.top = tmp / name
        self.root = self.top / "root"
        for d in ("upper", "work", "root"):
            (self.top / d).mkdir(parents=True)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={BASE},upperdir={self.top}/upper,workdir={self.top}/work",
                        str(self.root)], check=True)
        self.log = open(self.top / "console.log", "w")
        binds = [f"--bind-ro={ROOT / 'tests/booted'}:{SUITE}",
                 f"--bind-ro={ROOT / 'debian/tests'}:{AUTOPKGTESTS}",
                 f"--bind-ro={PACKAGE_OUT}:{NEW}", f"--bind-ro={OLD_PACKAGES}:{OLD}"]
        # A unified cgroup hierarchy of the container's own; no machined on
        # the host to register with, and no unit of the host's to move into.
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "-b", "-D", str(self.root), "-M", name, "--private-network",
             "--register=no", "--keep-unit", *binds],
            env=dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1"),
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.leader = None
        self.uids = dict(USERS)
        try:
            self.leader = self._find_leader()
            self._wait_running()
        except BaseException:
            self.power_off()
            raise

    def _find_leader(self):
        """The container's PID 1: a systemd child of nspawn in another PID namespace."""
        own = os.readlink("/proc/self/ns/pid")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                raise RuntimeError(f"systemd-nspawn ended ({self.nspawn.returncode}):\n"
                                   + self.console())
            try:
                children = pathlib.Path(
                    f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children").read_text().split()
            except OSError:
                children = []
            for pid in children:
                try:
                    comm = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
                    ns = os.readlink(f"/proc/{pid}/ns/pid")
                except OSError:
                    continue
                if comm == "systemd" and ns != own:
                    return int(pid)
            time.sleep(0.1)
        raise RuntimeError("no systemd came up in the container:\n" + self.console())

    def _wait_running(self):
        # The manager's bus comes up a moment after PID 1 starts.
        bus = f"/proc/{self.leader}/root/run/systemd/private"
        self.wait_for("the manager's bus", lambda: os.path.exists(bus), 60, 0.1)
        r = self.run("systemctl", "is-system-running", "--wait", timeout=120, check=False)
        state = r.stdout.strip()
        if state != "running":
            failed = self.run("systemctl", "--failed", "--no-legend", check=False).stdout
            raise RuntimeError(f"the machine is {state!r} ({r.stderr.strip()}): {failed}\n"
                               + self.console())

    def console(self):
        self.log.flush()
        return (self.top / "console.log").read_text(errors="replace")[-4000:]

    def argv(self, argv, user=None, env=None):
        base = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8",
                "DEBIAN_FRONTEND": "noninteractive"}
        prefix = []
        if user is not None:
            uid = self.uids[user]
            base.update(HOME=f"/home/{user}", USER=user, XDG_RUNTIME_DIR=f"/run/user/{uid}")
            prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups"]
        base.update(env or {})
        return ["nsenter", "-t", str(self.leader), "-a", *prefix, "env", "-i",
                *(f"{k}={v}" for k, v in base.items()), *argv]

    def run(self, *argv, user=None, env=None, check=True, timeout=120):
        r = subprocess.run(self.argv(argv, user, env), capture_output=True, text=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise AssertionError(f"{shlex.join(argv)} (as {user or 'root'}) ended "
                                 f"{r.returncode}:\n{r.stdout}\n{r.stderr}")
        return r

    def sh(self, script, user=None, **kw):
        return self.run("sh", "-euc", script, user=user, **kw)

    def popen(self, *argv, user=None):
        return subprocess.Popen(self.argv(argv, user), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)

    def user_systemctl(self, user, *args, check=False):
        return self.run("systemctl", "--user", *args, user=user, check=check)

    def power_off(self):
        """Powers the machine off, or ends it by its own ids when it does not go."""
        if self.nspawn.poll() is None:
            try:
                if self.leader:
                    subprocess.run(["nsenter", "-t", str(self.leader), "-a", "systemctl",
                                    "poweroff", "--no-block"], capture_output=True, timeout=30)
                else:
                    # nspawn asks the container's manager to power off.
                    self.nspawn.terminate()
            except subprocess.TimeoutExpired:
                pass
        try:
            self.nspawn.wait(timeout=60)
        except subprocess.TimeoutExpired:
            # The container's PID 1 takes every process of its namespace
            # with it.
            for pid in (self.leader, self.nspawn.pid):
                if pid:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
            self.nspawn.wait(timeout=20)
        self.log.close()
        subprocess.run(["umount", "-l", str(self.root)], capture_output=True)

    # ---- what the tests ask of the machine ----------------------------------

    def add_users(self):
        """The people, the one without vl40d, and a greeter's system account."""
        script = []
        for user, uid in USERS.items():
            script.append(f"useradd --create-home --uid {uid} --user-group {user}")
        for user, sn in SERIALS.items():
            drop_in = f"/home/{user}/.config/systemd/user/vl40d.service.d"
            script += [f"install -d -o {user} -g {user} /home/{user}/.config "
                       f"/home/{user}/.config/systemd /home/{user}/.config/systemd/user {drop_in}",
                       f"printf '%s' {shlex.quote(VTOKEN_DROP_IN.format(sn=sn))} "
                       f">{drop_in}/vtoken.conf",
                       f"chown {user}: {drop_in}/vtoken.conf"]
        script.append(f"useradd --system --create-home --user-group {GREETER}")
        script.append(f"loginctl enable-linger {' '.join(SERIALS)} {GREETER}")
        self.sh("\n".join(script))
        self.uids[GREETER] = self.uid(GREETER)
        want = {self.uids[u] for u in (*SERIALS, GREETER)}
        self.wait_for("the user managers", lambda: set(self.user_managers()) == want, 30)
        for user in (*SERIALS, GREETER):
            self.user_systemctl(user, "is-system-running", "--wait")

    def uid(self, user):
        return int(self.run("id", "-u", user).stdout)

    def user_managers(self):
        out = self.run("systemctl", "list-units", "--no-legend", "--plain", "user@*").stdout
        return [int(line.split("@")[1].split(".")[0]) for line in out.splitlines()
                if line.startswith("user@") and " running " in line]

    def vl40d_state(self, user):
        """The user unit's state in the account's own manager."""
        r = self.user_systemctl(user, "show", "-p",
                                "ActiveState,Result,MainPID,ConditionResult,ExecMainStatus",
                                "vl40d.service")
        return dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)

    def wait_for(self, what, predicate, timeout=20, interval=0.2):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: not within {timeout} s")
            time.sleep(interval)

    def page(self, user, address="127.0.0.1"):
        """One page of the account; its result as page.py prints it."""
        return json.loads(self.run("python3", PAGE, "once", address, user=user,
                                   timeout=60).stdout)

    def served(self, user, address="127.0.0.1", timeout=20):
        """Waits until a page of the account is served by its own vl40d."""
        last = {}

        def ok():
            nonlocal last
            last = self.page(user, address)
            return last.get("status") == 101 and last.get("sn") == SERIALS[user]
        try:
            return self.wait_for(f"{user}'s page on {address}", ok, timeout, 0.3)
        except AssertionError as e:
            raise AssertionError(f"{e}: last {last}\n{self.diagnosis()}") from None

    def listeners(self):
        """Who holds port 1237: lines of ss with the owning processes."""
        return self.run("ss", "-Hltnp", "sport = :1237").stdout

    def diagnosis(self):
        """What a failure message needs: the units, the listeners and the logs."""
        return self.sh(
            "systemctl status --no-pager -l vl40d-router.socket vl40d-router.service 2>&1 || true\n"
            "ss -Hltnp 'sport = :1237' || true\n"
            "ls -la /run/vl40d 2>&1 || true\n"
            "journalctl --no-pager -q -n 60 -o short-monotonic _COMM=vl40d _COMM=vl40d-router "
            "_COMM=systemd 2>&1 | tail -n 60 || true", check=False).stdout

    def vl40d_listens(self):
        """Whether a user's vl40d holds port 1237 itself (not the socket unit)."""
        return re.search(r'\("vl40d",', self.listeners()) is not None

    def apt(self, *args, timeout=300):
        """apt-get as root, its output (standard error after standard output)."""
        r = self.run("apt-get", "-y", "-q", "-o", "Dpkg::Use-Pty=0", *args, check=False,
                     timeout=timeout)
        r.output = r.stdout + r.stderr
        return r

    def socket_state(self):
        return self.run("systemctl", "is-active", "vl40d-router.socket", check=False).stdout.strip()

    def settle(self):
        """The state most tests start from: the router's socket listening, and
        alice's and bob's vl40d running and serving their pages."""
        self.run("systemctl", "reset-failed", "vl40d-router.socket", "vl40d-router.service",
                 check=False)
        if self.socket_state() != "active":
            # A copy that took the port keeps the socket from starting.
            for user in SERIALS:
                self.user_systemctl(user, "stop", "vl40d.service")
            self.run("systemctl", "start", "vl40d-router.socket")
        for user in SERIALS:
            self.user_systemctl(user, "reset-failed", "vl40d.service")
            self.user_systemctl(user, "start", "vl40d.service")
        for user in SERIALS:
            self.served(user)

    @contextlib.contextmanager
    def pages_meanwhile(self, user, address="127.0.0.1", before=1.0, after=3.0):
        """A page of the account every 100 ms around the block; the pages'
        results land in the list it yields once the block is over."""
        stop = f"/run/booted-stop-{uuid.uuid4().hex}"
        proc = self.popen("python3", PAGE, "loop", address, stop, "300", user=user)
        results = []
        try:
            time.sleep(before)
            yield results
            time.sleep(after)
        finally:
            self.run("touch", stop, check=False)
            try:
                out, err = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
            self.run("rm", "-f", stop, check=False)
            results.extend(json.loads(line) for line in out.splitlines() if line.strip())
            assert proc.returncode == 0, err

    def journal_mark(self):
        return self.run("date", "+%Y-%m-%d %H:%M:%S.%N").stdout.strip()[:26]

    def journal(self, since, *match):
        return self.run("journalctl", "--no-pager", "-q", "-o", "cat", "--since", since,
                        *match, check=False).stdout


@pytest.fixture(scope="module")
def machine_factory(tmp_path_factory):
    """Factory: machine_factory(name) -> a booted Machine, powered off at the
    module's end whatever happened."""
    machines = []

    def boot(name):
        m = Machine(name, tmp_path_factory.mktemp(name))
        machines.append(m)
        return m
    yield boot
    for m in machines:
        m.power_off()
