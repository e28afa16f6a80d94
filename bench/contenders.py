"""The contenders that every stage of the bench shares: the origin direct, Quillan and tinyproxy,
each reached by ab or wrk, with the figures read from the proxy's own process and the commit of
the measured build."""

import argparse
import collections
import csv
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
from harness import LOOPBACK, WAIT, Proxy, accepts, free_port, wait_until  # noqa: E402
from real_origin import find_tool  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
# What Quillan runs with when no thread count is given.
DEFAULT_WORKERS = 4
AB_TIMEOUT = 60
# wrk, which runs several threads where ab runs one, so that it sets no ceiling of its own at 10
# clients. Its script sends each request as an HTTP/1.0 line, an absolute URL through a proxy and
# a path to the origin direct, so that every request is one connection as with ab.
WRK_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "absolute_url.lua")
WRK_THREADS = 4

AbResult = collections.namedtuple("AbResult", "rate mean_ms p99_ms seconds failed")
WrkResult = collections.namedtuple("WrkResult", "rate requests socket_errors")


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


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


class Contender:
    """One way for a client to reach the origin: directly, or through a proxy with a pid."""

    def __init__(self, name, proxy_port=None, pid=None):
        self.name = name
        self.proxy_port = proxy_port
        self.pid = pid
        self.cpu = 0.0
        self.cpu_requests = 0
        self.wrk_cpu = 0.0
        self.wrk_requests = 0
        # 1 KiB runs, and those among them whose 99th percentile shows a wait for the slot scan.
        self.runs = 0
        self.stalled_runs = 0

    @property
    def is_proxy(self):
        return self.pid is not None

    def ab_command(self, url, requests, concurrency, headers=()):
        command = [find_tool("ab"), "-q", "-n", str(requests), "-c", str(concurrency),
                   "-s", str(AB_TIMEOUT)]
        if self.proxy_port is not None:
            command += ["-X", "%s:%d" % (LOOPBACK, self.proxy_port)]
        for header in headers:
            command += ["-H", header]
        return command + [url]

    def wrk_command(self, url, concurrency, seconds):
        """wrk at the proxy, or at the origin direct, asking for url as one connection a request."""
        if self.proxy_port is None:
            server, _, target = url.partition("//")[2].partition("/")
            server, target = "http://%s/" % server, "/" + target
        else:
            server, target = "http://%s:%d/" % (LOOPBACK, self.proxy_port), url
        return [find_tool("wrk"), "-t", str(min(concurrency, WRK_THREADS)), "-c", str(concurrency),
                "-d", "%ds" % seconds, "-s", WRK_SCRIPT, server, "--", target]


