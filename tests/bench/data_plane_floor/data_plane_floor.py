#!/usr/bin/python3
"""The data plane of the built tolv-service against the floor on loopback, for one run.

A `core --local` run proxies a game client's datagrams to an echo game server; its fake control
plane answers the route request so that the decision goes direct (one run) or overlay, through a
fake entry node that answers each data frame with a return frame (the other run). Beside it run a
direct path to the same echo, a bare single-threaded relay to it and the same relay sending each
datagram's delayed duplicate to a sink (tolv_udp_floor). The overlay road sends such duplicates
too, so it is held against the copy-relay; a second pass of it with its delayed copies switched
off (the routing test overrides) is held against the plain relay. Printed at the end, in one table:
  goal 1  ping-pong RTT of the paths per road, paths alternated, each path's best of the rounds
          per percentile, the added RTT (path minus direct) and service/floor ratios;
  goal 2  a paced load each way through one flow: CPU of the floor and of the service, loss, and
          the datagrams the system dropped at the process's full sockets (/proc/net/udp);
  goal 3  a game's rate over the overlay road: the service's CPU and its threads' wake-ups;
  goal 4  allocations per packet of the in-process loopback data-plane harness;
  goal 5  idle, capture on, no traffic: CPU, resident memory, threads and their wake-ups;
  goal 6  the active-route prober's share of a core against its plan floor (the plan's wake-ups,
          sends and reading of its replies on one bare thread).
CPU figures come from /proc. Takes about ten minutes with the defaults; --quick shortens all.
--cores pins the bench and everything it starts to a set of cores.

Usage: /usr/bin/python3 tests/bench/data_plane_floor/data_plane_floor.py [BUILD_DIR] [options]
"""

import argparse
import contextlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
os.environ.setdefault("TOLV_GRPC_TEST_UTIL", os.path.join(ROOT, "components/client/service/src/grpc/tests"))
sys.path.insert(0, os.path.join(ROOT, "tests/integration/control_api"))
from active_route_quality_test import loopback_answer  # noqa: E402
from control_plane_routing_test import (BOOTSTRAP, MEASURED_BUDGET_MS, SNAPSHOT, FakeControlPlane,  # noqa: E402
                                        log_events, routing_args)
from local_proxy_test import free_udp_port  # noqa: E402
from measurement_test import UdpPeer, node_echo  # noqa: E402
from service_process import Service, free_port, proc_net_rows  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
# Fault net only: a healthy run reaches each of these within seconds.
WAIT = 60
ROADS = ("direct", "overlay")
# Each road's passes: (name, the floor its goals are held against, delayed copies off).
PASSES = {"direct": (("direct", "relay", False),),
          "overlay": (("overlay", "copyrelay", False), ("overlay, no copy", "relay", True))}
ALL_PASSES = tuple(p for road in ROADS for p in PASSES[road])
# The delayed copy's default delay.
COPY_DELAY_MS = 10
PERCENTILES = ("p50", "p99", "p999")
GOAL_P50, GOAL_P99, GOAL_CPU, GOAL_GAME_PCT, GOAL_IDLE_PCT, GOAL_IDLE_MB, GOAL_PROBER = 1.3, 2.0, 1.5, 1.0, 0.1, 32, 1.5


def note(text):
    print(text, file=sys.stderr, flush=True)


# ---- /proc ----

