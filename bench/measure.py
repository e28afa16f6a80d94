"""Measures Quillan beside the origin direct and tinyproxy, all on 127.0.0.1 against one nginx.

Each figure of the comparison is the median of several repetitions, and the contenders take turns
within each repetition so that a noisy stretch of the machine hits all of them alike. The proxy
and the origin are started as the black-box tests start them.
"""

import collections
import dataclasses
import datetime
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
from balancer import Haproxy  # noqa: E402
from harness import LOOPBACK, WAIT, wait_until  # noqa: E402
from real_origin import Nginx, client_env, find_tool  # noqa: E402

from contenders import (AB_TIMEOUT, DEFAULT_WORKERS, KIB, MIB, Contender,  # noqa: E402
                        Tinyproxy, ab_clean, ab_run, cpu_seconds, load_average, measured_commit,
                        median_result, peak_rss_kib, start_quillan, wrk_run)

DIRECT = "direct"
QUILLAN = "Quillan"
QUILLAN_LOGGING = "Quillan logging"
TINYPROXY = "tinyproxy"
QUILLAN_WORKERS = 10
# The longest the listener waits between looks for a free slot while all are busy.
SLOT_SCAN_SECONDS = 2
# A 99th percentile this long (ms) means some connection waited for that scan, not for its reply.
STALL_MS = 1000 * SLOT_SCAN_SECONDS / 2
CONCURRENCY = [1, 2, 4, 10]
BODY_SIZES = [1 * KIB, 16 * KIB, 256 * KIB, 4 * MIB, 64 * MIB]
HEADER_LINES = [0, 5, 10, 20, 40]
# Each extra header line is exactly this long, CR LF included.
HEADER_LINE_BYTES = 40
# A browser's page load: this many small files, this many connections at once.
BURST_FILES = 24
BURST_PARALLEL = 12
SYSCALL_REQUESTS = 200
# Scale-out: clients at once through haproxy (contrib/haproxy/quillan.cfg) to this many Quillan
# instances of 10 workers, beside one tinyproxy that serves as many clients at once.
SCALE_OUT_CLIENTS = 60
SCALE_OUT_INSTANCES = [1, 3]
# Twice as many clients as workers: a freed slot must reach a waiting client at once.
CROWDED_FACTOR = 2

Burst = collections.namedtuple("Burst", "seconds slowest_request failed exit_codes")
Syscalls = collections.namedtuple("Syscalls", "per_request top")
MicroRow = collections.namedtuple("MicroRow", "name ns_per_call ns_per_byte label")


