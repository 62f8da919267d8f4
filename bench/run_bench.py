#!/usr/bin/python3
"""The service against the floor of its own stack, side by side, in one run.

Starts vl40d (over the virtual token) and echo_floor in turn on
127.0.0.1:1237, drives each with loadgen, several rounds, and writes
bench/results.md (every figure as a ratio to the floor measured in the same
round: min, median and max over rounds, with its target) and
bench/results.png (round trip against connections).

Absolute times drift on a shared machine; a ratio taken within one round
holds, so every figure is a ratio.

The port is shared with every end-to-end run on the machine: the whole run
holds /tmp/vl40d-e2e.lock, and ends only the processes it started.

Environment: BENCH_ROUNDS (default 5), BENCH_SCALE (request counts are
multiplied by it; default 1).
"""
import argparse
import datetime
import fcntl
import json
import os
import platform
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LOCK = "/tmp/vl40d-e2e.lock"
HOST, PORT = "127.0.0.1", 1237

# The virtual token for each part: no latency for the message path; 1 ms per
# transfer, like the real token's USB sleep, for the storage read; a token
# that answers "not yet" BUSY_POLLS times per exchange, so the service polls.
VTOKEN_FAST = "latency_us=0"
VTOKEN_SLOW = "latency_us=1000"
BUSY_POLLS = 2
VTOKEN_BUSY = f"busy={BUSY_POLLS}"
BUSY_REQUESTS = 2

STORAGE = 6144          # bytes read back for G5
PIECE = 60              # the most one read carries
READS = -(-STORAGE // PIECE)          # 103
SLEEPS = 2 * READS                    # a SET_REPORT and a GET_REPORT per read
G5_PASSES = 3
IDLE_CONNS = 1000
CONN_STEPS = (1, 10, 50, 200)         # the plot's x axis

TARGETS = {  # figure -> (comparison, target)
    "G1 getsn": ("<=", 1.05),
    "G1 genrandom": ("<=", 1.2),
    "G2 getsn": (">=", 0.85),
    "G2 genrandom": (">=", 0.8),
    "G4": ("<=", 1.02),
    "G5": ("<=", 1.02),
    "G6": ("<=", 0.1),
    "G7": ("<=", 0.5),
}
LABELS = {
    "G1 getsn": "G1 round trip p50, 1 connection, GetSN before open ÷ floor",
    "G1 genrandom": "G1 round trip p50, 1 connection, GenRandom (zero latency) ÷ floor",
    "G2 getsn": "G2 throughput, 50 connections × 8 in flight, GetSN before open ÷ floor",
    "G2 genrandom": "G2 throughput, 50 connections × 1, GenRandom ÷ floor",
    "G4": f"G4 memory per idle connection ({IDLE_CONNS} connections) ÷ floor",
    "G5": f"G5 {STORAGE}-byte storage read ({READS} reads) ÷ ({SLEEPS} × measured 1 ms sleep"
          f" + {READS} floor round trips)",
    "G6": "G6 CPU while a request waits on a busy token ÷ wall (%)",
    "G7": "G7 connection set-up p50 through the router − direct (ms)",
}
# Connections set up each way per round for G7.
SETUPS = 1000


def free_port():
    """A loopback port nobody listens on now, for the floor beside the service."""
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def log(*args):
    print("run_bench:", *args, file=sys.stderr, flush=True)


def port_open(port=PORT):
    try:
        with socket.create_connection((HOST, port), timeout=0.2):
            return True
    except OSError:
        return False


class Server:
    """vl40d (always on 127.0.0.1:1237) or echo_floor (on the port given),
    started and stopped by its pid."""

    def __init__(self, build, run_dir, kind, vtoken=None, port=PORT, router=None):
        self.kind = kind
        self.port = port if kind == "floor" else PORT
        # A vl40d behind the router holds no port of its own.
        self.holds_port = not (kind == "vl40d" and router)
        out = open(run_dir / f"{kind}.out", "wb")
        err = open(run_dir / f"{kind}.err", "wb")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VL40D_") and k not in ("VL40_VTOKEN", "LD_PRELOAD")}
        if kind == "router":
            env["VL40D_ROUTER_SOCKET"] = str(router)
            argv = [str(build / "vl40d-router")]
        elif kind == "vl40d":
            # The computer's router is never the measured one: the service
            # holds the port itself, or registers with the bench's router.
            env["VL40D_ROUTER_SOCKET"] = str(router or run_dir / "no-router.sock")
            env["VL40D_ROUTER_USER"] = str(os.geteuid())
            env["LD_PRELOAD"] = str(build / "libvl40vtoken.so")
            env["VL40_VTOKEN"] = vtoken
            argv = [str(build / "vl40d")]
        if kind == "floor":
            argv = [str(build / "bench" / "echo_floor"), str(self.port)]
        self.err_path = run_dir / f"{kind}.err"
        self.out_path = run_dir / f"{kind}.out"
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err)
        out.close()
        err.close()
        deadline = time.monotonic() + 30
        while not port_open(self.port) or (
                not self.holds_port and
                "registered with the router" not in self.err_path.read_text(errors="replace")):
            if self.proc.poll() is not None:
                raise RuntimeError(f"{kind} ended with {self.proc.returncode} before listening:\n"
                                   + self.out_path.read_text(errors="replace")[-500:]
                                   + self.err_path.read_text(errors="replace")[-500:])
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{kind} did not listen on {HOST}:{self.port}")
            time.sleep(0.02)

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The next server must find the port free.
        deadline = time.monotonic() + 10
        while self.holds_port and port_open(self.port) and time.monotonic() < deadline:
            time.sleep(0.02)


