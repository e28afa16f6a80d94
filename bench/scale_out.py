"""What the balancer buys on one machine: three Quillan instances behind haproxy with each part
from contrib/haproxy (the TCP file and the HTTP file) against one instance alone, and one behind
the TCP file for haproxy's own cost, at 120 wrk clients for a 1 KiB file from nginx and for the
same file from an origin that takes 100 ms for each reply. Writes its own section of the results
file, leaving the rest of it as it is; bench/run starts it after the comparison.

The contenders take turns within each repetition, each repetition starting with the next one, and
each figure is the median of the repetitions, since the machine is shared.
"""

import datetime
import os
import re
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
from balancer import HTTP_PART, TCP_PART, Haproxy  # noqa: E402
from harness import LOOPBACK, FakeOrigin  # noqa: E402
from real_origin import Nginx, find_tool  # noqa: E402

from contenders import (KIB, WRK_SCRIPT, WRK_THREADS, load_average,  # noqa: E402
                        measured_commit, stage_args, start_quillan, write_section)
from measure import QUILLAN_WORKERS, tool_versions  # noqa: E402

HEADING = "## The balancer on one machine: three instances against one"
CLIENTS = 120
INSTANCES = 3
SLOW_REPLY_SECONDS = 0.1
# Seconds of each wrk run: the slow origin's runs make fewer requests, so they last longer.
FAST_SECONDS, SLOW_SECONDS = 5, 10
QUICK_FAST_SECONDS, QUICK_SLOW_SECONDS = 2, 4
FULL_REPS, QUICK_REPS = 5, 3
# A client waits in haproxy's queue or in the instance's listen queue; none should wait this long.
WRK_TIMEOUT = "30s"
# After a run the instances still serve what wrk left in their queues (with the slow origin, a
# second's worth): the next run starts once their traces have stood still this long.
QUIET_SECONDS = 0.3
QUIET_LIMIT = 60
BODY = os.urandom(KIB)
ALONE = "1 Quillan alone"
TCP_ONE = "haproxy TCP file, 1 Quillan"
TCP_THREE = "haproxy TCP file, 3 Quillans"
HTTP_THREE = "haproxy HTTP file, 3 Quillans"
CONTENDERS = [ALONE, TCP_ONE, TCP_THREE, HTTP_THREE]


class SlowOrigin(FakeOrigin):
    """The 1 KiB body after SLOW_REPLY_SECONDS, counting the replies it is working on."""

    def __init__(self):
        self.lock = threading.Lock()
        self.active = 0
        super().__init__(respond=self._reply)

    def _reply(self, conn, request):
        with self.lock:
            self.active += 1
        try:
            time.sleep(SLOW_REPLY_SECONDS)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                         % len(BODY) + BODY)
        finally:
            with self.lock:
                self.active -= 1


def wrk(port, url, seconds):
    """(requests a second, 99th-percentile ms, socket errors) of one wrk run at CLIENTS clients
    through the proxy on port. A non-2xx reply makes the figures meaningless."""
    output = subprocess.run([find_tool("wrk"), "-t", str(WRK_THREADS), "-c", str(CLIENTS), "-d",
                             "%ds" % seconds, "--timeout", WRK_TIMEOUT, "--latency", "-s",
                             WRK_SCRIPT, "http://%s:%d/" % (LOOPBACK, port), "--", url],
                            capture_output=True, text=True, check=True).stdout
    if "Non-2xx" in output:
        raise RuntimeError("wrk through port %d: %s" % (port, output))
    p99 = re.search(r"\n\s+99%\s+([\d.]+)(us|ms|s)\b", output)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       output)
    return (float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1)),
            float(p99.group(1)) * scale,
            sum(int(n) for n in errors.groups()) if errors else 0)


class Setup:
    """The instances and the balancers, all started before the first run."""

    def __init__(self, binary):
        self.stops = []
        self.ports = {}
        self.traces = []
        try:
            self.start(binary)
        except BaseException:
            self.stop()
            raise

    def start(self, binary):
        alone = self.instances(binary, 1)
        self.ports[ALONE] = alone[0]
        self.ports[TCP_ONE] = self.balancer(alone, TCP_PART)
        three = self.instances(binary, INSTANCES)
        self.ports[TCP_THREE] = self.balancer(three, TCP_PART)
        # The HTTP file gets instances of its own, so that neither balancer's probes take the
        # other's workers.
        self.ports[HTTP_THREE] = self.balancer(self.instances(binary, INSTANCES), HTTP_PART)

    def instances(self, binary, count):
        ports = []
        for _ in range(count):
            instance, port = start_quillan(binary, QUILLAN_WORKERS, client=LOOPBACK)
            self.stops.append(instance.stop)
            self.traces.append(instance.trace_path)
            ports.append(port)
        return ports

    def balancer(self, ports, part):
        balancer = Haproxy(ports, part=part)
        self.stops.append(balancer.stop)
        if not balancer.wait_all_up():
            raise RuntimeError("haproxy does not take up the instances: %r" % balancer.messages())
        return balancer.port

    def wait_quiet(self, origin):
        """Waits until no instance writes to its trace and the slow origin has no reply to
        make."""
        deadline = time.monotonic() + QUIET_LIMIT
        last = None
        while time.monotonic() < deadline:
            now = [os.path.getsize(path) for path in self.traces]
            if now == last and origin.active == 0:
                return
            last = now
            time.sleep(QUIET_SECONDS)
        raise RuntimeError("the instances are still busy %d s after a run" % QUIET_LIMIT)

    def stop(self):
        for stop in reversed(self.stops):
            stop()


