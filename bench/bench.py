"""Measures Quillan beside the origin direct and tinyproxy with ab; started by bench/run.

Every contender runs on 127.0.0.1 against one nginx origin. Each figure is the median of several
repetitions, and the contenders take turns within each repetition so that a noisy stretch of the
machine hits all of them alike.
"""

import argparse
import csv
import datetime
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LOOPBACK = "127.0.0.1"
KIB = 1024
MIB = 1024 * KIB
QUILLAN_WORKERS = 10
# How long Quillan's listener sleeps between looks for a free slot while all are busy.
SLOT_SCAN_SECONDS = 2
# A 99th percentile this long (ms) means some connection waited for that scan.
STALL_MS = 1000 * SLOT_SCAN_SECONDS / 2
CONCURRENCY = [1, 2, 4, 10]
BODY_SIZES = [1 * KIB, 16 * KIB, 256 * KIB, 4 * MIB, 64 * MIB]
HEADER_LINES = [0, 5, 10, 20, 40]
# Each extra header line is exactly this long, CR LF included.
HEADER_LINE_BYTES = 40
READY_LINE = b"[P] Proxy ready on port"
START_WAIT = 10.0


class Mode:
    """How many requests each ab run makes; the quick mode keeps the whole run under a minute."""

    def __init__(self, quick, reps):
        self.quick = quick
        self.reps = reps
        self.small_requests = 200 if quick else 2000
        self.header_requests = 60 if quick else 1000
        self.over_requests = 100 if quick else 200

    def body_requests(self, size):
        budget = (8 if self.quick else 64) * MIB
        cap = self.small_requests
        return max(1, min(cap, budget // size))


def free_port():
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def wait_for_port(port, process, timeout=START_WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("process ended early: %s" % process.args)
        try:
            with socket.create_connection((LOOPBACK, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d never opened" % port)


def cpu_seconds(pid):
    """User plus system time of the whole process, exited threads included."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # Fields after the command name start at field 3; utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Contender:
    """One way for ab to reach the origin: directly, or through a proxy with a pid to watch."""

    def __init__(self, name, proxy_port=None, process=None):
        self.name = name
        self.proxy_port = proxy_port
        self.process = process
        self.cpu = 0.0
        self.cpu_requests = 0
        # 1 KiB runs, and those among them whose 99th percentile shows a wait for the slot scan.
        self.runs = 0
        self.stalled_runs = 0

    @property
    def is_proxy(self):
        return self.process is not None

    def ab_command(self, url, requests, concurrency, headers=()):
        command = ["ab", "-q", "-n", str(requests), "-c", str(concurrency), "-s", "60"]
        if self.proxy_port is not None:
            command += ["-X", "%s:%d" % (LOOPBACK, self.proxy_port)]
        for header in headers:
            command += ["-H", header]
        return command + [url]


def write_nginx_config(work, port):
    path = os.path.join(work, "nginx.conf")
    temp = os.path.join(work, "nginx-temp")
    os.makedirs(temp, exist_ok=True)
    with open(path, "w") as config:
        config.write(f"""
worker_processes 2;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log crit;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    # Quillan relays until the server closes, so the origin must close at once.
    keepalive_timeout 0;
    sendfile on;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    types {{ application/octet-stream bin; }}
    server {{
        listen {LOOPBACK}:{port};
        root {work}/www;
    }}
}}
""")
    return path


def write_tinyproxy_config(work, port):
    path = os.path.join(work, "tinyproxy.conf")
    with open(path, "w") as config:
        config.write(f"""Port {port}
Listen {LOOPBACK}
Timeout 600
Allow {LOOPBACK}
LogLevel Critical
LogFile "{work}/tinyproxy.log"
PidFile "{work}/tinyproxy.pid"
MaxClients 100
""")
    return path


def start_quillan(binary, work, name):
    port = free_port()
    trace = open(os.path.join(work, name + "-trace.txt"), "w+b")
    process = subprocess.Popen([binary, str(port), str(QUILLAN_WORKERS)], cwd=work, stdin=trace,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    trace.close()
    deadline = time.monotonic() + START_WAIT
    for line in process.stdout:
        if line.startswith(READY_LINE):
            break
        if time.monotonic() > deadline:
            raise RuntimeError("%s printed no ready line" % binary)
    # Nothing more is read from its standard output; a full pipe must not stop it.
    process.stdout.close()
    return Contender(name, port, process)


def make_files(www):
    os.makedirs(www)
    for size in BODY_SIZES:
        with open(os.path.join(www, "%d.bin" % size), "wb") as body:
            body.write(os.urandom(size))
    os.chmod(www, 0o755)


def ab_run(contender, url, requests, concurrency, work, headers=()):
    """One ab run; returns requests per second, mean and 99th-percentile latency in ms."""
    percentiles = os.path.join(work, "percentiles.csv")
    command = contender.ab_command(url, requests, concurrency, headers)
    command[1:1] = ["-e", percentiles]
    output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    failed = int(re.search(r"Failed requests:\s+(\d+)", output).group(1))
    non_2xx = re.search(r"Non-2xx responses:\s+(\d+)", output)
    if failed or non_2xx:
        raise RuntimeError("%s: failed requests in %s\n%s" % (contender.name, command, output))
    rate = float(re.search(r"Requests per second:\s+([\d.]+)", output).group(1))
    mean = float(re.search(r"Time per request:\s+([\d.]+) \[ms\] \(mean\)", output).group(1))
    with open(percentiles) as table:
        rows = {int(row[0]): float(row[1]) for row in csv.reader(table) if row[0].isdigit()}
    return rate, mean, rows[99]


def url_for(origin_port, size):
    return "http://%s:%d/%d.bin" % (LOOPBACK, origin_port, size)


def header_block(count):
    """count header lines of HEADER_LINE_BYTES bytes each, as ab -H arguments (no CR LF)."""
    lines = []
    for i in range(count):
        name = "X-Bench-%02d: " % i
        lines.append(name + "v" * (HEADER_LINE_BYTES - 2 - len(name)))
    return lines


class Bench:
    def __init__(self, mode, contenders, origin_port, work):
        self.mode = mode
        self.contenders = contenders
        self.origin_port = origin_port
        self.work = work

    def repeat(self, measure):
        """Runs measure(contender) reps times, contenders in turn; medians per contender."""
        samples = {c.name: [] for c in self.contenders}
        for rep in range(self.mode.reps):
            # Each repetition starts with the next contender, so that none always follows the same.
            shift = rep % len(self.contenders)
            for contender in self.contenders[shift:] + self.contenders[:shift]:
                samples[contender.name].append(measure(contender))
        return {name: tuple(statistics.median(column) for column in zip(*runs))
                for name, runs in samples.items()}

    def small_file(self, concurrency):
        url = url_for(self.origin_port, KIB)

        def measure(contender):
            before = cpu_seconds(contender.process.pid) if contender.is_proxy else 0.0
            result = ab_run(contender, url, self.mode.small_requests, concurrency, self.work)
            if contender.is_proxy:
                contender.cpu += cpu_seconds(contender.process.pid) - before
                contender.cpu_requests += self.mode.small_requests
            contender.runs += 1
            if result[2] >= STALL_MS:
                contender.stalled_runs += 1
            return result

        return self.repeat(measure)

    def headers(self, count):
        url = url_for(self.origin_port, KIB)
        lines = header_block(count)
        return self.repeat(lambda c: ab_run(c, url, self.mode.header_requests, 1, self.work,
                                            lines))

    def body(self, size):
        url = url_for(self.origin_port, size)
        requests = self.mode.body_requests(size)
        return self.repeat(lambda c: ab_run(c, url, requests, 1, self.work))

    def over_capacity(self):
        """Quillan alone with one client more than it has workers: the 2-second slot scan."""
        quillan = self.contenders[1]
        url = url_for(self.origin_port, KIB)
        return [ab_run(quillan, url, self.mode.over_requests, QUILLAN_WORKERS + 1, self.work)
                for _ in range(self.mode.reps)]

    def warm_up(self):
        for contender in self.contenders:
            ab_run(contender, url_for(self.origin_port, KIB), 50, 1, self.work)


def ratio(a, b):
    return "%.2f" % (a / b) if b else "n/a"


def size_text(size):
    return "%d MiB" % (size // MIB) if size >= MIB else "%d KiB" % (size // KIB)


def slope(xs, ys):
    """Least-squares slope of ys over xs."""
    mean_x, mean_y = statistics.mean(xs), statistics.mean(ys)
    spread = sum((x - mean_x) ** 2 for x in xs)
    return sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / spread


class Report:
    """Collects the tables of bench/results.md."""

    def __init__(self, names):
        self.names = names
        self.lines = []
        self.quillan = names[1]
        self.ratio_columns = ["Quillan/direct", "Quillan/tinyproxy"]
        if len(names) > 3:
            self.ratio_columns.append("Quillan/%s" % names[3])

    def add(self, text=""):
        self.lines.append(text)

    def table(self, head, rows):
        self.add("| " + " | ".join(head) + " |")
        self.add("|" + "---|" * len(head))
        for row in rows:
            self.add("| " + " | ".join(row) + " |")
        self.add()

    def ratios(self, values):
        quillan = values[self.quillan]
        others = [self.names[0], self.names[2]] + self.names[3:]
        return [ratio(quillan, values[other]) for other in others]


def describe_machine(mode, report, tools):
    cores = os.cpu_count()
    model = ""
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    report.add("# Quillan benchmark results")
    report.add()
    report.add("Written by `bench/run%s` on %s." % (" --quick" if mode.quick else "", now))
    report.add()
    report.add("- Machine: %d cores (%s), Linux %s" % (cores, model, platform.release()))
    report.add("- Load average at the start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    report.add("- Tools: %s" % tools)
    report.add("- Every figure is the median of %d repetitions; the contenders take turns within "
               "each repetition." % mode.reps)
    report.add("- Requests per ab run: %d for the 1 KiB file, %d for the header sweep; the body "
               "sweep moves at most %s per run." % (mode.small_requests, mode.header_requests,
                                                    size_text((8 if mode.quick else 64) * MIB)))
    report.add()
    report.add("The machine is shared with other developers' builds and tests, which run at the "
               "same time; absolute figures are noisy and move from run to run. The ratios, "
               "taken within one run, are steadier, but read them as rough too.")
    report.add()


def report_small_file(report, results):
    names = report.names
    report.add("## 1 KiB file: requests per second, mean and 99th-percentile latency")
    report.add()
    report.add("ab -X (HTTP/1.0), one request per connection; Quillan runs with %d workers."
               % QUILLAN_WORKERS)
    report.add()
    head = ["concurrency"] + ["%s req/s" % n for n in names] + report.ratio_columns
    rows = [[str(c)] + ["%.0f" % results[c][n][0] for n in names] +
            report.ratios({n: results[c][n][0] for n in names}) for c in CONCURRENCY]
    report.table(head, rows)
    head = ["concurrency"] + ["%s mean / p99 ms" % n for n in names] + report.ratio_columns
    rows = [[str(c)] + ["%.3f / %.3f" % results[c][n][1:] for n in names] +
            report.ratios({n: results[c][n][1] for n in names}) for c in CONCURRENCY]
    report.add("Latency (ratios of the mean):")
    report.add()
    report.table(head, rows)


def report_resources(report, bench):
    proxies = [c for c in bench.contenders if c.is_proxy]
    report.add("## Memory and CPU of the proxies")
    report.add()
    report.add("Peak resident memory (VmHWM) over the whole run; CPU seconds (user + system) per "
               "1,000 requests over the 1 KiB runs.")
    report.add()
    head = ["proxy", "peak RSS KiB", "CPU s per 1,000 requests"]
    rows = [[c.name, str(peak_rss_kib(c.process.pid)),
             "%.3f" % (1000 * c.cpu / c.cpu_requests)] for c in proxies]
    report.table(head, rows)


def report_stalls(report, contenders):
    report.add("1 KiB runs whose 99th percentile was a second or more: " + ", ".join(
        "%s %d of %d" % (c.name, c.stalled_runs, c.runs) for c in contenders) + ". For Quillan "
               "such a run means that a new connection found all slots busy and waited for the "
               "next slot scan: a worker closes its client just before it gives its slot back, "
               "and ab's next connection can come in between. One or two such runs do not move "
               "the median of five.")
    report.add()


def report_over_capacity(report, runs, requests):
    """The stall hits some runs and not others, so the spread says more than the median."""
    rates = sorted(run[0] for run in runs)
    stalled = sum(1 for run in runs if run[2] >= STALL_MS)
    report.add("Beyond the workers: with %d clients for Quillan's %d workers, a connection that "
               "finds every slot busy waits for the listener's next %d-second scan. Quillan alone, "
               "%d runs of %d requests: %.0f to %.0f req/s (median %.0f); %d of the runs had a "
               "99th percentile of a second or more, the slowest %.0f ms." % (
                   QUILLAN_WORKERS + 1, QUILLAN_WORKERS, SLOT_SCAN_SECONDS, len(runs), requests,
                   rates[0], rates[-1], statistics.median(rates), stalled,
                   max(run[2] for run in runs)))
    report.add()


def report_headers(report, results):
    names = report.names
    report.add("## Time per request against the header block")
    report.add()
    report.add("1 KiB file, one client; each extra header line is %d bytes with its CR LF."
               % HEADER_LINE_BYTES)
    report.add()
    head = ["header lines"] + ["%s ms" % n for n in names] + report.ratio_columns
    rows = [[str(k)] + ["%.3f" % results[k][n][1] for n in names] +
            report.ratios({n: results[k][n][1] for n in names}) for k in HEADER_LINES]
    report.table(head, rows)
    costs = {n: 1000 * slope([k * HEADER_LINE_BYTES for k in HEADER_LINES],
                             [results[k][n][1] for k in HEADER_LINES]) for n in names}
    report.add("Cost of one more header byte (least-squares slope): " +
               ", ".join("%s %.2f µs" % (n, costs[n]) for n in names) + ".")
    report.add()


def report_bodies(report, results):
    names = report.names
    report.add("## Time per request against the body size, and throughput")
    report.add()
    head = ["body"] + ["%s ms" % n for n in names] + report.ratio_columns
    rows = [[size_text(s)] + ["%.3f" % results[s][n][1] for n in names] +
            report.ratios({n: results[s][n][1] for n in names}) for s in BODY_SIZES]
    report.table(head, rows)
    big = BODY_SIZES[-1]
    rates = {n: big / (results[big][n][1] / 1000) / 1e6 for n in names}
    report.add("Throughput for the %s file with one client (MB = 10^6 bytes):" % size_text(big))
    report.add()
    report.table(["contender", "MB/s"], [[n, "%.1f" % rates[n]] for n in names])
    report.add("Ratios of throughput: " + ", ".join(
        "%s %s" % (column, value) for column, value in zip(report.ratio_columns,
                                                         report.ratios(rates))) + ".")
    report.add()


def run_micro(binary, quick):
    """Medians of the microbenchmarks: (name, ns per call, ns per byte or None, label)."""
    command = [binary, "--benchmark_format=json", "--benchmark_repetitions=5",
               "--benchmark_report_aggregates_only=true",
               "--benchmark_min_time=%s" % ("0.05" if quick else "0.5")]
    output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    rows = []
    for result in json.loads(output)["benchmarks"]:
        if result.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[result["time_unit"]]
        per_call = result["real_time"] * scale
        rate = result.get("bytes_per_second")
        rows.append((result["run_name"], per_call, 1e9 / rate if rate else None,
                     result.get("label", "")))
    return rows


def report_micro(report, rows):
    report.add("## Per-byte cost on its own (microbenchmark)")
    report.add()
    report.add("`quillan_micro` (Google Benchmark, built with -DQUILLAN_BENCH=ON) over socketpairs,"
               " median of 5 repetitions. `BM_recv_line/N` reads one N-byte line, "
               "`BM_parse_request_line` reads and resolves a 47-byte request line with a dotted "
               "quad, `BM_relay_response` relays a 16 KiB body in 256-byte chunks.")
    report.add()
    report.table(["benchmark", "time per call", "ns per byte"],
                 [[name + (" (%s)" % label if label else ""),
                   "%.0f ns" % per_call if per_call < 1e4 else "%.1f µs" % (per_call / 1e3),
                   "%.0f" % per_byte if per_byte else ""]
                  for name, per_call, per_byte, label in rows])


def plot(results, names, path, work, x_values, x_label, y_index, y_label, title):
    data = os.path.join(work, os.path.basename(path) + ".dat")
    with open(data, "w") as table:
        for x in x_values:
            table.write("%s %s\n" % (x, " ".join(str(results[x][n][y_index]) for n in names)))
    series = ", ".join("'%s' using 1:%d with linespoints lw 2 pt 7 title '%s'" % (data, i + 2, n)
                       for i, n in enumerate(names))
    script = f"""
set terminal pngcairo size 800,500 font ',10'
set output '{path}'
set title '{title}'
set xlabel '{x_label}'
set ylabel '{y_label}'
set xtics ({", ".join(str(x) for x in x_values)})
set yrange [0:*]
set grid
set key outside right
plot {series}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def tool_versions():
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    tiny = subprocess.run(["tinyproxy", "-v"], capture_output=True, text=True).stdout.strip()
    ab = subprocess.run(["ab", "-V"], capture_output=True, text=True).stdout.splitlines()[0]
    return "; ".join([nginx, tiny, ab])


def find_nginx():
    return shutil.which("nginx") or "/usr/sbin/nginx"


def run(args):
    mode = Mode(args.quick, args.reps)
    work = tempfile.mkdtemp(prefix="quillan-bench-")
    # nginx's workers may run as an unprivileged user; they must reach the files.
    os.chmod(work, 0o755)
    processes = []
    try:
        make_files(os.path.join(work, "www"))
        origin_port = free_port()
        nginx = subprocess.Popen([find_nginx(), "-p", work, "-c",
                                  write_nginx_config(work, origin_port), "-g", "daemon off;"],
                                 stderr=subprocess.DEVNULL)
        processes.append(nginx)
        wait_for_port(origin_port, nginx)
        contenders = [Contender("direct")]
        quillan = start_quillan(args.quillan, work, "Quillan")
        processes.append(quillan.process)
        tiny_port = free_port()
        tiny = subprocess.Popen(["tinyproxy", "-d", "-c", write_tinyproxy_config(work, tiny_port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(tiny)
        wait_for_port(tiny_port, tiny)
        contenders += [quillan, Contender("tinyproxy", tiny_port, tiny)]
        if args.baseline:
            base = start_quillan(args.baseline, work, "Quillan " + args.baseline_name)
            processes.append(base.process)
            contenders.append(base)
        measure_all(mode, Bench(mode, contenders, origin_port, work), args, work)
    finally:
        for process in processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def measure_all(mode, bench, args, work):
    names = [c.name for c in bench.contenders]
    started = time.monotonic()
    bench.warm_up()
    small = {c: bench.small_file(c) for c in CONCURRENCY}
    over = bench.over_capacity()
    print("1 KiB file done after %.0f s" % (time.monotonic() - started), file=sys.stderr)
    headers = {k: bench.headers(k) for k in HEADER_LINES}
    print("header sweep done after %.0f s" % (time.monotonic() - started), file=sys.stderr)
    bodies = {s: bench.body(s) for s in BODY_SIZES}
    print("body sweep done after %.0f s" % (time.monotonic() - started), file=sys.stderr)

    report = Report(names)
    describe_machine(mode, report, tool_versions())
    report_small_file(report, small)
    report_stalls(report, bench.contenders)
    report_over_capacity(report, over, mode.over_requests)
    report_resources(report, bench)
    report_headers(report, headers)
    report_bodies(report, bodies)
    if args.micro:
        report_micro(report, run_micro(args.micro, mode.quick))
    stem = os.path.splitext(os.path.basename(args.out))[0]
    prefix = "" if stem == "results" else stem + "-"
    out_dir = os.path.dirname(os.path.abspath(args.out))
    requests_png = prefix + "requests.png"
    headers_png = prefix + "headers.png"
    plot(small, names, os.path.join(out_dir, requests_png), work, CONCURRENCY,
         "concurrent clients (ab -c)", 0, "requests per second",
         "1 KiB file, one request per connection")
    plot(headers, names, os.path.join(out_dir, headers_png), work, HEADER_LINES,
         "extra header lines (%d bytes each)" % HEADER_LINE_BYTES, 1, "ms per request",
         "Time per request against the header block, one client")
    report.add("## Plots")
    report.add()
    report.add("![requests per second against concurrency](%s)" % requests_png)
    report.add()
    report.add("![time per request against header lines](%s)" % headers_png)
    report.add()
    report.add("Measured in %.0f s; load average at the end: %s." % (
        time.monotonic() - started, " ".join(open("/proc/loadavg").read().split()[:3])))
    with open(args.out, "w") as out:
        out.write("\n".join(report.lines) + "\n")
    print("wrote %s" % args.out, file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quillan", required=True, help="the Quillan binary to measure")
    parser.add_argument("--baseline", help="an older Quillan binary, measured as well")
    parser.add_argument("--baseline-name", default="baseline")
    parser.add_argument("--micro", help="the quillan_micro binary, run as well")
    parser.add_argument("--bench-dir", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--quick", action="store_true", help="fewer requests, under a minute")
    parser.add_argument("--reps", type=int, default=5, help="repetitions (at least 5)")
    parser.add_argument("--out", help="the results file (default bench/results.md)")
    args = parser.parse_args()
    if args.reps < 5:
        parser.error("--reps must be at least 5")
    if args.out is None:
        args.out = os.path.join(args.bench_dir, "results.md")
    run(args)


if __name__ == "__main__":
    main()
