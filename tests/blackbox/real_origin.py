"""A real web server as the origin: Debian's nginx on 127.0.0.1 with a small site of its own.

nginx runs in the foreground as one process with a temporary prefix, config and logs, on a free
unprivileged port. keepalive_timeout is 0 unless asked otherwise, so nginx closes each connection
after its reply; None leaves nginx's own default (75 s), under which nginx closes only because
the proxy tells it to.
"""

import ctypes
import glob
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest
import zlib

from harness import LOOPBACK, WAIT, accepts, free_port, unstored, wait_until

RANDOM_SIZE = 1024 * 1024
# A client of ab that comes back before its worker has freed the slot waits for the next slot
# scan, a millisecond or a few, so the 10,000 requests take a second or two; the limit only
# bounds a run that hangs.
AB_TIMEOUT = 1500
PR_SET_PDEATHSIG = 1
START_ATTEMPTS = 3  # a free port may be taken by someone else before nginx binds it
# The benchmark's script for wrk: one HTTP/1.0 connection a request, for an absolute URL.
WRK_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench",
                          "absolute_url.lua")

IMAGES = ("red.png", "green.png", "blue.png")
PAGE = b"""<!DOCTYPE html>
<html><head><title>Quillan test page</title><link rel="stylesheet" href="style.css"></head>
<body><h1>Quillan test page</h1>
<img src="red.png" alt="red"> <img src="green.png" alt="green"> <img src="blue.png" alt="blue">
<pre id="result"></pre>
<script>
// A browser reports what it loaded: each image's width, the stylesheet's colour, and the status
// and SHA-256 of each resource fetched once more past its cache.
addEventListener("load", async () => {
  const lines = [];
  for (const img of document.images) lines.push("img " + img.getAttribute("src") + " " + img.naturalWidth);
  lines.push("color " + getComputedStyle(document.body).color);
  for (const path of ["/index.html", "/style.css", "/tile.png", "/red.png", "/random.bin", "/missing.html"]) {
    const reply = await fetch(path, {cache: "no-store"});
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", await reply.arrayBuffer()));
    const hex = Array.from(digest, b => b.toString(16).padStart(2, "0")).join("");
    lines.push("fetch " + path + " " + reply.status + " " + reply.statusText + " " + hex);
  }
  document.getElementById("result").textContent = lines.join("\\n") + "\\nend";
});
</script>
</body></html>
"""
STYLE = b"body { background: url(tile.png); color: rgb(1, 2, 3); }\n"
# Every request line with its status and the bytes of the body that nginx sent, and what the
# client said about the connection: enough to see each resource served and each client's habits.
LOG_FORMAT = ("'$request|$status|$body_bytes_sent|$http_connection|$http_proxy_connection|"
              "$http_user_agent'")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def png(width, height, rgb):
    """A valid PNG of one colour, so that a browser really decodes what it was sent."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def random_bytes():
    """1 MiB of random bytes in which every byte value occurs."""
    data = bytearray(os.urandom(RANDOM_SIZE))
    data[:256] = bytes(range(256))
    return bytes(data)


def site_files():
    colours = {"red.png": (255, 0, 0), "green.png": (0, 255, 0), "blue.png": (0, 0, 255)}
    files = {"/index.html": PAGE, "/style.css": STYLE, "/tile.png": png(4, 4, (200, 200, 200)),
             "/random.bin": random_bytes()}
    for name, rgb in colours.items():
        files["/" + name] = png(16, 16, rgb)
    return files


def find_tool(name):
    """The path of a program, also where /usr/sbin is not on PATH."""
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def require_tools(*names):
    """Skips the calling suite when a tool is missing, except in CI and the full run, where the
    test script has installed every tool and a missing one is a failure."""
    missing = [n for n in names if not find_tool(n)]
    if not missing:
        return
    message = "not installed: %s (./test --full installs it on Debian)" % ", ".join(missing)
    if os.environ.get("CI") == "true" or os.environ.get("QUILLAN_FULL") == "1":
        raise AssertionError(message)
    raise unittest.SkipTest(message)


def end_with_parent():
    """In the child before exec: a test killed at its time limit takes nginx with it."""
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Nginx:
    """nginx serving files (path to bytes; site_files() unless given) on a free port of 127.0.0.1.
    A benchmark turns the access log off and sendfile on, so that the origin costs little."""

    def __init__(self, keepalive_timeout=0, files=None, access_log=True, sendfile=False,
                 host=None):
        """host, where given, is a host of hosts.py whose address nginx binds, in its namespace."""
        self.host = host
        self.address = host.address if host else LOOPBACK
        self.keepalive_timeout = keepalive_timeout
        self.log_requests = access_log
        self.sendfile = sendfile
        self.prefix = tempfile.mkdtemp(prefix="quillan-nginx-")
        self.files = site_files() if files is None else files
        root = os.path.join(self.prefix, "site")
        os.mkdir(root)
        for path, data in self.files.items():
            with open(root + path, "wb") as f:
                f.write(data)
        self.access_log = os.path.join(self.prefix, "access.log")
        self.process = None
        for _ in range(START_ATTEMPTS):
            if self._start(root):
                return
        raise AssertionError("nginx did not start: %s" % self.error_log())

    # msie_padding off: nginx would pad its error pages for some browsers by User-Agent, and
    # every client is to get the same 404 page.
    def _config(self, root):
        p = self.prefix
        temp = " ".join("%s_temp_path %s/%s;" % (k, p, k)
                        for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        return ("daemon off; master_process off; pid %s/nginx.pid; error_log %s/error.log info;\n"
                "events { worker_connections 1024; }\n"
                "http { log_format quillan %s; %s %s\n"
                "  types { text/html html; text/css css; image/png png; }\n"
                "  default_type application/octet-stream; %s\n"
                "  msie_padding off; sendfile %s;\n"
                "  server { listen %s:%d default_server; server_name _; root %s; } }\n"
                % (p, p, LOG_FORMAT, self._access_log_directive(), temp, self._keepalive_directive(),
                   "on" if self.sendfile else "off", self.address, self.port, root))

    def _keepalive_directive(self):
        if self.keepalive_timeout is None:
            return ""
        return "keepalive_timeout %d;" % self.keepalive_timeout

    def _access_log_directive(self):
        if not self.log_requests:
            return "access_log off;"
        return "access_log %s quillan;" % self.access_log

    def _start(self, root):
        self.port = free_port()
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self._config(root))
        self.process = subprocess.Popen(
            [*(self.host.command() if self.host else []), find_tool("nginx"), "-p", self.prefix, "-c", conf, "-e", self.prefix + "/error.log"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=end_with_parent)
        reachable = self.host.accepts if self.host else lambda port: accepts(port)
        if wait_until(lambda: self.process.poll() is not None or reachable(self.port)):
            if self.process.poll() is None:
                return True
        self.stop()
        return False

    def url(self, path):
        return "http://%s:%d%s" % (self.address, self.port, path)

    def error_log(self):
        try:
            with open(os.path.join(self.prefix, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def log_lines(self):
        """The access log as lists: request line, status, body bytes, Connection,
        Proxy-Connection, User-Agent."""
        try:
            with open(self.access_log, encoding="latin-1") as f:
                return [line.rstrip("\n").split("|") for line in f]
        except FileNotFoundError:
            return []

    def wait_log(self, count, timeout=WAIT):
        wait_until(lambda: len(self.log_lines()) >= count, timeout)
        return self.log_lines()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.prefix, ignore_errors=True)


def client_env(**extra):
    """The environment for a client: no proxy setting from outside (no_proxy would send loopback
    requests straight to the origin), and whatever the case adds."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(extra)
    return env