def measure(setup, origins, slow, reps):
    """Medians by origin and contender of (rate, p99, errors), and the load at each repetition."""
    samples = {(o, c): [] for o in origins for c in CONTENDERS}
    loads = []
    for rep in range(reps):
        loads.append(load_average())
        shift = rep % len(CONTENDERS)
        for origin, (url, seconds) in origins.items():
            for name in CONTENDERS[shift:] + CONTENDERS[:shift]:
                setup.wait_quiet(slow)
                samples[(origin, name)].append(wrk(setup.ports[name], url, seconds))
    medians = {key: tuple(statistics.median(column) for column in zip(*runs))
               for key, runs in samples.items()}
    return medians, loads


def section(medians, origins, reps, started, commit, seconds, loads):
    lines = [HEADING, "",
             "Written by `bench/scale_out.py` on %s; Quillan built from %s, instances of %d "
             "workers each admitting 127.0.0.1 alone; haproxy with contrib/haproxy/quillan.cfg "
             "(TCP) or quillan-http.cfg (HTTP), its ports rewritten for 127.0.0.1 and added to a "
             "host file of the stock kind, as `tests/blackbox/balancer.py` starts it. wrk, %d "
             "clients, %d threads, one HTTP/1.0 connection a request; %d repetitions, each cell "
             "the median; each run starts once the instances have finished what the last one "
             "left in their queues. Everything, wrk included, shares this machine's %d cores. "
             "How they were taken: [README.md](README.md)."
             % (started, commit, QUILLAN_WORKERS, CLIENTS, WRK_THREADS, reps, os.cpu_count()),
             "",
             "- Tools: " + tool_versions() + "; " + haproxy_version(),
             "- Load average at the start of each repetition: " + "; ".join(loads), ""]
    head = ["origin", "contender", "req/s", "p99 ms", "socket errors", "req/s / alone"]
    lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for origin in origins:
        alone = medians[(origin, ALONE)][0]
        for name in CONTENDERS:
            rate, p99, errors = medians[(origin, name)]
            lines.append("| %s | %s | %.0f | %.1f | %d | %.2f |"
                         % (origin, name, rate, p99, errors, rate / alone))
    lines += ["", "Measured in %.0f s; load average at the end: %s." % (seconds, load_average())]
    return "\n".join(lines) + "\n"


def haproxy_version():
    output = subprocess.run([find_tool("haproxy"), "-v"], capture_output=True, text=True).stdout
    return output.splitlines()[0].split(" - ")[0] if output else "haproxy"


def main():
    args = stage_args(__doc__, FULL_REPS, QUICK_REPS, "shorter runs, fewer repetitions")
    missing = [tool for tool in ("nginx", "haproxy", "wrk") if not find_tool(tool)]
    if missing:
        sys.exit("not installed: %s (bench/run installs them)" % ", ".join(missing))
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    # Taken before the runs, so that an edit made while they go on is not counted against them.
    commit = measured_commit()
    clock = time.monotonic()
    nginx = Nginx(files={"/1k": BODY}, access_log=False, sendfile=True)
    slow = SlowOrigin()
    setup = None
    try:
        setup = Setup(os.path.abspath(args.quillan))
        fast, slow_seconds = ((QUICK_FAST_SECONDS, QUICK_SLOW_SECONDS) if args.quick
                              else (FAST_SECONDS, SLOW_SECONDS))
        origins = {"nginx, 1 KiB": (nginx.url("/1k"), fast),
                   "100 ms a reply, 1 KiB": ("http://%s:%d/1k" % (LOOPBACK, slow.port),
                                             slow_seconds)}
        medians, loads = measure(setup, origins, slow, args.reps)
    finally:
        if setup:
            setup.stop()
        slow.close()
        nginx.stop()
    text = section(medians, origins, args.reps, started, commit, time.monotonic() - clock,
                   loads)
    write_section(text, args.out, HEADING)
    print(text)
    print("wrote the balancer's section of %s" % args.out)


if __name__ == "__main__":
    main()