class Bench:
    def __init__(self, build, run_dir, scale):
        self.build = build
        self.run_dir = run_dir
        self.scale = scale
        self.loadgen = build / "bench" / "loadgen"

    def n(self, count):
        return max(1, int(count * self.scale))

    def load(self, server, *args, seconds=120):
        argv = [str(self.loadgen), "--port", str(server.port), "--server-pid", str(server.pid),
                "--seconds", str(seconds), *map(str, args)]
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=seconds + 60)
        if r.returncode != 0 or "errors=0" not in r.stdout:
            raise RuntimeError(f"loadgen {' '.join(map(str, args))} against {server.kind} failed "
                               f"({r.returncode}):\n{r.stdout}{r.stderr}")
        fields = dict(kv.split("=", 1) for kv in r.stdout.split())
        if fields.get("truncated") == "1":
            log(f"warning: {' '.join(map(str, args))} hit its time bound")
        return {k: (float(v) if k not in ("method",) else v) for k, v in fields.items()}

    def sleep_us(self):
        r = subprocess.run([str(self.loadgen), "--sleep-probe", str(SLEEPS)],
                           stdout=subprocess.PIPE, text=True, check=True)
        return float(dict(kv.split("=", 1) for kv in r.stdout.split())["sleep_us"])

    def message_path(self, order):
        """G1, G2, G4, the plot and the floor's G5 term. Both servers run at
        once (the floor on a port of its own) and every load is put on one
        and then on the other, so each pair is measured seconds apart."""
        servers = {}
        res = {"vl40d": {}, "floor": {}}
        try:
            servers["vl40d"] = Server(self.build, self.run_dir, "vl40d", VTOKEN_FAST)
            servers["floor"] = Server(self.build, self.run_dir, "floor", port=free_port())

            def both(name, *args):
                for kind in order:
                    res[kind][name] = self.load(servers[kind], *args)

            # Memory first, on fresh processes, before any load has grown their heaps.
            both("idle", "--idle", "--conns", IDLE_CONNS)
            both("prepared", "--prepare", "--storage", 0)
            both("g1 getsn", "--conns", 1, "--depth", 1, "--requests", self.n(5000))
            both("g1 genrandom", "--conns", 1, "--depth", 1, "--method", "genrandom", "--open",
                 "--requests", self.n(5000))
            both("g2 getsn", "--conns", 50, "--depth", 8, "--requests", self.n(60000))
            both("g2 genrandom", "--conns", 50, "--depth", 1, "--method", "genrandom", "--open",
                 "--requests", self.n(20000))
            for c in CONN_STEPS[1:]:
                both(f"conns {c}", "--conns", c, "--depth", 1,
                     "--requests", self.n(max(6000, 100 * c)))
            for kind in order:
                res[kind]["conns 1"] = res[kind]["g1 getsn"]
            # One read's round trip on the floor, for G5's denominator.
            res["floor"]["reads"] = self.load(
                servers["floor"], "--conns", 1, "--depth", 1, "--method", "read", "--storage",
                STORAGE, "--warmup", READS, "--requests", self.n(10 * READS))
        finally:
            for srv in servers.values():
                srv.stop()
        return res

    def storage_read(self):
        """G5: the whole storage read back from a token that sleeps 1 ms per transfer."""
        srv = Server(self.build, self.run_dir, "vl40d", VTOKEN_SLOW)
        passes = []
        try:
            self.load(srv, "--prepare", "--storage", STORAGE)
            # A few passes, each beside its own measure of the sleep: a sleep
            # stretches with the machine's load, and the pass must be set
            # against the sleep of its own moment.
            sleep = self.sleep_us()
            for _ in range(G5_PASSES):
                r = self.load(srv, "--conns", 1, "--depth", 1, "--method", "read", "--open",
                              "--storage", STORAGE, "--warmup", 0, "--requests", READS)
                after = self.sleep_us()
                r["sleep_us"] = (sleep + after) / 2
                sleep = after
                passes.append(r)
        finally:
            srv.stop()
        return passes

    def busy_wait(self):
        """G6: the service's CPU while its requests wait on a token that is busy."""
        srv = Server(self.build, self.run_dir, "vl40d", VTOKEN_BUSY)
        try:
            self.load(srv, "--prepare", "--storage", 0)
            return self.load(srv, "--conns", 1, "--depth", 1, "--method", "genrandom", "--open",
                             "--warmup", 0, "--requests", BUSY_REQUESTS)
        finally:
            srv.stop()

    def setups(self, count):
        """Connection set-up times in µs: TCP connect, the opening handshake
        and its 101, one connection after another."""
        request = (f"GET / HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode()
        times = []
        for _ in range(count):
            start = time.perf_counter_ns()
            with socket.create_connection((HOST, PORT), timeout=10) as s:
                s.sendall(request)
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                times.append((time.perf_counter_ns() - start) / 1000)
                if not head.startswith(b"HTTP/1.1 101"):
                    raise RuntimeError(f"a set-up was refused: {head[:80]!r}")
        return times

    def handoff(self, order):
        """G7: what the router's hand-off costs a page's connection set-up,
        against the service holding the port itself."""
        res = {}
        folder = self.run_dir / "router"
        folder.mkdir(mode=0o755, exist_ok=True)
        sock = folder / "router.sock"
        for how in order:
            servers = []
            try:
                if how == "router":
                    servers.append(Server(self.build, self.run_dir, "router", router=sock))
                servers.append(Server(self.build, self.run_dir, "vl40d", VTOKEN_FAST,
                                      router=sock if how == "router" else None))
                self.setups(100)  # warm-up
                res[how] = statistics.median(self.setups(self.n(SETUPS)))
            finally:
                for srv in reversed(servers):
                    srv.stop()
        return res

    def round(self, i):
        order = ("vl40d", "floor") if i % 2 == 0 else ("floor", "vl40d")
        t = time.monotonic()
        out = self.message_path(order)
        log(f"round {i + 1}: message path in {time.monotonic() - t:.1f} s")
        t = time.monotonic()
        out["g5"] = self.storage_read()
        out["g6"] = self.busy_wait()
        log(f"round {i + 1}: storage read and busy token in {time.monotonic() - t:.1f} s")
        t = time.monotonic()
        out["g7"] = self.handoff(("router", "direct") if i % 2 == 0 else ("direct", "router"))
        log(f"round {i + 1}: set-ups through the router and direct in "
            f"{time.monotonic() - t:.1f} s")
        return out


def figures(rnd):
    """Every figure of one round, as a ratio within that round."""
    v, f = rnd["vl40d"], rnd["floor"]
    floor_reads = f["reads"]["p50_us"] / 1e6 * READS
    return {
        "G1 getsn": v["g1 getsn"]["p50_us"] / f["g1 getsn"]["p50_us"],
        "G1 genrandom": v["g1 genrandom"]["p50_us"] / f["g1 genrandom"]["p50_us"],
        "G2 getsn": v["g2 getsn"]["throughput"] / f["g2 getsn"]["throughput"],
        "G2 genrandom": v["g2 genrandom"]["throughput"] / f["g2 genrandom"]["throughput"],
        "G4": v["idle"]["rss_per_conn_kb"] / f["idle"]["rss_per_conn_kb"],
        "G5": med([p["elapsed_s"] / (SLEEPS * p["sleep_us"] / 1e6 + floor_reads)
                   for p in rnd["g5"]]),
        "G6": 100.0 * rnd["g6"]["cpu_of_wall"],
        "G7": (rnd["g7"]["router"] - rnd["g7"]["direct"]) / 1000,
    }


def med(values):
    return statistics.median(values)


def fmt(x, digits=3):
    return f"{x:.{digits}f}"


def write_plot(rounds, run_dir, png):
    data = run_dir / "conns.dat"
    with open(data, "w") as d:
        d.write("# conns vl40d_p50 floor_p50 vl40d_p99 floor_p99 (us, median over rounds)\n")
        for c in CONN_STEPS:
            row = [med([r[k][f"conns {c}"][q] for r in rounds])
                   for q in ("p50_us", "p99_us") for k in ("vl40d", "floor")]
            d.write(f"{c} {row[0]} {row[1]} {row[2]} {row[3]}\n")
    script = f"""
set terminal pngcairo size 720,440 font ",10"
set output "{png}"
set title "Round trip against connections (GetSN before open, 1 in flight each; median of rounds)"
set xlabel "connections"
set ylabel "round trip (µs)"
set logscale xy
set xrange [0.8:260]
set xtics ({", ".join(str(c) for c in CONN_STEPS)})
set key top left
set grid
plot "{data}" using 1:2 with linespoints lw 2 pt 7 lc rgb "#c0392b" title "vl40d p50", \\
     "{data}" using 1:3 with linespoints lw 2 pt 7 lc rgb "#2471a3" title "floor p50", \\
     "{data}" using 1:4 with linespoints dt 2 pt 6 lc rgb "#c0392b" title "vl40d p99", \\
     "{data}" using 1:5 with linespoints dt 2 pt 6 lc rgb "#2471a3" title "floor p99"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def write_results(rounds, path, png_name, elapsed, build):
    per_round = [figures(r) for r in rounds]
    lines = []
    now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    lines += [
        "# vl40d against the floor of its own stack",
        "",
        f"Written by `make bench` ({now}; {len(rounds)} rounds in {elapsed:.0f} s; "
        f"{os.cpu_count()} CPUs, Linux {platform.release()}; build `{build.name}`). "
        "Every figure is a ratio taken within one round (vl40d and the floor given the same load "
        "one right after the other), then the min, median and max over "
        "the rounds. The target is met when the median is on its side.",
        "",
        "| figure | min | median | max | target | met |",
        "|---|---|---|---|---|---|",
    ]
    for key, label in LABELS.items():
        vals = [f[key] for f in per_round]
        op, target = TARGETS[key]
        m = med(vals)
        met = m <= target if op == "<=" else m >= target
        digits = 3 if key != "G6" else 4
        lines.append(f"| {label} | {fmt(min(vals), digits)} | {fmt(m, digits)} | "
                     f"{fmt(max(vals), digits)} | {op} {target} | {'yes' if met else 'no'} |")

    def both(part, q, digits=2):
        return (fmt(med([r["vl40d"][part][q] for r in rounds]), digits),
                fmt(med([r["floor"][part][q] for r in rounds]), digits))

    lines += [
        "",
        "## Absolute values (median over rounds; they drift, the ratios above hold)",
        "",
        "| run | server | requests/s | p50 µs | p99 µs | p99.9 µs | server CPU µs/request | reply bytes |",
        "|---|---|---|---|---|---|---|---|",
    ]
    runs = [("g1 getsn", "1 conn × 1, GetSN before open"),
            ("g1 genrandom", "1 conn × 1, GenRandom"),
            ("g2 getsn", "50 conns × 8, GetSN before open"),
            ("g2 genrandom", "50 conns × 1, GenRandom")]
    runs += [(f"conns {c}", f"{c} conns × 1, GetSN before open") for c in CONN_STEPS[1:]]
    for part, title in runs:
        for i, kind in enumerate(("vl40d", "floor")):
            vals = [both(part, q, d)[i] for q, d in
                    (("throughput", 0), ("p50_us", 1), ("p99_us", 1), ("p999_us", 1),
                     ("cpu_us_per_req", 2), ("reply_bytes", 1))]
            lines.append(f"| {title} | {kind} | " + " | ".join(vals) + " |")
    cpu_ratio = {part: [r["vl40d"][part]["cpu_us_per_req"] / r["floor"][part]["cpu_us_per_req"]
                        for r in rounds] for part, _ in runs[:4]}
    g5 = rounds
    lines += [
        "",
        "Server CPU per request ÷ floor (median): " + ", ".join(
            f"{title} {fmt(med(v), 2)}" for (part, title), v in zip(runs, cpu_ratio.values())) + ".",
        "",
        f"Memory per idle connection: vl40d {both('idle', 'rss_per_conn_kb')[0]} KB, "
        f"floor {both('idle', 'rss_per_conn_kb')[1]} KB (resident set grown by {IDLE_CONNS} "
        "handshaken idle connections on a fresh process, ÷ connections).",
        "",
        f"Storage read: {READS} reads took {fmt(med([p['elapsed_s'] for r in g5 for p in r['g5']]) * 1e3, 1)} ms; "
        f"usleep(1000) measured {fmt(med([p['sleep_us'] for r in g5 for p in r['g5']]), 1)} µs here; one floor "
        f"read round trip (p50) {fmt(med([r['floor']['reads']['p50_us'] for r in g5]), 1)} µs.",
        "",
        f"Connection set-up (connect, handshake, 101; p50 of {SETUPS} one after another): "
        f"through the router {fmt(med([r['g7']['router'] for r in rounds]), 1)} µs, "
        f"vl40d holding the port {fmt(med([r['g7']['direct'] for r in rounds]), 1)} µs.",
        "",
        f"Busy token: {BUSY_REQUESTS} GenRandom requests, each exchange answered \"not yet\" "
        f"{BUSY_POLLS} times, took {fmt(med([r['g6']['elapsed_s'] for r in rounds]), 2)} s of wall "
        f"and {fmt(med([r['g6']['cpu_ns'] for r in rounds]) / 1e3, 0)} µs of the service's CPU.",
        "",
        f"![round trip against connections]({png_name})",
        "",
        "## How the figures are taken",
        "",
        "- vl40d listens on 127.0.0.1:1237 and the floor beside it on a free loopback port; "
        "each load is put on one and then on the other (the order alternating between rounds).",
        "- `bench/echo_floor` is the floor: the service's endpoint settings (websocketpp with "
        "`config::asio`, every error channel but devel, every access channel but frame_payload "
        "and devel, to standard output and error, address reuse, 1 MiB message and body limits, "
        "the raised descriptor limit) and a reply as long as the service's to each request "
        "(GetSN before open: false, `\"2\"`; GenRandom: 32 hex digits; Read: the bytes asked "
        "for); the reply bytes column shows the lengths agree.",
        "- `bench/loadgen` (one thread, WebSocket framing by hand over asio) keeps D requests "
        "in flight on each of C connections, checks each reply's MsgId, Result and Response "
        "length against its request, and reads the server's CPU time from "
        "`/proc/PID/task/*/schedstat` (utime+stime from `/proc/PID/stat` as a check).",
        "- vl40d runs over the virtual token (`LD_PRELOAD=libvl40vtoken.so`): "
        f"`VL40_VTOKEN={VTOKEN_FAST}` for G1, G2, G4 and the plot; `{VTOKEN_SLOW}` for G5, "
        f"with the whole storage written first (so every read returns all its bytes); "
        f"`{VTOKEN_BUSY}` for G6, where the service sleeps between polls.",
        "- G1: p50 round trip with one request in flight on one connection. G2: replies per "
        "second. G4: resident set growth per connection. G5: wall time of the reads in order "
        f"over one connection ÷ ({SLEEPS} × this machine's usleep(1000) + {READS} × the floor's "
        f"read round trip, p50; the median of {G5_PASSES} passes, each set against a measure of the sleep taken beside it). G6: the service's CPU time ÷ wall time over requests that wait on "
        "the busy token. G7: the p50 of connection set-ups (TCP connect, opening handshake, "
        "its 101) through `vl40d-router` to a registered vl40d, less the p50 with vl40d "
        "holding the port itself, in ms; both from Python, one connection after another, "
        "the order alternating between rounds.",
        "",
        "Run it: `make bench` (all rounds; under ten minutes) or "
        "`BENCH_ROUNDS=1 make bench` for a quick look. Raw numbers of the last run: "
        "`<build>/bench-run/rounds.json`.",
        "",
    ]
    path.write_text("\n".join(lines))
    return per_round


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", "5")))
    ap.add_argument("--scale", type=float, default=float(os.environ.get("BENCH_SCALE", "1")))
    ap.add_argument("--out", default=str(ROOT / "bench" / "results.md"))
    args = ap.parse_args()
    build = Path(args.build).resolve()
    for need in (build / "vl40d", build / "vl40d-router", build / "libvl40vtoken.so",
                 build / "bench" / "echo_floor",
                 build / "bench" / "loadgen"):
        if not need.exists():
            sys.exit(f"run_bench: {need} is missing: build first")
    run_dir = build / "bench-run"
    run_dir.mkdir(exist_ok=True)
    out = Path(args.out).resolve()
    png = out.with_suffix(".png")

    with open(LOCK, "a") as lock:
        log(f"waiting for {LOCK}")
        fcntl.flock(lock, fcntl.LOCK_EX)
        if port_open():
            sys.exit(f"run_bench: {HOST}:{PORT} is taken by a process this run did not start")
        bench = Bench(build, run_dir, args.scale)
        start = time.monotonic()
        rounds = []
        for i in range(args.rounds):
            rounds.append(bench.round(i))
        elapsed = time.monotonic() - start
    (run_dir / "rounds.json").write_text(json.dumps(rounds, indent=1))
    write_plot(rounds, run_dir, png)
    per_round = write_results(rounds, out, png.name, elapsed, build)
    print(out.read_text())
    log(f"{len(rounds)} rounds in {elapsed:.0f} s; wrote {out} and {png}")
    for i, f in enumerate(per_round):
        log(f"round {i + 1}: " + ", ".join(f"{k} {v:.3f}" for k, v in f.items()))


if __name__ == "__main__":
    main()
