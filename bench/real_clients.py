"""Real clients through Quillan and tinyproxy, and straight to the origin, where the origins keep
their connections alive: curl one request after another, headless Chromium, Java's HttpClient,
git clone, apt-get update, a form posted by curl and a 64 MiB upload. Writes its own section of
the results file, leaving the rest of it as it is; bench/run starts it after the comparison.

The contenders take turns within each repetition, each repetition starting with the next one, and
each figure is the median of the repetitions, with the best beside it, since the machine is shared.
"""

import collections
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
from harness import LOOPBACK, BodyOrigin  # noqa: E402
from real_origin import Nginx, client_env, find_tool, png, sha256  # noqa: E402
from test_real_clients_long import (BYPASS, MANY_PAGE, RESOLVER_RULES,  # noqa: E402
                                    SCRIPT_BUDGET_MS, SUB_RESOURCES)

from client_fixtures import (APT_PACKAGES, GIT_COMMITS, GIT_FILES, SinkHandler,  # noqa: E402
                             compile_java, git, git_env, make_apt_repo, make_git_repo)
from contenders import (DEFAULT_WORKERS, KIB, MIB, Tinyproxy, load_average,  # noqa: E402
                        measured_commit, stage_args, start_quillan, write_section)

DIRECT = "direct"
QUILLAN = "Quillan"
TINYPROXY = "tinyproxy"
HEADING = "## Real clients against origins that keep their connections"
# nginx keeps a connection this long for the clients that the rows name so; None is its default.
SHORT_KEEPALIVE = 10
CURL_REQUESTS = 6
CURL_FILE = 16 * KIB
JAVA_URLS = 6
FORM = "name=alice&comment=hello"
UPLOAD = 64 * MIB
# Long enough for the client that stalls, as they did before the proxy told servers to close.
CLIENT_TIMEOUT = 120
BROWSER_TIMEOUT = 180
# Most rows take about a second or less a run, and the machine's noise is of that order.
FULL_REPS = 9
QUICK_REPS = 5
APT_HELPER = "/usr/lib/apt/apt-helper"
TOOLS = ("nginx", "tinyproxy", "curl", "chromium", "java", "javac", "git", "dpkg-deb",
         "dpkg-scanpackages", "apt-get")

Sample = collections.namedtuple("Sample", "seconds ok note")


class Contender:
    """The origin direct, or a proxy on a port."""

    def __init__(self, name, port=None):
        self.name = name
        self.port = port

    @property
    def proxy_url(self):
        return "http://%s:%d" % (LOOPBACK, self.port) if self.port else ""