def cpu_seconds(path):
    """utime + stime of /proc/<pid> or /proc/<pid>/task/<tid>."""
    with open(path + "/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()  # fields from the third (state) on
    return (int(fields[11]) + int(fields[12])) / TICKS


def status(path):
    with open(path + "/status") as f:
        return dict(line.split(":", 1) for line in f if ":" in line)


def threads(pid):
    """tid -> (name, CPU seconds, voluntary context switches) of each thread."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s" % (pid, tid)
        try:
            with open(base + "/comm") as f:
                name = f.read().strip()
            out[int(tid)] = (name, cpu_seconds(base), int(status(base)["voluntary_ctxt_switches"]))
        except (OSError, KeyError, ValueError):
            pass  # the thread ended meanwhile
    return out


def socket_inodes(pid):
    inodes = set()
    base = "/proc/%d/fd" % pid
    for fd in os.listdir(base):
        try:
            target = os.readlink(os.path.join(base, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def udp_drops(pid):
    """Datagrams the system dropped at the process's UDP sockets (full receive buffers)."""
    inodes = socket_inodes(pid)
    return sum(int(fields[12]) for fields in proc_net_rows("udp", "udp6")
               if len(fields) >= 13 and fields[9] in inodes)


class CpuWindow:
    """A process's CPU (and its threads') from entering to leaving the block."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        self.start_drops = udp_drops(self.pid)
        self.start = time.monotonic()
        self.start_cpu = cpu_seconds("/proc/%d" % self.pid)
        self.start_threads = threads(self.pid)
        return self

    def __exit__(self, *exc):
        self.seconds = time.monotonic() - self.start
        self.cpu = cpu_seconds("/proc/%d" % self.pid) - self.start_cpu
        self.drops = udp_drops(self.pid) - self.start_drops
        before = self.start_threads
        # (name, tid, CPU seconds, voluntary switches) of the threads alive throughout, busiest first.
        self.per_thread = sorted(((name, tid, cpu - before[tid][1], switches - before[tid][2])
                                  for tid, (name, cpu, switches) in threads(self.pid).items() if tid in before),
                                 key=lambda t: (-t[2], -t[3], t[1]))
        return False

    @property
    def pct(self):
        return self.cpu / self.seconds * 100.0


# ---- tolv_udp_floor ----

class Peer:
    """A server mode of tolv_udp_floor; it prints its port once bound."""

    def __init__(self, tool, *args):
        self.proc = subprocess.Popen([tool, *map(str, args)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            self.close()
            raise RuntimeError("%s %s did not start" % (tool, args))
        self.port = int(line[1])
        self.addr = "127.0.0.1:%d" % self.port

    @property
    def pid(self):
        return self.proc.pid

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def tool_run(tool, *args, timeout):
    done = subprocess.run([tool, *map(str, args)], capture_output=True, text=True, timeout=timeout)
    words = done.stdout.split()
    return dict(zip(words, words[1:]))  # each figure follows its name


def ping(tool, port, count, size):
    """replies, and p50/p99/p999 in µs (None without replies)."""
    got = tool_run(tool, "ping", port, count, size, timeout=count * 0.2 + 60)
    received = int(got.get("replies", "0/0").split("/")[0])
    return received, {p: float(got[p]) if received else None for p in PERCENTILES}


def load(tool, port, rate, seconds, size):
    got = tool_run(tool, "load", port, rate, seconds, size, timeout=seconds + 60)
    return {k: int(got.get(k, 0)) for k in ("sent", "received", "lost", "send_errors")}


# ---- the service ----

class Road:
    """One `core --local` run whose route answer makes the decision go `name`."""

    def __init__(self, name, binary, tool, home, echo_port):
        self.name = name
        self.echo_port = echo_port
        self.stack = contextlib.ExitStack()
        try:
            self.start(binary, tool, home)
        except BaseException:
            self.stack.close()
            raise

    def start(self, binary, tool, home):
        egress = UdpPeer(node_echo)
        self.stack.callback(egress.close)
        silent = UdpPeer(lambda data: None)
        self.stack.callback(silent.close)
        if self.name == "overlay":
            entry = Peer(tool, "entry", 0)
            self.stack.callback(entry.close)
            answer = loopback_answer(silent.addr, entry.addr, egress.addr)
        else:
            answer = loopback_answer(egress.addr, silent.addr, egress.addr)
        plane = FakeControlPlane(BOOTSTRAP, SNAPSHOT, 0, answer)
        self.stack.callback(plane.stop)
        self.listen = free_udp_port()
        self.service = Service(binary, os.path.join(home, self.name), "tcp://127.0.0.1:%d" % free_port(),
                               extra_args=routing_args(self.listen, self.echo_port, plane.base_url,
                                                       MEASURED_BUDGET_MS))
        self.stack.callback(self.stop)
        self.wait_log("active route quality probe runner spawned")

    @property
    def pid(self):
        return self.service.pid

    def stop(self):
        try:
            self.service.unary("Shutdown")
            self.service.wait()
        except Exception:  # noqa: BLE001 - it is going away either way
            self.service.kill()

    def close(self):
        self.stack.close()

    def logged(self, message):
        return log_events(self.service.log(), message)

    def wait_log(self, message, test=lambda e: True, timeout=WAIT, each=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if each is not None:
                each()
            found = [e for e in self.logged(message) if test(e)]
            if found:
                return found[0]
            if self.service.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("%s road: no \"%s\" in the service's log:\n%s%s" %
                           (self.name, message, self.service.log()[-4000:], self.service.err()[-2000:]))

    def flowing(self):
        """Sends through the proxy until the echo comes back: the first datagrams of a destination
        wait for its forwarding decision, which must be this road's."""
        dest = "127.0.0.1:%d" % self.echo_port
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as game:
            game.bind(("127.0.0.1", 0))
            game.settimeout(0.05)
            ready = self.wait_log("forwarding decision ready", lambda e: e.get("dest") == dest,
                                  each=lambda: game.sendto(b"warm-up!", ("127.0.0.1", self.listen)))
            if ready.get("selection") != self.name:
                raise RuntimeError("%s road: the decision went %s: %r" % (self.name, ready.get("selection"), ready))
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                game.sendto(b"warm-up!", ("127.0.0.1", self.listen))
                try:
                    game.recv(4096)
                    return
                except socket.timeout:
                    pass
        raise RuntimeError("%s road: no echo through the service" % self.name)


# ---- the measurements ----

def pass_paths(floor):
    """The paths a pass measures: the direct one, the floors, the service."""
    return ("direct", "relay") + (("copyrelay",) if floor == "copyrelay" else ()) + ("service",)


def rtt(args, tool, road, peers, floor):
    """Each path's best of the rounds per percentile, and its replies over all rounds."""
    paths = pass_paths(floor)
    ports = {"direct": road.echo_port, "relay": peers["relay"].port, "copyrelay": peers["copyrelay"].port,
             "service": road.listen}
    best = {path: {p: None for p in PERCENTILES} for path in paths}
    replies = {path: 0 for path in paths}
    for round_number in range(args.rounds):
        for path in paths:
            if path == "service":
                road.flowing()
            got, figures = ping(tool, ports[path], args.pings, args.size)
            note("  %s road, round %d, %s: %d replies %s" % (road.name, round_number + 1, path, got, figures))
            replies[path] += got
            for p in PERCENTILES:
                if figures[p] is not None and (best[path][p] is None or figures[p] < best[path][p]):
                    best[path][p] = figures[p]
    return best, replies


def cpu_under_load(args, tool, road, peers, floor):
    out = {}
    for path in pass_paths(floor)[1:]:
        port, pid = (road.listen, road.pid) if path == "service" else (peers[path].port, peers[path].pid)
        if path == "service":
            road.flowing()
        with CpuWindow(pid) as window:
            counts = load(tool, port, args.load_rate, args.load_seconds, args.size)
        out[path] = dict(counts, cpu=window.cpu, pct=window.cpu / args.load_seconds * 100.0, drops=window.drops)
        note("  %s road, load through the %s: %r" % (road.name, path, out[path]))
    return out


def set_delayed_copy(road, on):
    # disable_delayed_copy = 5 (a varint): the override the routing tests use.
    road.service.unary_raw("SetRoutingTestOverrides", b"" if on else b"\x28\x01")


def game_rate(args, tool, road):
    road.flowing()
    try:
        road.wait_log("active route quality probing started", timeout=10)
    except RuntimeError:
        note("  overlay road: the prober did not start probing")
    with CpuWindow(road.pid) as window:
        counts = load(tool, road.listen, args.game_rate, args.game_seconds, args.size)
    return window, counts


def idle(args, road):
    time.sleep(args.settle)
    with CpuWindow(road.pid) as window:
        time.sleep(args.idle_seconds)
    s = status("/proc/%d" % road.pid)
    return window.pct, int(s["VmRSS"].split()[0]) / 1024.0, int(s["Threads"]), window


def bench(binary, pattern, env=None):
    done = subprocess.run([binary, "--benchmark_filter=" + pattern, "--benchmark_format=json"],
                          capture_output=True, text=True, env=dict(os.environ, **(env or {})))
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (binary, done.stderr[-2000:]))
    return {b["name"].split("/")[0]: b for b in json.loads(done.stdout)["benchmarks"]}