class Mode:
    """How many requests each run makes; the quick mode keeps the whole run to a few minutes."""

    def __init__(self, quick, reps):
        self.quick = quick
        self.reps = reps
        self.small_requests = 200 if quick else 2000
        self.header_requests = 60 if quick else 1000
        self.over_requests = 100 if quick else 200
        self.load_requests = 1000 if quick else 10000
        # Twice as many clients as workers: with a slow slot scan these crawl, so they are fewer.
        self.crowded_requests = 100 if quick else 1000
        self.burst_rounds = 3 if quick else 20
        self.scale_out_requests = 2000 if quick else 10000
        self.body_budget = (8 if quick else 64) * MIB
        self.wrk_seconds = 1 if quick else 3

    def default_worker_requests(self):
        """Requests per run by clients, for Quillan with its default workers."""
        return {DEFAULT_WORKERS: self.load_requests, 2 * DEFAULT_WORKERS: self.crowded_requests}

    def body_requests(self, size):
        return max(1, min(self.small_requests, self.body_budget // size))


@dataclasses.dataclass
class ProxyUse:
    peak_rss_kib: int
    cpu_per_1000: float
    wrk_cpu_per_1000: float


@dataclasses.dataclass
class Results:
    """All that the report shows; figures by concurrency, size or line count, then by name."""

    mode: Mode
    names: list
    machine: dict
    small: dict = dataclasses.field(default_factory=dict)
    small_wrk: dict = dataclasses.field(default_factory=dict)
    # (workers, clients) to the medians of the runs, by name, and each repetition's ratios.
    crowded: dict = dataclasses.field(default_factory=dict)
    crowded_ratios: dict = dataclasses.field(default_factory=dict)
    stalls: dict = dataclasses.field(default_factory=dict)
    over_capacity: list = dataclasses.field(default_factory=list)
    headers: dict = dataclasses.field(default_factory=dict)
    bodies: dict = dataclasses.field(default_factory=dict)
    default_workers: dict = dataclasses.field(default_factory=dict)
    bursts: list = dataclasses.field(default_factory=list)
    syscalls: dict = dataclasses.field(default_factory=dict)
    resources: dict = dataclasses.field(default_factory=dict)
    micro: list = dataclasses.field(default_factory=list)
    scale_out: dict = dataclasses.field(default_factory=dict)
    seconds: float = 0.0
    load_at_end: str = ""


def bench_files():
    """The bodies of the sweep by size, and the small files of a page load."""
    files = {"/%d.bin" % size: os.urandom(size) for size in BODY_SIZES}
    for i in range(BURST_FILES):
        files["/page-%02d.bin" % i] = os.urandom((i + 1) * KIB)
    return files


def header_block(count):
    """count header lines of HEADER_LINE_BYTES bytes each, as ab -H arguments (no CR LF)."""
    lines = []
    for i in range(count):
        name = "X-Bench-%02d: " % i
        lines.append(name + "v" * (HEADER_LINE_BYTES - 2 - len(name)))
    return lines


class Bench:
    def __init__(self, mode, contenders, nginx, work):
        self.mode = mode
        self.contenders = contenders
        self.nginx = nginx
        self.work = work

    def contender(self, name):
        return next(c for c in self.contenders if c.name == name)

    def url(self, size):
        return self.nginx.url("/%d.bin" % size)

    def repeat(self, measure, contenders=None):
        """Runs measure(contender) reps times, contenders in turn; medians by name."""
        contenders = contenders or self.contenders
        samples = {c.name: [] for c in contenders}
        for rep in range(self.mode.reps):
            # Each repetition starts with the next contender, so that none always follows the same.
            shift = rep % len(contenders)
            for contender in contenders[shift:] + contenders[:shift]:
                samples[contender.name].append(measure(contender))
        return {name: median_result(runs) for name, runs in samples.items()}

    def small_file(self, concurrency):
        def measure(contender):
            before = cpu_seconds(contender.pid) if contender.is_proxy else 0.0
            result = ab_clean(contender, self.url(KIB), self.mode.small_requests, concurrency,
                              self.work)
            if contender.is_proxy:
                contender.cpu += cpu_seconds(contender.pid) - before
                contender.cpu_requests += self.mode.small_requests
            contender.runs += 1
            if result.p99_ms >= STALL_MS:
                contender.stalled_runs += 1
            return result

        return self.repeat(measure)

    def small_file_wrk(self, concurrency):
        def measure(contender):
            before = cpu_seconds(contender.pid) if contender.is_proxy else 0.0
            result = wrk_run(contender, self.url(KIB), concurrency, self.mode.wrk_seconds)
            if contender.is_proxy:
                contender.wrk_cpu += cpu_seconds(contender.pid) - before
                contender.wrk_requests += result.requests
            return result

        return self.repeat(measure)

    def headers(self, count):
        lines = header_block(count)
        return self.repeat(lambda c: ab_clean(c, self.url(KIB), self.mode.header_requests, 1,
                                              self.work, lines))

    def body(self, size, contenders=None):
        requests = self.mode.body_requests(size)
        return self.repeat(lambda c: ab_clean(c, self.url(size), requests, 1, self.work),
                           contenders)

    def over_capacity(self):
        """Quillan alone with one client more than it has workers, so that one always waits."""
        return [ab_run(self.contender(QUILLAN), self.url(KIB), self.mode.over_requests,
                       QUILLAN_WORKERS + 1, self.work) for _ in range(self.mode.reps)]

    def warm_up(self, contenders=None):
        for contender in contenders or self.contenders:
            ab_clean(contender, self.url(KIB), 50, 1, self.work)


def crowded_slots(bench, quillans):
    """Each Quillan (by worker count) with as many wrk clients as workers and with twice as many,
    the two runs in turn within each repetition; medians, and each repetition's ratio."""
    medians, ratios = {}, {}
    for workers, contenders in quillans.items():
        for contender in contenders:
            runs = {1: [], CROWDED_FACTOR: []}
            for rep in range(bench.mode.reps):
                factors = [1, CROWDED_FACTOR] if rep % 2 == 0 else [CROWDED_FACTOR, 1]
                for factor in factors:
                    runs[factor].append(wrk_run(contender, bench.url(KIB), factor * workers,
                                                bench.mode.wrk_seconds))
            for factor, results in runs.items():
                medians.setdefault((workers, factor * workers), {})[contender.name] = \
                    median_result(results)
            ratios[(workers, contender.name)] = [
                crowded.rate / alone.rate for alone, crowded in zip(runs[1], runs[CROWDED_FACTOR])]
    return medians, ratios


def default_workers(bench, quillan):
    """Quillan as a user starts it, with its default workers: one load run at as many clients as
    workers, and one at twice as many, where some must wait for a slot."""
    return {concurrency: ab_run(quillan, bench.url(KIB), requests, concurrency, bench.work)
            for concurrency, requests in bench.mode.default_worker_requests().items()}


def burst_round(nginx, proxy_port):
    """One page load: the small files at once through the proxy, as curl does for a browser."""
    command = [find_tool("curl"), "-0", "-s", "-S", "--parallel", "--parallel-max",
               str(BURST_PARALLEL), "--max-time", str(AB_TIMEOUT),
               "-x", "http://%s:%d" % (LOOPBACK, proxy_port),
               "-w", "%{exitcode} %{http_code} %{time_total}\\n"]
    for i in range(BURST_FILES):
        command += [nginx.url("/page-%02d.bin" % i), "-o", os.devnull]
    started = time.monotonic()
    done = subprocess.run(command, env=client_env(), capture_output=True, text=True)
    seconds = time.monotonic() - started
    transfers = [line.split() for line in done.stdout.splitlines()]
    failed = [t for t in transfers if t[0] != "0" or t[1] != "200"]
    return Burst(seconds=seconds, slowest_request=max(float(t[2]) for t in transfers),
                 failed=len(failed) + BURST_FILES - len(transfers),
                 exit_codes=sorted({int(t[0]) for t in failed}))


def scale_out_name(instances):
    return "haproxy, %d Quillan%s" % (instances, "s" if instances > 1 else "")


def scale_out(bench, binary):
    """Requests a second at SCALE_OUT_CLIENTS clients through haproxy in front of 1 and 3
    instances, and through a tinyproxy with MaxClients as high; medians by name."""
    stops = []
    try:
        contenders = []
        for count in SCALE_OUT_INSTANCES:
            ports = []
            for _ in range(count):
                instance, port = start_quillan(binary, QUILLAN_WORKERS, client=LOOPBACK)
                stops.append(instance.stop)
                ports.append(port)
            balancer = Haproxy(ports)
            stops.append(balancer.stop)
            if not all(balancer.wait_status(name, "UP") for name in balancer.servers()):
                raise RuntimeError("haproxy does not take up the instances")
            contenders.append(Contender(scale_out_name(count), balancer.port,
                                        balancer.process.pid))
        tiny = Tinyproxy(bench.work, max_clients=SCALE_OUT_CLIENTS)
        stops.append(tiny.stop)
        contenders.append(Contender("tinyproxy, MaxClients %d" % SCALE_OUT_CLIENTS, tiny.port,
                                    tiny.process.pid))
        bench.warm_up(contenders)
        return bench.repeat(lambda c: ab_clean(c, bench.url(KIB), bench.mode.scale_out_requests,
                                               SCALE_OUT_CLIENTS, bench.work), contenders)
    finally:
        for stop in reversed(stops):
            stop()


def strace_summary(path):
    """(calls in all, [(calls, system call)] most first) from strace -c's table."""
    total, rows = 0, []
    with open(path) as table:
        for line in table:
            fields = line.split()
            if len(fields) < 5 or not fields[3].isdigit():
                continue
            if fields[-1] == "total":
                total = int(fields[3])
            else:
                rows.append((int(fields[3]), fields[-1]))
    return total, sorted(rows, reverse=True)


def read_text(path):
    with open(path) as file:
        return file.read()


def count_syscalls(contender, url, work):
    """System calls of every thread of a running proxy over requests from one client."""
    out = os.path.join(work, "strace-%s.txt" % contender.name.replace(" ", "-"))
    log = os.path.join(work, "strace-%s.log" % contender.name.replace(" ", "-"))
    with open(log, "w") as messages:
        strace = subprocess.Popen([find_tool("strace"), "-f", "-c", "-o", out,
                                   "-p", str(contender.pid)], stderr=messages)
    try:
        if not wait_until(lambda: "attached" in read_text(log)):
            raise RuntimeError("strace did not attach to %s" % contender.name)
        ab_clean(contender, url, SYSCALL_REQUESTS, 1, work)
    finally:
        strace.send_signal(signal.SIGINT)
        strace.wait(WAIT)
    total, rows = strace_summary(out)
    return Syscalls(per_request=total / SYSCALL_REQUESTS,
                    top=[(calls / SYSCALL_REQUESTS, name) for calls, name in rows[:8]])


def run_micro(binary, quick):
    """Medians of the microbenchmarks."""
    command = [binary, "--benchmark_format=json", "--benchmark_repetitions=5",
               "--benchmark_report_aggregates_only=true",
               "--benchmark_min_time=%s" % ("0.05" if quick else "0.5")]
    output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    rows = []
    for result in json.loads(output)["benchmarks"]:
        if result.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[result["time_unit"]]
        rate = result.get("bytes_per_second")
        rows.append(MicroRow(result["run_name"], result["real_time"] * scale,
                             1e9 / rate if rate else None, result.get("label", "")))
    return rows


def tool_versions():
    nginx = subprocess.run([find_tool("nginx"), "-v"], capture_output=True, text=True)
    tiny = subprocess.run([find_tool("tinyproxy"), "-v"], capture_output=True, text=True)
    ab = subprocess.run([find_tool("ab"), "-V"], capture_output=True, text=True)
    curl = subprocess.run([find_tool("curl"), "--version"], capture_output=True, text=True)
    wrk = subprocess.run([find_tool("wrk"), "-v"], capture_output=True, text=True)
    return "; ".join([nginx.stderr.strip(), tiny.stdout.strip(), ab.stdout.splitlines()[0],
                      " ".join(curl.stdout.split()[:2]), " ".join(wrk.stdout.split()[:2])])


def describe_machine():
    model = ""
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"cores": os.cpu_count(), "model": model, "kernel": platform.release(),
            "load": load_average(), "tools": tool_versions(), "commit": measured_commit(),
            "when": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}


def progress(started, what):
    print("%s done after %.0f s" % (what, time.monotonic() - started), file=sys.stderr)


def measure_all(bench, results, logging, default):
    """The comparison first, then what only Quillan and tinyproxy are measured for."""
    started = time.monotonic()
    mode = bench.mode
    bench.warm_up()
    results.small = {c: bench.small_file(c) for c in CONCURRENCY}
    results.stalls = {c.name: (c.stalled_runs, c.runs) for c in bench.contenders}
    results.over_capacity = bench.over_capacity()
    progress(started, "1 KiB file")
    results.small_wrk = {c: bench.small_file_wrk(c) for c in CONCURRENCY}
    progress(started, "1 KiB file with wrk")
    results.headers = {k: bench.headers(k) for k in HEADER_LINES}
    progress(started, "header sweep")
    results.bodies = {s: bench.body(s) for s in BODY_SIZES[:-1]}
    bench.warm_up([logging])
    results.bodies[BODY_SIZES[-1]] = bench.body(BODY_SIZES[-1], bench.contenders + [logging])
    progress(started, "body sweep")
    quillans = {QUILLAN_WORKERS: [c for c in bench.contenders
                                  if c.is_proxy and c.name.startswith(QUILLAN)],
                DEFAULT_WORKERS: [default]}
    results.crowded, results.crowded_ratios = crowded_slots(bench, quillans)
    progress(started, "crowded slots")
    results.default_workers = default_workers(bench, default)
    results.bursts = [burst_round(bench.nginx, default.proxy_port)
                      for _ in range(mode.burst_rounds)]
    progress(started, "default workers")
    proxies = [c for c in bench.contenders if c.is_proxy]
    results.syscalls = {c.name: count_syscalls(c, bench.url(KIB), bench.work) for c in proxies}
    results.resources = {c.name: ProxyUse(peak_rss_kib(c.pid), 1000 * c.cpu / c.cpu_requests,
                                          1000 * c.wrk_cpu / c.wrk_requests)
                         for c in proxies}
    progress(started, "system calls")
    results.seconds = time.monotonic() - started


def run(args):
    """Starts the origin and the contenders, measures them and returns the Results."""
    mode = Mode(args.quick, args.reps)
    work = tempfile.mkdtemp(prefix="quillan-bench-")
    machine = describe_machine()
    stops = []
    try:
        nginx = Nginx(files=bench_files(), access_log=False, sendfile=True)
        stops.append(nginx.stop)
        contenders = [Contender(DIRECT)]

        def proxy(name, binary, **options):
            process, port = start_quillan(binary, **options)
            stops.append(process.stop)
            return Contender(name, port, process.process.pid)

        contenders.append(proxy(QUILLAN, args.quillan, workers=QUILLAN_WORKERS))
        tiny = Tinyproxy(work)
        stops.append(tiny.stop)
        contenders.append(Contender(TINYPROXY, tiny.port, tiny.process.pid))
        if args.baseline:
            contenders.append(proxy(QUILLAN + " " + args.baseline_name, args.baseline,
                                    workers=QUILLAN_WORKERS))
        logging = proxy(QUILLAN_LOGGING, args.quillan, workers=QUILLAN_WORKERS, logging=True)
        default = proxy("Quillan, %d workers" % DEFAULT_WORKERS, args.quillan)
        results = Results(mode=mode, names=[c.name for c in contenders], machine=machine)
        bench = Bench(mode, contenders, nginx, work)
        measure_all(bench, results, logging, default)
        results.scale_out = scale_out(bench, args.quillan)
        if args.micro:
            results.micro = run_micro(args.micro, mode.quick)
        results.load_at_end = load_average()
        return results
    finally:
        for stop in reversed(stops):
            stop()
        shutil.rmtree(work, ignore_errors=True)