class Tinyproxy:
    """tinyproxy in the foreground with a config of its own on a free port."""

    def __init__(self, work, max_clients=100):
        self.port = free_port()
        config = os.path.join(work, "tinyproxy-%d.conf" % max_clients)
        with open(config, "w") as out:
            out.write(f"""Port {self.port}
Listen {LOOPBACK}
Timeout 600
Allow {LOOPBACK}
LogLevel Critical
LogFile "{work}/tinyproxy-{max_clients}.log"
PidFile "{work}/tinyproxy-{max_clients}.pid"
MaxClients {max_clients}
""")
        self.process = subprocess.Popen([find_tool("tinyproxy"), "-d", "-c", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self.process.poll() is not None or accepts(self.port)) or \
                self.process.poll() is not None:
            raise RuntimeError("tinyproxy did not start")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(WAIT)


def start_quillan(binary, workers=None, logging=False, client=None):
    """Quillan on a free port, serving only the address client when one is given; returns
    (proxy, port). Its wait for the ready line has a deadline even when the binary prints
    nothing."""
    port = free_port()
    args = [-port if logging else port] + ([workers] if workers else [])
    args += [client, "255.255.255.255"] if client else []
    return Proxy(*args, command=[binary]), port


def ab_run(contender, url, requests, concurrency, work, headers=()):
    """One ab run; failed counts ab's failed requests and the non-2xx replies."""
    percentiles = os.path.join(work, "percentiles.csv")
    command = contender.ab_command(url, requests, concurrency, headers)
    command[1:1] = ["-e", percentiles]
    output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    failed = int(re.search(r"Failed requests:\s+(\d+)", output).group(1))
    non_2xx = re.search(r"Non-2xx responses:\s+(\d+)", output)
    with open(percentiles) as table:
        rows = {int(row[0]): float(row[1]) for row in csv.reader(table) if row[0].isdigit()}
    return AbResult(
        rate=float(re.search(r"Requests per second:\s+([\d.]+)", output).group(1)),
        mean_ms=float(re.search(r"Time per request:\s+([\d.]+) \[ms\] \(mean\)", output).group(1)),
        p99_ms=rows[99],
        seconds=float(re.search(r"Time taken for tests:\s+([\d.]+)", output).group(1)),
        failed=failed + (int(non_2xx.group(1)) if non_2xx else 0))


def wrk_run(contender, url, concurrency, seconds):
    """One wrk run. A failed connect, a timeout or a non-2xx reply makes the figures
    meaningless; read and write errors come after a reply that was complete (tinyproxy resets
    each connection as it closes it), so they are counted, not failed."""
    output = subprocess.run(contender.wrk_command(url, concurrency, seconds), capture_output=True,
                            text=True, check=True).stdout
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       output)
    failed = errors and int(errors.group(1)) + int(errors.group(4))
    if failed or "Non-2xx" in output:
        raise RuntimeError("%s: wrk at %d clients: %s" % (contender.name, concurrency, output))
    return WrkResult(rate=float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1)),
                     requests=int(re.search(r"(\d+) requests in", output).group(1)),
                     socket_errors=int(errors.group(2)) + int(errors.group(3)) if errors else 0)


def ab_clean(contender, url, requests, concurrency, work, headers=()):
    """An ab run of the comparison, where a failed request makes the figures meaningless."""
    result = ab_run(contender, url, requests, concurrency, work, headers)
    if result.failed:
        raise RuntimeError("%s: %d failed requests at %d clients" % (contender.name,
                                                                     result.failed, concurrency))
    return result


def median_result(runs):
    """The runs' medians, field by field, in a result of the runs' own kind."""
    return type(runs[0])(*(statistics.median(column) for column in zip(*runs)))


def measured_commit():
    """The commit the measured build comes from, and whether the sources differ from it (the
    run's own outputs aside)."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    git = ["git", "-C", root]
    try:
        commit = subprocess.run(git + ["rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown (not a git checkout)"
    changed = subprocess.run(git + ["diff", "--quiet", "HEAD", "--", ".", ":!bench/results.md",
                                    ":!bench/*.png"]).returncode != 0
    return commit + (" with uncommitted changes" if changed else "")


def write_section(text, out, heading):
    """Puts a stage's section, which begins with heading, in the results file in place of its
    earlier form, or at the end."""
    try:
        with open(out) as results:
            old = results.read()
    except FileNotFoundError:
        old = ""
    start = old.find(heading)
    if start < 0:
        new = old + ("\n" if old and not old.endswith("\n\n") else "") + text
    else:
        end = old.find("\n## ", start + len(heading))
        new = old[:start] + text + (old[end:] if end >= 0 else "")
    with open(out, "w") as results:
        results.write(new)


def stage_args(description, full_reps, quick_reps, quick_help="fewer repetitions"):
    """The command line of a stage that bench/run starts after the main one: the binary, the
    repetitions and the results file. bench/run hands on all of its own options; those of the
    other stages are left alone."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quillan", required=True, help="the Quillan binary to measure")
    parser.add_argument("--quick", action="store_true", help=quick_help)
    parser.add_argument("--reps", type=int, help="repetitions (default %d, %d with --quick)"
                        % (full_reps, quick_reps))
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "results.md"))
    args, _ = parser.parse_known_args()
    args.reps = args.reps or (quick_reps if args.quick else full_reps)
    return args
