"""Writes bench/results.md and its plots from what measure.py found.

The file holds the figures only; bench/README.md says how they were taken and how to read them.
"""

import os
import statistics
import subprocess

from contenders import DEFAULT_WORKERS, KIB, MIB, WRK_THREADS
from measure import (BODY_SIZES, BURST_FILES, BURST_PARALLEL, CONCURRENCY, CROWDED_FACTOR, DIRECT,
                     HEADER_LINE_BYTES, HEADER_LINES, QUILLAN, QUILLAN_LOGGING, QUILLAN_WORKERS,
                     SCALE_OUT_CLIENTS, STALL_MS, SYSCALL_REQUESTS, TINYPROXY)

README = "README.md"


def ratio(a, b):
    return "%.2f" % (a / b) if b else "n/a"


def size_text(size):
    return "%d MiB" % (size // MIB) if size >= MIB else "%d KiB" % (size // KIB)


def slope(xs, ys):
    """Least-squares slope of ys over xs."""
    mean_x, mean_y = statistics.mean(xs), statistics.mean(ys)
    spread = sum((x - mean_x) ** 2 for x in xs)
    return sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / spread


def header_byte_costs(results):
    """µs per extra header byte, by name."""
    xs = [k * HEADER_LINE_BYTES for k in HEADER_LINES]
    return {n: 1000 * slope(xs, [results.headers[k][n].mean_ms for k in HEADER_LINES])
            for n in results.names}


def throughputs(results):
    """MB/s (10^6 bytes) for the largest body with one client, by name."""
    big = BODY_SIZES[-1]
    return {n: big / (r.mean_ms / 1000) / 1e6 for n, r in results.bodies[big].items()}


class Report:
    """The lines of bench/results.md; Quillan's ratio to each other contender, found by name."""

    def __init__(self, names):
        self.names = names
        self.others = [n for n in names if n != QUILLAN]
        self.ratio_columns = ["%s/%s" % (QUILLAN, n) for n in self.others]
        self.lines = []

    def add(self, text=""):
        self.lines.append(text)

    def table(self, head, rows):
        self.add("| " + " | ".join(head) + " |")
        self.add("|" + "---|" * len(head))
        for row in rows:
            self.add("| " + " | ".join(row) + " |")
        self.add()

    def ratios(self, values):
        return [ratio(values[QUILLAN], values[other]) for other in self.others]

    def text(self):
        return "\n".join(self.lines) + "\n"


def write_heading(report, results):
    mode, machine = results.mode, results.machine
    report.add("# Quillan benchmark results")
    report.add()
    report.add("Written by `bench/run%s` on %s. How the figures were taken and how to read them: "
               "[%s](%s)." % (" --quick" if mode.quick else "", machine["when"], README, README))
    report.add()
    report.add("- Commit: %s (Quillan built from it in `build-bench/`)" % machine["commit"])
    report.add("- Machine: %d cores (%s), Linux %s" % (machine["cores"], machine["model"],
                                                      machine["kernel"]))
    report.add("- Load average at the start: %s" % machine["load"])
    report.add("- Tools: %s" % machine["tools"])
    report.add("- Every comparison figure is the median of %d repetitions." % mode.reps)
    report.add("- Requests per ab run: %d for the 1 KiB file, %d for the header sweep; the body "
               "sweep moves at most %s per run." % (mode.small_requests, mode.header_requests,
                                                    size_text(mode.body_budget)))
    report.add("- Each wrk run lasts %d s, with up to %d threads." % (mode.wrk_seconds,
                                                                    WRK_THREADS))
    report.add("- Each figure names its load generator: ab (one thread) or wrk (several).")
    report.add()


def write_goals(report, results):
    small = results.small
    tiny_ratios = ", ".join(ratio(small[c][QUILLAN].rate, small[c][TINYPROXY].rate)
                            for c in CONCURRENCY)
    costs = header_byte_costs(results)
    rates = throughputs(results)
    loads = results.default_workers[DEFAULT_WORKERS]
    crowded = results.default_workers[2 * DEFAULT_WORKERS]
    rss = results.resources
    wrk = results.small_wrk
    wrk_tiny = ", ".join(ratio(wrk[c][QUILLAN].rate, wrk[c][TINYPROXY].rate) for c in CONCURRENCY)
    wrk_direct = ", ".join(ratio(wrk[c][QUILLAN].rate, wrk[c][DIRECT].rate) for c in CONCURRENCY)
    report.add("## Against the goals")
    report.add()
    rows = [
        ["wrk: 1 KiB req/s, %d workers, Quillan/tinyproxy at %s clients" % (
            QUILLAN_WORKERS, ", ".join(map(str, CONCURRENCY))),
         "1.6 or more at 1, 2 and 4; 1.2 at 10", wrk_tiny],
        ["wrk: the same, Quillan/direct", "", wrk_direct],
    ] + crowded_goal_rows(results) + [
        ["ab: 1 KiB req/s, %d workers, Quillan/tinyproxy at %s clients" % (
            QUILLAN_WORKERS, ", ".join(map(str, CONCURRENCY))), "1.5 or more", tiny_ratios],
        ["ab: %s MB/s, one client" % size_text(BODY_SIZES[-1]), "",
         "%.1f (logging mode %.1f)" % (rates[QUILLAN], rates[QUILLAN_LOGGING])],
        ["ab: system calls per request, one client", "40 or fewer",
         "%.0f (tinyproxy %.0f)" % (results.syscalls[QUILLAN].per_request,
                                    results.syscalls[TINYPROXY].per_request)],
        ["ab: µs per extra header byte", "no more than tinyproxy (%.2f)" % costs[TINYPROXY],
         "%.2f" % costs[QUILLAN]],
        ["ab %d requests at %d clients, %d workers: time, failed" % (
            results.mode.load_requests, DEFAULT_WORKERS, DEFAULT_WORKERS),
         "under 15 s for 10,000, none failed", "%.1f s, %d failed" % (loads.seconds, loads.failed)],
        ["ab: 99th percentile at %d clients, %d workers" % (2 * DEFAULT_WORKERS, DEFAULT_WORKERS), "",
         "%.0f ms" % crowded.p99_ms],
        ["curl: page loads of %d files (%d at once): failed transfers, slowest request" % (
            BURST_FILES, BURST_PARALLEL), "no reset",
         "%d failed, %.3f s" % (sum(b.failed for b in results.bursts),
                                max(b.slowest_request for b in results.bursts))],
        ["peak resident memory KiB", "", "%d (tinyproxy %d)" % (rss[QUILLAN].peak_rss_kib,
                                                                rss[TINYPROXY].peak_rss_kib)],
    ]
    report.table(["what", "goal", "measured"], rows)


def crowded_goal_rows(results):
    """Twice as many wrk clients as workers against as many, for Quillan with 4 and 10 workers."""
    rows = []
    for (workers, name), ratios in results.crowded_ratios.items():
        alone = results.crowded[(workers, workers)][name].rate
        crowded = results.crowded[(workers, CROWDED_FACTOR * workers)][name].rate
        rows.append(["wrk: %s, %d workers: req/s at %d clients over %d (each repetition)" % (
            name.split(",")[0], workers, CROWDED_FACTOR * workers, workers), "0.9 or more",
            "%s (%s)" % (ratio(crowded, alone), ", ".join("%.2f" % r for r in ratios))])
    return rows


def write_small_file_wrk(report, results):
    names, wrk = report.names, results.small_wrk
    report.add("## 1 KiB file with wrk: requests per second")
    report.add()
    report.add("wrk with `bench/absolute_url.lua` (HTTP/1.0, one request per connection); Quillan "
               "runs with %d workers." % QUILLAN_WORKERS)
    report.add()
    head = ["concurrency"] + ["%s req/s" % n for n in names] + report.ratio_columns
    rows = [[str(c)] + ["%.0f" % wrk[c][n].rate for n in names] +
            report.ratios({n: wrk[c][n].rate for n in names}) for c in CONCURRENCY]
    report.table(head, rows)
    resets = {n: sum(wrk[c][n].socket_errors for c in CONCURRENCY) for n in names}
    report.add("Read and write errors that wrk counted after complete replies (medians, summed "
               "over the concurrencies): " + ", ".join("%s %d" % (n, e) for n, e in resets.items()) + ".")
    report.add()
    report.add("More clients than workers (wrk, medians of the repetitions, req/s):")
    report.add()
    rows = [["%s, %d workers" % (name.split(",")[0], workers), str(clients), "%.0f" % run.rate]
            for (workers, clients), runs in results.crowded.items()
            for name, run in runs.items()]
    report.table(["proxy", "clients", "req/s"], rows)


def write_small_file(report, results):
    names, small = report.names, results.small
    report.add("## 1 KiB file: requests per second, mean and 99th-percentile latency")
    report.add()
    report.add("ab -X (HTTP/1.0), one request per connection; Quillan runs with %d workers."
               % QUILLAN_WORKERS)
    report.add()
    head = ["concurrency"] + ["%s req/s" % n for n in names] + report.ratio_columns
    rows = [[str(c)] + ["%.0f" % small[c][n].rate for n in names] +
            report.ratios({n: small[c][n].rate for n in names}) for c in CONCURRENCY]
    report.table(head, rows)
    report.add("Latency (ratios of the mean):")
    report.add()
    head = ["concurrency"] + ["%s mean / p99 ms" % n for n in names] + report.ratio_columns
    rows = [[str(c)] + ["%.3f / %.3f" % (small[c][n].mean_ms, small[c][n].p99_ms)
                        for n in names] +
            report.ratios({n: small[c][n].mean_ms for n in names}) for c in CONCURRENCY]
    report.table(head, rows)


def write_stalls(report, results):
    report.add("1 KiB runs whose 99th percentile was %.0f ms or more: " % STALL_MS + ", ".join(
        "%s %d of %d" % (n, stalled, runs) for n, (stalled, runs) in results.stalls.items()) +
               ".")
    report.add()
    runs = results.over_capacity
    rates = sorted(run.rate for run in runs)
    report.add("%d clients for Quillan's %d workers, Quillan alone, %d runs of %d requests: "
               "%.0f to %.0f req/s (median %.0f); %d of the runs had a 99th percentile of "
               "%.0f ms or more, the slowest %.0f ms." % (
                   QUILLAN_WORKERS + 1, QUILLAN_WORKERS, len(runs), results.mode.over_requests,
                   rates[0], rates[-1], statistics.median(rates),
                   sum(1 for run in runs if run.p99_ms >= STALL_MS), STALL_MS,
                   max(run.p99_ms for run in runs)))
    report.add()


def write_default_workers(report, results):
    report.add("## Quillan with its default %d workers" % DEFAULT_WORKERS)
    report.add()
    report.add("ab, 1 KiB file, one run a row.")
    report.add()
    requests = results.mode.default_worker_requests()
    rows = [[str(concurrency), str(requests[concurrency]), "%.2f" % run.seconds, "%.0f" % run.rate,
             "%.0f" % run.p99_ms, str(run.failed)]
            for concurrency, run in results.default_workers.items()]
    report.table(["clients", "requests", "seconds", "req/s", "p99 ms", "failed"], rows)
    report.add("Page loads: %d files of 1 to %d KiB with `curl -0 --parallel --parallel-max %d`,"
               " one round a row." % (BURST_FILES, BURST_FILES, BURST_PARALLEL))
    report.add()
    rows = [[str(i + 1), "%.3f" % b.seconds, "%.3f" % b.slowest_request, str(b.failed),
             " ".join(map(str, b.exit_codes))] for i, b in enumerate(results.bursts)]
    report.table(["round", "seconds", "slowest request s", "failed", "curl exit codes"], rows)


def write_resources(report, results):
    report.add("## Memory, CPU and system calls of the proxies")
    report.add()
    report.add("Peak resident memory (VmHWM) over the whole run; CPU seconds (user + system) per "
               "1,000 requests over the 1 KiB runs of ab and over those of wrk; system calls per "
               "request from `strace -f -c` over %d requests of the 1 KiB file from one ab "
               "client." % SYSCALL_REQUESTS)
    report.add()
    rows = [[name, str(use.peak_rss_kib), "%.3f" % use.cpu_per_1000, "%.3f" % use.wrk_cpu_per_1000,
             "%.1f" % results.syscalls[name].per_request]
            for name, use in results.resources.items()]
    report.table(["proxy", "peak RSS KiB", "CPU s per 1,000 requests (ab)",
                  "CPU s per 1,000 requests (wrk)", "system calls per request (ab)"], rows)
    report.add("The most frequent system calls, per request:")
    report.add()
    rows = [[name, ", ".join("%s %.1f" % (call, count) for count, call in calls.top)]
            for name, calls in results.syscalls.items()]
    report.table(["proxy", "system calls"], rows)


def write_headers(report, results):
    names = report.names
    report.add("## Time per request against the header block")
    report.add()
    report.add("1 KiB file, one client; each extra header line is %d bytes with its CR LF."
               % HEADER_LINE_BYTES)
    report.add()
    head = ["header lines"] + ["%s ms" % n for n in names] + report.ratio_columns
    rows = [[str(k)] + ["%.3f" % results.headers[k][n].mean_ms for n in names] +
            report.ratios({n: results.headers[k][n].mean_ms for n in names})
            for k in HEADER_LINES]
    report.table(head, rows)
    costs = header_byte_costs(results)
    report.add("Cost of one more header byte (least-squares slope): " +
               ", ".join("%s %.2f µs" % (n, costs[n]) for n in names) + ".")
    report.add()


def write_bodies(report, results):
    names = report.names
    report.add("## Time per request against the body size, and throughput")
    report.add()
    head = ["body"] + ["%s ms" % n for n in names] + report.ratio_columns
    rows = [[size_text(s)] + ["%.3f" % results.bodies[s][n].mean_ms for n in names] +
            report.ratios({n: results.bodies[s][n].mean_ms for n in names}) for s in BODY_SIZES]
    report.table(head, rows)
    rates = throughputs(results)
    report.add("Throughput for the %s file with one client (MB = 10^6 bytes); %s is Quillan "
               "with a log file for each connection:" % (size_text(BODY_SIZES[-1]),
                                                          QUILLAN_LOGGING))
    report.add()
    report.table(["contender", "MB/s"], [[n, "%.1f" % rate] for n, rate in rates.items()])
    report.add("Ratios of throughput: " + ", ".join(
        "%s %s" % (column, value) for column, value in zip(report.ratio_columns,
                                                         report.ratios(rates))) + ".")
    report.add()


def write_scale_out(report, results):
    """Requests a second through haproxy to 1 and 3 instances, beside tinyproxy; the last row is
    the tinyproxy the others are compared with."""
    rows = results.scale_out
    names = list(rows)
    tiny = rows[names[-1]]
    report.add("## Scale-out through haproxy")
    report.add()
    report.add("ab -X (HTTP/1.0), 1 KiB file, %d clients at once, %d requests a run: haproxy in "
               "TCP mode with contrib/haproxy/quillan.cfg (its ports rewritten for 127.0.0.1) in "
               "front of Quillan instances of %d workers each, beside one tinyproxy with "
               "MaxClients %d." % (SCALE_OUT_CLIENTS, results.mode.scale_out_requests,
                                   QUILLAN_WORKERS, SCALE_OUT_CLIENTS))
    report.add()
    report.table(["contender", "req/s", "mean / p99 ms", "req/s / tinyproxy"],
                 [[name, "%.0f" % r.rate, "%.3f / %.3f" % (r.mean_ms, r.p99_ms),
                   ratio(r.rate, tiny.rate)] for name, r in rows.items()])


def write_micro(report, rows):
    report.add("## Per-byte cost on its own (microbenchmark)")
    report.add()
    report.add("`quillan_micro`, median of 5 repetitions; what each benchmark does: [%s](%s)."
               % (README, README))
    report.add()
    report.table(["benchmark", "time per call", "ns per byte"],
                 [[row.name + (" (%s)" % row.label if row.label else ""),
                   "%.0f ns" % row.ns_per_call if row.ns_per_call < 1e4
                   else "%.1f µs" % (row.ns_per_call / 1e3),
                   "%.0f" % row.ns_per_byte if row.ns_per_byte else ""]
                  for row in rows])


def plot(figures, names, path, x_values, x_label, field, y_label, title):
    data = path + ".dat"
    with open(data, "w") as table:
        for x in x_values:
            table.write("%s %s\n" % (x, " ".join(str(getattr(figures[x][n], field))
                                                 for n in names)))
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
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        os.remove(data)


def write_plots(report, results, out):
    """The two plots beside the results file, named after it unless it is results.md."""
    stem = os.path.splitext(os.path.basename(out))[0]
    prefix = "" if stem == "results" else stem + "-"
    out_dir = os.path.dirname(os.path.abspath(out))
    requests_png, headers_png = prefix + "requests.png", prefix + "headers.png"
    plot(results.small, report.names, os.path.join(out_dir, requests_png), CONCURRENCY,
         "concurrent clients (ab -c)", "rate", "requests per second",
         "1 KiB file, one request per connection")
    plot(results.headers, report.names, os.path.join(out_dir, headers_png), HEADER_LINES,
         "extra header lines (%d bytes each)" % HEADER_LINE_BYTES, "mean_ms", "ms per request",
         "Time per request against the header block, one client")
    report.add("## Plots")
    report.add()
    report.add("![requests per second against concurrency](%s)" % requests_png)
    report.add()
    report.add("![time per request against header lines](%s)" % headers_png)
    report.add()


def write(results, out):
    report = Report(results.names)
    write_heading(report, results)
    write_goals(report, results)
    write_small_file_wrk(report, results)
    write_small_file(report, results)
    write_stalls(report, results)
    write_headers(report, results)
    write_bodies(report, results)
    write_default_workers(report, results)
    write_resources(report, results)
    if results.scale_out:
        write_scale_out(report, results)
    if results.micro:
        write_micro(report, results.micro)
    write_plots(report, results, out)
    report.add("Measured in %.0f s; load average at the end: %s." % (results.seconds,
                                                                   results.load_at_end))
    with open(out, "w") as file:
        file.write(report.text())