def timed(args, timeout=CLIENT_TIMEOUT, env=None, cwd=None):
    """Runs a client to its end: (completed process or None on time-out, wall seconds)."""
    started = time.monotonic()
    try:
        done = subprocess.run(args, env=env or client_env(), cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, time.monotonic() - started
    return done, time.monotonic() - started


def failed(done, seconds, what=""):
    if done is None:
        return Sample(seconds, False, "timed out after %.0f s" % seconds)
    return Sample(seconds, False, what or "exit %d: %s" % (
        done.returncode, done.stderr.decode(errors="replace").strip()[-200:]))


def sink_url(sink, path):
    return "http://%s:%d%s" % (LOOPBACK, sink.port, path)


def curl_args(contender):
    return [find_tool("curl"), "-sS", "--max-time", str(CLIENT_TIMEOUT)] + (
        ["-x", contender.proxy_url] if contender.port else [])


class Stage:
    """The origins, the clients' inputs, and one measurement per row and contender."""

    def __init__(self, work):
        self.work = work
        self.stops = []
        self.curl_files = {"/curl-%d.bin" % i: os.urandom(CURL_FILE)
                           for i in range(CURL_REQUESTS)}
        self.page_files = {"/many.html": MANY_PAGE}
        for n in range(1, SUB_RESOURCES + 1):
            self.page_files["/many-%d.png" % n] = png(n, 4, (n, 2 * n, 3 * n))
        self.long_origin = self.start(Nginx(keepalive_timeout=None, access_log=False,
                                            files={**self.curl_files, **self.page_files}))
        self.java_files = {"/java-%d.bin" % i: os.urandom((i + 1) * 8 * KIB)
                           for i in range(JAVA_URLS)}
        self.short_origin = self.start(Nginx(keepalive_timeout=SHORT_KEEPALIVE, access_log=False,
                                             files=self.java_files))
        self.sink = BodyOrigin(SinkHandler)
        self.stops.append(self.sink.close)
        self.java_dir = compile_java(work, CLIENT_TIMEOUT)
        self.git_head = make_git_repo(work, self.site(self.short_origin, "repo.git"))
        self.apt_sources, self.apt_parts = make_apt_repo(work, self.site(self.short_origin, "apt"),
                                                         self.short_origin.url("/apt"))
        self.upload_path = os.path.join(work, "upload.bin")
        with open(self.upload_path, "wb") as out:
            out.write(os.urandom(UPLOAD))

    def start(self, server):
        self.stops.append(server.stop)
        return server

    def site(self, nginx, name):
        return os.path.join(nginx.prefix, "site", name)

    def stop(self):
        for stop in reversed(self.stops):
            stop()

    # The rows. Each returns a Sample for one contender.

    def curl_one_by_one(self, contender):
        started = time.monotonic()
        for path, data in self.curl_files.items():
            out = os.path.join(self.work, "curl.out")
            done, _ = timed(curl_args(contender) + ["-o", out, self.long_origin.url(path)])
            if done is None or done.returncode != 0:
                return failed(done, time.monotonic() - started)
            with open(out, "rb") as body:
                if body.read() != data:
                    return Sample(time.monotonic() - started, False, "wrong body for " + path)
        return Sample(time.monotonic() - started, True, "")

    def chromium(self, contender):
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.work)
        args = [find_tool("chromium"), "--headless", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                "--host-resolver-rules=" + RESOLVER_RULES,
                "--virtual-time-budget=%d" % SCRIPT_BUDGET_MS, "--dump-dom",
                self.long_origin.url("/many.html")]
        if contender.port:
            args[1:1] = ["--proxy-server=" + contender.proxy_url, "--proxy-bypass-list=" + BYPASS]
        else:
            args[1:1] = ["--no-proxy-server"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # the browser refuses to run as root with its sandbox
        done, seconds = timed(args, timeout=BROWSER_TIMEOUT)
        shutil.rmtree(profile, ignore_errors=True)
        if done is None:
            return failed(done, seconds)
        dom = done.stdout.decode(errors="replace")
        expected = "\n".join("/many-%d.png %d %s" % (n, n, sha256(self.page_files["/many-%d.png"
                                                                                   % n]))
                             for n in range(1, SUB_RESOURCES + 1)) + "\nend</pre>"
        if expected not in dom:
            return failed(done, seconds, "the page's resources did not all arrive whole")
        return Sample(seconds, True, "")

    def java(self, contender):
        proxy = "%s:%d" % (LOOPBACK, contender.port) if contender.port else "-"
        urls = [self.short_origin.url(path) for path in self.java_files]
        # The default selector would send loopback targets direct; this one has no exceptions.
        done, seconds = timed([find_tool("java"), "-Dhttp.nonProxyHosts=", "-cp", self.java_dir,
                               "Fetch", proxy] + urls)
        if done is None or done.returncode != 0:
            return failed(done, seconds)
        lines = done.stdout.decode().split("\n")
        expected = ["200 " + sha256(data) for data in self.java_files.values()]
        if lines[:JAVA_URLS] != expected:
            return failed(done, seconds, "wrong replies: %r" % lines[:JAVA_URLS])
        return Sample(seconds, True, "requests %s" % lines[JAVA_URLS].split()[1])

    def git_clone(self, contender):
        target = tempfile.mkdtemp(prefix="clone-", dir=self.work)
        shutil.rmtree(target)
        done, seconds = timed([find_tool("git"), "-c", "http.proxy=" + contender.proxy_url,
                               "clone", "-q", self.short_origin.url("/repo.git"), target],
                              env=git_env(self.work))
        try:
            if done is None or done.returncode != 0:
                return failed(done, seconds)
            head = git(self.work, "rev-parse", "HEAD", cwd=target)
            if head != self.git_head:
                return Sample(seconds, False, "cloned %s, not %s" % (head, self.git_head))
            return Sample(seconds, True, "")
        finally:
            shutil.rmtree(target, ignore_errors=True)

    def apt_update(self, contender):
        """apt-get update into lists and caches of its own, so that the machine's stay as
        they are; each run starts with empty lists."""
        state = tempfile.mkdtemp(prefix="apt-", dir=self.work)
        lists = os.path.join(state, "lists")
        os.makedirs(os.path.join(lists, "partial"))
        os.makedirs(os.path.join(state, "cache", "archives", "partial"))
        proxy = contender.proxy_url + "/" if contender.port else "DIRECT"
        options = {"Dir::Etc::sourcelist": self.apt_sources,
                   "Dir::Etc::sourceparts": self.apt_parts, "Dir::State::Lists": lists,
                   "Dir::Cache": os.path.join(state, "cache"), "APT::Sandbox::User": "root",
                   "Acquire::http::Proxy": proxy, "Acquire::Retries": "0"}
        args = [find_tool("apt-get"), "-q", "update"]
        for name, value in options.items():
            args += ["-o", "%s=%s" % (name, value)]
        done, seconds = timed(args)
        try:
            if done is None or done.returncode != 0:
                return failed(done, seconds)
            # apt may keep the index compressed; its helper reads it either way.
            stored = [n for n in os.listdir(lists) if "_Packages" in n]
            index = subprocess.run([APT_HELPER, "cat-file", os.path.join(lists, stored[0])],
                                   capture_output=True, text=True).stdout if stored else ""
            found = index.count("Package: bench-sample-")
            if found != APT_PACKAGES:
                return failed(done, seconds, "%d of %d packages listed" % (found, APT_PACKAGES))
            return Sample(seconds, True, "")
        finally:
            shutil.rmtree(state, ignore_errors=True)

    def form(self, contender):
        before = len(self.sink.received)
        done, seconds = timed(curl_args(contender) + ["-o", os.devnull, "-d", FORM,
                                                      sink_url(self.sink, "/submit")])
        if done is None or done.returncode != 0:
            return failed(done, seconds)
        count, kept = self.sink.received[before] if len(self.sink.received) > before else (0, b"")
        note = "%d of %d" % (count, len(FORM))
        return Sample(seconds, kept == FORM.encode(), note)

    def upload(self, contender):
        """MB/s (10^6 bytes) as curl measured it, in place of seconds."""
        before = len(self.sink.received)
        done, seconds = timed(curl_args(contender) + [
            "-o", os.devnull, "-w", "%{size_upload} %{time_total}", "-T", self.upload_path,
            sink_url(self.sink, "/upload")])
        if done is None or done.returncode != 0:
            return failed(done, seconds)
        sent, total = done.stdout.decode().split()
        count = self.sink.received[before][0] if len(self.sink.received) > before else 0
        if count != UPLOAD or int(sent) != UPLOAD:
            return failed(done, seconds, "%d of %d bytes arrived" % (count, UPLOAD))
        return Sample(UPLOAD / float(total) / 1e6, True, "")


Row = collections.namedtuple("Row", "key what unit goal")
ROWS = [
    Row("curl_one_by_one", "%d plain `curl -x` one after another (%d KiB each), nginx keep-alive "
        "75 s" % (CURL_REQUESTS, CURL_FILE // KIB), "s",
        "within 1.5 times direct, no slower than tinyproxy"),
    Row("chromium", "headless Chromium, a page with %d images, each fetched once more by its "
        "script, nginx keep-alive 75 s" % SUB_RESOURCES, "s", "no slower than tinyproxy"),
    Row("java", "Java HttpClient, %d URLs, nginx keep-alive %d s" % (JAVA_URLS, SHORT_KEEPALIVE),
        "s", "no slower than tinyproxy"),
    Row("git_clone", "`git clone` over dumb HTTP, %d commits of %d files (loose objects), nginx "
        "keep-alive %d s" % (GIT_COMMITS, GIT_FILES, SHORT_KEEPALIVE), "s",
        "no slower than tinyproxy"),
    Row("apt_update", "`apt-get update`, a flat repository of %d packages, nginx keep-alive "
        "%d s" % (APT_PACKAGES, SHORT_KEEPALIVE), "s", "no slower than tinyproxy"),
    Row("form", "`curl -d '%s'` to a Python HTTP/1.1 origin" % FORM, "s",
        "every body byte; no slower than tinyproxy"),
    Row("upload", "`curl -T` of %d MiB to a Python HTTP/1.1 origin" % (UPLOAD // MIB), "MB/s",
        "at least 0.8 times direct"),
]


def measure(stage, contenders, reps):
    """samples[row key][contender name] is a list of Samples; loads is the load average at the
    start of each repetition."""
    samples = {row.key: {c.name: [] for c in contenders} for row in ROWS}
    loads = []
    # A first untimed round brings the clients' programs into the page cache.
    for row in ROWS:
        getattr(stage, row.key)(contenders[0])
    for rep in range(reps):
        loads.append(load_average())
        shift = rep % len(contenders)
        for row in ROWS:
            for contender in contenders[shift:] + contenders[:shift]:
                samples[row.key][contender.name].append(getattr(stage, row.key)(contender))
        print("real clients: repetition %d of %d done" % (rep + 1, reps), file=sys.stderr)
    return samples, loads


def figure(runs, unit):
    """Median and best of the runs that succeeded, and how many failed."""
    good = [s.seconds for s in runs if s.ok]
    bad = [s for s in runs if not s.ok]
    if not good:
        return None, None, bad
    best = max(good) if unit == "MB/s" else min(good)
    return statistics.median(good), best, bad


def cell(runs, unit):
    median, best, bad = figure(runs, unit)
    if median is None:
        return "failed %d of %d: %s" % (len(bad), len(runs), bad[0].note)
    digits = "%.0f" if unit == "MB/s" else "%.3f"
    text = (digits + " (best " + digits + ")") % (median, best)
    return text + ("; failed %d of %d: %s" % (len(bad), len(runs), bad[0].note) if bad else "")


def ratio(runs, other, unit):
    """Of the medians, and of the bests beside it."""
    (a, best_a, _), (b, best_b, _) = figure(runs, unit), figure(other, unit)
    return "%.2f (best %.2f)" % (a / b, best_a / best_b) if a and b else "n/a"


def tool_versions():
    def first_line(args, stream="stdout"):
        done = subprocess.run(args, capture_output=True, text=True)
        text = (done.stdout if stream == "stdout" else done.stderr).strip()
        return text.splitlines()[0] if text else ""
    return "; ".join([first_line([find_tool("chromium"), "--version"]),
                      first_line([find_tool("java"), "-version"], "stderr"),
                      first_line([find_tool("git"), "--version"]),
                      first_line([find_tool("apt-get"), "--version"]),
                      " ".join(first_line([find_tool("curl"), "--version"]).split()[:2]),
                      first_line([find_tool("nginx"), "-v"], "stderr"),
                      first_line([find_tool("tinyproxy"), "-v"])])


def section(samples, loads, reps, started, seconds, outcomes):
    lines = [HEADING, "",
             "Written by `bench/real_clients.py` on %s; Quillan built from %s, with its default "
             "%d workers. %d repetitions; each cell is the median of the repetitions, with the "
             "best beside it (seconds of wall time, or MB/s for the upload); the ratios are of the "
             "medians, and of the bests beside them. How they were taken: "
             "[README.md](README.md)." % (started, measured_commit(), DEFAULT_WORKERS, reps), "",
             "- Tools: " + tool_versions(),
             "- Load average at the start of each repetition: " + "; ".join(loads), ""]
    names = [DIRECT, QUILLAN, TINYPROXY]
    head = ["what"] + names + ["%s/%s" % (QUILLAN, n) for n in (DIRECT, TINYPROXY)] + ["goal"]
    lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in ROWS:
        runs = samples[row.key]
        lines.append("| " + " | ".join(
            [row.what + " (%s)" % row.unit] + [cell(runs[n], row.unit) for n in names] +
            [ratio(runs[QUILLAN], runs[n], row.unit) for n in (DIRECT, TINYPROXY)] +
            [row.goal]) + " |")
    lines.append("")
    bodies = ", ".join("%s %s" % (n, " / ".join(sorted({s.note for s in samples["form"][n]})))
                       for n in names)
    lines.append("Body bytes of the form at the origin, per contender: %s." % bodies)
    java = ", ".join("%s %s ms" % (n, "/".join(s.note.split()[-1] for s in samples["java"][n]
                                               if s.ok)) for n in names)
    lines.append("")
    lines.append("Java's own time for its %d requests, JVM start left out, each run: %s."
                 % (JAVA_URLS, java))
    lines.append("")
    lines.append("Quillan's done lines over the whole stage: %s." % ", ".join(
        "%d %s" % (count, outcome) for outcome, count in sorted(outcomes.items())))
    lines.append("")
    lines.append("Measured in %.0f s; load average at the end: %s." % (seconds, load_average()))
    return "\n".join(lines) + "\n"


def main():
    args = stage_args(__doc__, FULL_REPS, QUICK_REPS)
    missing = [tool for tool in TOOLS if not find_tool(tool)]
    if missing:
        sys.exit("not installed: %s (bench/run installs them)" % ", ".join(missing))
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    clock = time.monotonic()
    work = tempfile.mkdtemp(prefix="quillan-real-clients-")
    stage = None
    stops = []
    try:
        stage = Stage(work)
        quillan, port = start_quillan(os.path.abspath(args.quillan))
        stops.append(quillan.stop)
        tiny = Tinyproxy(work)
        stops.append(tiny.stop)
        contenders = [Contender(DIRECT), Contender(QUILLAN, port), Contender(TINYPROXY, tiny.port)]
        samples, loads = measure(stage, contenders, args.reps)
        outcomes = collections.Counter(line.split(b" ", 2)[2].decode()
                                       for line in quillan.done_lines())
        text = section(samples, loads, args.reps, started, time.monotonic() - clock, outcomes)
    finally:
        for stop in reversed(stops):
            stop()
        if stage:
            stage.stop()
        shutil.rmtree(work, ignore_errors=True)
    write_section(text, args.out, HEADING)
    print(text)
    print("wrote the real clients' section of %s" % args.out)


if __name__ == "__main__":
    main()