# ---- the table ----

def fmt(value, digits=1, suffix=""):
    return "-" if value is None else "%.*f%s" % (digits, value, suffix)


def ratio(a, b):
    return None if a is None or b is None or b <= 0 else a / b


def verdict(value, goal):
    return "" if value is None else ("meets" if value <= goal else "misses")


def table(args, figures):
    lines = ["", "Data plane against the floor (loopback, %d-byte datagrams)" % args.size]
    passes = [p for p in ALL_PASSES if p[0] in figures]
    if passes:
        lines += ["", "Goal 1: ping-pong RTT in µs, %d pings a path a round, %d rounds alternated, each path's best"
                  % (args.pings, args.rounds),
                  "%-16s %-9s %13s %8s %8s %8s %10s %10s %10s" % ("road", "path", "replies", "p50", "p99", "p99.9",
                                                                  "added p50", "added p99", "added p99.9")]
        for name, floor, _ in passes:
            best, replies = figures[name]["rtt"]
            direct = best["direct"]
            added = {path: {p: None if best[path][p] is None or direct[p] is None else best[path][p] - direct[p]
                            for p in PERCENTILES} for path in best}
            for path in pass_paths(floor):
                lines.append("%-16s %-9s %13s %8s %8s %8s %10s %10s %10s" % (
                    name, path, "%d/%d" % (replies[path], args.pings * args.rounds),
                    *(fmt(best[path][p]) for p in PERCENTILES),
                    *(("",) * 3 if path == "direct" else (fmt(added[path][p]) for p in PERCENTILES))))
            for against in ("relay", "copyrelay"):
                if against not in best:
                    continue
                r = {p: ratio(added["service"][p], added[against][p]) for p in PERCENTILES}
                goal = against == floor
                lines.append("%-16s added RTT service/%s: p50 %s%s, p99 %s%s, p99.9 %s" % (
                    name, against,
                    fmt(r["p50"], 2, "x"), " (goal <= %.1fx, %s)" % (GOAL_P50, verdict(r["p50"], GOAL_P50)) if goal else "",
                    fmt(r["p99"], 2, "x"), " (goal <= %.1fx, %s)" % (GOAL_P99, verdict(r["p99"], GOAL_P99)) if goal else "",
                    fmt(r["p999"], 2, "x")))
        lines += ["", "Goal 2: %d datagrams a second each way through one flow for %d s; dropped: datagrams the "
                  "system dropped at the process's full sockets" % (args.load_rate, args.load_seconds),
                  "%-16s %-9s %9s %9s %7s %8s %11s %9s %8s" % ("road", "path", "sent", "received", "lost", "dropped",
                                                                "send errors", "CPU s", "% core")]
        for name, floor, _ in passes:
            load_figures = figures[name]["load"]
            for path in pass_paths(floor)[1:]:
                f = load_figures[path]
                lines.append("%-16s %-9s %9d %9d %7d %8d %11d %9.2f %8.1f" % (
                    name, path, f["sent"], f["received"], f["lost"], f["drops"], f["send_errors"], f["cpu"], f["pct"]))
            for against in ("relay", "copyrelay"):
                if against not in load_figures:
                    continue
                r = ratio(load_figures["service"]["cpu"], load_figures[against]["cpu"])
                more_lost = max(load_figures["service"]["lost"] - load_figures[against]["lost"], 0)
                goal = against == floor
                lines.append("%-16s CPU service/%s %s%s; lost beyond the %s's: %d%s" % (
                    name, against, fmt(r, 2, "x"),
                    " (goal <= %.1fx, %s)" % (GOAL_CPU, verdict(r, GOAL_CPU)) if goal else "", against, more_lost,
                    " (goal 0, %s)" % ("meets" if more_lost == 0 else "misses") if goal else ""))
    share = figures.get("prober", {}).get("share")
    if "game" in figures:
        window, counts = figures["game"]
        without = None if share is None else window.pct - share
        lines += ["", "Goal 3: overlay road, %d datagrams a second each way for %d s (%d sent, %d received)"
                  % (args.game_rate, args.game_seconds, counts["sent"], counts["received"]),
                  "process: %.2f %% of a core; less the prober's share (goal 6): %s (goal <= %.1f %%, %s)"
                  % (window.pct, fmt(without, 2, " %"), GOAL_GAME_PCT, verdict(without, GOAL_GAME_PCT)),
                  "%-16s %8s %8s %22s" % ("thread", "tid", "% core", "voluntary switches/s")]
        for name, tid, cpu, switches in window.per_thread:
            lines.append("%-16s %8d %8.2f %22.1f" % (name, tid, cpu / window.seconds * 100.0,
                                                     switches / window.seconds))
    if "allocs" in figures:
        allocs, rounds = figures["allocs"]
        lines += ["", "Goal 4: heap allocations per packet round trip after warm-up (in-process loopback "
                  "harness): %s, %s in %s round trips (goal 0)"
                  % (fmt(allocs, 4), "-" if allocs is None else round(allocs * rounds), rounds)]
    if "idle" in figures:
        pct, rss, count, window = figures["idle"]
        lines += ["", "Goal 5: idle %d s, capture on, no traffic: %.3f %% of a core (goal <= %.1f %%, %s), "
                  "VmRSS %.1f MiB (goal <= %d, %s), %d threads"
                  % (args.idle_seconds, pct, GOAL_IDLE_PCT, verdict(pct, GOAL_IDLE_PCT), rss, GOAL_IDLE_MB,
                     verdict(rss, GOAL_IDLE_MB), count),
                  "%-16s %8s %8s %22s" % ("thread", "tid", "% core", "voluntary switches/s")]
        for name, tid, cpu, switches in window.per_thread:
            lines.append("%-16s %8d %8.3f %22.2f" % (name, tid, cpu / window.seconds * 100.0,
                                                     switches / window.seconds))
    if "prober" in figures:
        p = figures["prober"]
        r = ratio(p["share"], p["floor"])
        lines += ["", "Goal 6: active-route prober's share %s of a core (without %s, with %s), plan floor %s "
                  "(its sends and the reading of its replies); share/floor %s (goal <= %.1fx, %s)"
                  % (fmt(p["share"], 2, " %"), fmt(p["without"], 2, " %"), fmt(p["with"], 2, " %"),
                     fmt(p["floor"], 2, " %"), fmt(r, 2, "x"), GOAL_PROBER, verdict(r, GOAL_PROBER))]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build-bench"),
                        help="build folder with the benchmarks (build-bench/)")
    parser.add_argument("--quick", action="store_true", help="every duration and count cut short")
    parser.add_argument("--roads", default="direct,overlay", help="direct, overlay or both")
    parser.add_argument("--pings", type=int, default=20000, help="pings per path and round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size", type=int, default=120, help="datagram payload bytes (10-2048)")
    parser.add_argument("--load-rate", type=int, default=10000, help="goal 2's datagrams a second")
    parser.add_argument("--load-seconds", type=int, default=30)
    parser.add_argument("--game-rate", type=int, default=20, help="goal 3's datagrams a second")
    parser.add_argument("--game-seconds", type=int, default=30)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after start-up before idle is measured")
    parser.add_argument("--prober-window", type=int, default=10, help="goal 6's seconds a window")
    parser.add_argument("--prober-pairs", type=int, default=6, help="goal 6's pairs of windows")
    parser.add_argument("--floor-seconds", type=int, default=30, help="goal 6's plan floor seconds")
    parser.add_argument("--no-benches", action="store_true", help="leave out goals 4 and 6")
    parser.add_argument("--cores", help="pin the bench and all it starts to these cores (e.g. 4-7 or 4,5)")
    args = parser.parse_args()
    if args.cores:
        cores = set()
        for part in args.cores.split(","):
            low, _, high = part.partition("-")
            cores.update(range(int(low), int(high or low) + 1))
        os.sched_setaffinity(0, cores)
    if args.quick:
        args.pings, args.load_seconds, args.game_seconds, args.idle_seconds = 2000, 5, 10, 10
        args.prober_window, args.prober_pairs, args.floor_seconds = 3, 2, 5
    roads = [r for r in args.roads.split(",") if r]
    if not set(roads) <= set(ROADS) or not 10 <= args.size <= 2048:
        parser.error("roads are direct and overlay; the size is 10 to 2048 bytes")
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    tool = os.path.join(bin_dir, "tolv_udp_floor")
    binary = os.path.join(bin_dir, "tolv-service")
    for path in (tool, binary):
        if not os.access(path, os.X_OK):
            parser.error("%s is not built (cmake --build %s --target %s)" % (path, args.build, os.path.basename(path)))

    figures = {}
    with tempfile.TemporaryDirectory(prefix="tolv-floor-") as home, contextlib.ExitStack() as stack:
        echo = Peer(tool, "echo", 0)
        stack.callback(echo.close)
        sink = Peer(tool, "sink", 0)
        stack.callback(sink.close)
        peers = {"relay": Peer(tool, "relay", 0, echo.port)}
        stack.callback(peers["relay"].close)
        peers["copyrelay"] = Peer(tool, "copyrelay", 0, echo.port, sink.port, COPY_DELAY_MS)
        stack.callback(peers["copyrelay"].close)
        for name in roads:
            note("%s road: starting the service" % name)
            road = Road(name, binary, tool, home, echo.port)
            try:
                if name == "direct":
                    note("direct road: idle for %d s" % args.idle_seconds)
                    figures["idle"] = idle(args, road)
                for pass_name, floor, copies_off in PASSES[name]:
                    if copies_off:
                        note("%s road: delayed copies off" % name)
                        set_delayed_copy(road, False)
                    road.flowing()
                    figures[pass_name] = {"rtt": rtt(args, tool, road, peers, floor)}
                    figures[pass_name]["load"] = cpu_under_load(args, tool, road, peers, floor)
                    if copies_off:
                        set_delayed_copy(road, True)
                if name == "overlay":
                    note("overlay road: a game's rate for %d s" % args.game_seconds)
                    figures["game"] = game_rate(args, tool, road)
            finally:
                road.close()
    if not args.no_benches:
        note("the loopback data-plane harness")
        runtime = bench(os.path.join(bin_dir, "tolv_runtime_bench"), "^BM_DataPlaneLoopbackRoundTrip(/|$)")
        round_trip = runtime["BM_DataPlaneLoopbackRoundTrip"]
        figures["allocs"] = (round_trip.get("allocs"), round_trip.get("iterations"))
        note("the active-route prober's share and plan floor")
        prober = bench(os.path.join(bin_dir, "tolv_probe_runners_active_route_quality_bench"),
                       "^(BM_ProberShareOnLoopback|BM_PlanFloorOnLoopback)(/|$)",
                       {"TOLV_PROBER_BENCH_WINDOW": str(args.prober_window),
                        "TOLV_PROBER_BENCH_PAIRS": str(args.prober_pairs),
                        "TOLV_PROBER_BENCH_SECONDS": str(args.floor_seconds)})
        share = prober.get("BM_ProberShareOnLoopback", {})
        figures["prober"] = {"share": share.get("prober_share_pct_of_core"),
                             "without": share.get("cpu_pct_of_core_without"),
                             "with": share.get("cpu_pct_of_core_with"),
                             "floor": prober.get("BM_PlanFloorOnLoopback", {}).get("floor_thread_cpu_pct_of_core")}
    print(table(args, figures))


if __name__ == "__main__":
    main()