def run_client(args, env=None, timeout=60):
    """Runs a client program to its end; returns the completed process."""
    return subprocess.run(args, env=env or client_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def ab(proxy_port, url, requests, concurrency, timeout=300):
    """ApacheBench through the proxy; returns its summary as a dict of field to text."""
    done = run_client([find_tool("ab"), "-q", "-n", str(requests), "-c", str(concurrency),
                       "-s", str(timeout), "-X", "%s:%d" % (LOOPBACK, proxy_port), url],
                      timeout=timeout)
    summary = {"exit": str(done.returncode), "stderr": done.stderr.decode(errors="replace")}
    for line in done.stdout.decode(errors="replace").splitlines():
        field, colon, value = line.partition(":")
        if colon and value.strip():
            summary.setdefault(field.strip(), value.strip())
    return summary


def wrk_rate(proxy_port, target, clients, seconds, threads, reply_wait=None):
    """Requests a second of wrk's clients through the proxy for the target URL, with the
    benchmark's script, on at most threads threads; reply_wait, when given, is how long wrk waits
    for a reply. Fails unless every request had its 200."""
    args = [find_tool("wrk"), "-t", str(min(clients, threads)), "-c", str(clients),
            "-d", "%ds" % seconds]
    if reply_wait is not None:
        args += ["--timeout", "%ds" % reply_wait]
    args += ["-s", WRK_SCRIPT, "http://%s:%d/" % (LOOPBACK, proxy_port), "--", target]
    done = run_client(args, timeout=60 + seconds + (reply_wait or 0))
    output = done.stdout.decode(errors="replace")
    if done.returncode != 0 or "Non-2xx" in output or "Socket errors" in output:
        raise AssertionError("wrk: %s %s" % (output, done.stderr.decode(errors="replace")))
    return float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))


def split_reply(reply):
    """(status line, body) of a reply."""
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


def logged_exchange(proxy, number):
    """One connection's log of a proxy in logging mode, as (request lines, reply). The log stores
    each line feed as CR LF, and the reply follows the blank line that ends the request."""
    request, _, reply = unstored(proxy.log(number)).partition(b"\r\n\r\n")
    return request, reply


def log_count(proxy):
    return len(glob.glob(os.path.join(proxy.dir, "ql*.log")))


def wait_all_ended(proxy, at_least):
    """Waits until at least at_least connections had a log file and every one has ended."""
    return wait_until(lambda: log_count(proxy) >= at_least and
                      len(proxy.done_lines()) == log_count(proxy), timeout=WAIT * 3)


def check_ab_load(test, proxy, port, nginx, requests, concurrency):
    """ab through the proxy to nginx's page: every request served, none failed, all 2xx, and
    each relayed to its end. Returns ab's summary."""
    summary = ab(port, nginx.url("/index.html"), requests, concurrency, timeout=AB_TIMEOUT)
    test.assertEqual(summary["exit"], "0", summary)
    test.assertEqual(summary["Complete requests"], str(requests), summary)
    test.assertEqual(summary["Failed requests"], "0", summary)
    test.assertNotIn("Non-2xx responses", summary)
    page = ["GET /index.html HTTP/1.0", "200", str(len(nginx.files["/index.html"]))]
    test.assertEqual([l[:3] for l in nginx.wait_log(requests)], [page] * requests)
    # One 200 per relayed request; ab's spare connections end unused as 400.
    test.assertTrue(wait_until(lambda: len(proxy.outcomes()) ==
                               requests + proxy.outcomes().count(b"400 Bad request")))
    test.assertEqual(proxy.outcomes().count(b"200 OK"), requests)
    return summary

