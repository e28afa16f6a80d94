"""Real clients (curl, wget, Python's urllib and requests, ab) through the proxy to a real nginx
origin: every status line and every body byte as the origin sent it. Everyday clients, which all
ask to keep their connections, one request after another through the default 4 workers to an nginx
that keeps connections alive for its default 75 s: each reply whole, each connection over with its
reply."""

import os
import re
import shutil
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from harness import LOOPBACK, WAIT, bound, check_within, fetch, start_proxy
from real_origin import (Nginx, ab, client_env, find_tool, log_count, logged_exchange,
                         require_tools, run_client, sha256, split_reply, wait_all_ended)

OK = "HTTP/1.1 200 OK"
NOT_FOUND = "HTTP/1.1 404 Not Found"
MISSING = "/missing.html"


def curl(path_url, args, env=None):
    with tempfile.TemporaryDirectory() as scratch:
        head, body = os.path.join(scratch, "head"), os.path.join(scratch, "body")
        run_client([find_tool("curl"), "-sS", "-D", head, "-o", body, *args, path_url], env)
        with open(head, "rb") as h, open(body, "rb") as b:
            return h.read().split(b"\r\n")[0].decode(), b.read()


def wget(url, proxy_port):
    with tempfile.TemporaryDirectory() as scratch:
        body = os.path.join(scratch, "body")
        done = run_client([find_tool("wget"), "--no-config", "-q", "-S", "--content-on-error",
                           "-O", body, url],
                          client_env(http_proxy="http://%s:%d/" % (LOOPBACK, proxy_port)))
        # -S shows the reply's head on standard error, each line indented by two blanks.
        status = done.stderr.decode().splitlines()[0].strip()
        with open(body, "rb") as b:
            return status, b.read()


class KeepErrors(urllib.request.HTTPErrorProcessor):
    """Hands a 404 back as a reply like any other instead of raising it."""

    def http_response(self, request, response):
        return response


def urllib_fetch(url, proxy_port):
    proxies = {"http": "http://%s:%d" % (LOOPBACK, proxy_port)}
    opener = urllib.request.build_opener(urllib.request.ProxyHandler(proxies), KeepErrors)
    with opener.open(url, timeout=WAIT) as reply:
        version = "HTTP/%d.%d" % divmod(reply.version, 10)
        return "%s %d %s" % (version, reply.status, reply.reason), reply.read()


class RealClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_tools("nginx", "curl", "wget", "ab")
        cls.nginx = Nginx()
        cls.addClassCleanup(cls.nginx.stop)
        cls.proxy, cls.port = start_proxy()
        cls.addClassCleanup(cls.proxy.stop)
        # nginx's own 404 page, fetched without the proxy, is what every client must get.
        try:
            urllib.request.urlopen(cls.nginx.url(MISSING), timeout=WAIT)
        except urllib.error.HTTPError as missing:
            cls.missing_page = missing.read()

    def expected(self):
        """(path, status line, body) for every resource of the site and the missing page."""
        cases = [(path, OK, data) for path, data in sorted(self.nginx.files.items())]
        return cases + [(MISSING, NOT_FOUND, self.missing_page)]

    def check_client(self, name, fetch_one):
        for path, status, body in self.expected():
            with self.subTest(client=name, path=path):
                got_status, got_body = fetch_one(path)
                self.assertEqual(got_status, status, (name, path))
                self.assertEqual(sha256(got_body), sha256(body), (name, path))

    def check_trace(self):
        """Every request went to nginx and was relayed to its end."""
        connects = re.findall(rb"\] 127\.0\.0\.1 => ([0-9.:]+)\n", self.proxy.trace())
        self.assertEqual(set(connects), {b"127.0.0.1:%d" % self.nginx.port})
        done = self.proxy.wait_done(len(connects))
        self.assertEqual({l[3:] for l in done}, {b" done: 200 OK"})
        self.assertEqual(len(done), len(connects))

    def test_curl_with_the_proxy_option_and_the_environment(self):
        proxy = "http://%s:%d" % (LOOPBACK, self.port)
        for version in ("--http1.0", "--http1.1"):
            with self.subTest(version=version):
                self.check_client("curl -x " + version, lambda path: curl(
                    self.nginx.url(path), [version, "-x", proxy]))
                self.check_client("curl http_proxy " + version, lambda path: curl(
                    self.nginx.url(path), [version], client_env(http_proxy=proxy)))
        self.check_trace()

    def test_wget_and_urllib(self):
        self.check_client("wget", lambda path: wget(self.nginx.url(path), self.port))
        self.check_client("urllib", lambda path: urllib_fetch(self.nginx.url(path), self.port))
        self.check_trace()

    def test_the_target_as_first_path_segment_with_no_proxy_set(self):
        self.check_client("plain URL", lambda path: curl(
            "http://%s:%d/%s:%d%s" % (LOOPBACK, self.port, LOOPBACK, self.nginx.port, path), []))
        self.check_trace()

    def test_apachebench(self):
        # ab shows no bodies; a proxy in logging mode keeps a copy of each reply it relayed.
        proxy, port = start_proxy(logging=True)
        self.addCleanup(proxy.stop)
        for path, status, body in self.expected():
            with self.subTest(path=path):
                summary = ab(port, self.nginx.url(path), 10, 2)
                self.assertEqual(summary["Complete requests"], "10", summary)
                self.assertEqual(summary["Failed requests"], "0", summary)
                self.assertEqual(summary.get("Non-2xx responses", "0"),
                                 "0" if status == OK else "10")
                self.assertEqual(summary["Document Length"], "%d bytes" % len(body))
        self.assertTrue(wait_all_ended(proxy, 10 * len(self.expected())))
        served = {}
        for number in range(log_count(proxy)):
            request, reply = logged_exchange(proxy, number)
            if not request:
                continue  # a spare connection that ab opened and closed without a request
            path = request.split(b" ")[1].decode().replace(self.nginx.url(""), "")
            served[path] = served.get(path, 0) + 1
            status, body = [(s, b) for p, s, b in self.expected() if p == path][0]
            self.assertEqual(split_reply(reply)[0], status, number)
            self.assertEqual(sha256(split_reply(reply)[1]), sha256(body), number)
        self.assertEqual(served, {path: 10 for path, _, _ in self.expected()})


class KeepAliveTest(unittest.TestCase):
    """A client that asks to keep the connection, to a server that would keep it: the server is
    told to close, so the relay ends with the reply and not when nginx gives up, 75 seconds later
    (at once, within WAIT; timed in test_prompt_long, within half a second)."""

    def test_the_relay_ends_with_the_reply(self):
        require_tools("nginx", "curl")
        nginx = Nginx(keepalive_timeout=None)
        self.addCleanup(nginx.stop)
        proxy, port = start_proxy()
        self.addCleanup(proxy.stop)
        status, body = curl(nginx.url("/index.html"),
                            ["--http1.1", "-x", "http://%s:%d" % (LOOPBACK, port)])
        self.assertEqual((status, body), (OK, nginx.files["/index.html"]))
        self.assertEqual(proxy.wait_done(1, bound(self, DONE_AFTER_REPLY)), [b"[0] done: 200 OK"])

    def test_a_header_line_of_one_character_does_not_end_the_block(self):
        # nginx reads on behind such a line: had the proxy's "Connection: close" gone before it,
        # nginx would keep the connection and also serve the request pipelined behind.
        require_tools("nginx")
        nginx = Nginx(keepalive_timeout=None)
        self.addCleanup(nginx.stop)
        proxy, port = start_proxy(logging=True)
        self.addCleanup(proxy.stop)
        request = (b"GET %s HTTP/1.1\r\nHost: x\r\nX\nConnection: keep-alive\r\n"
                   b"Cookie: s3cret\r\n\r\nGET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"
                   % nginx.url("/index.html").encode())
        reply = fetch(port, request)
        self.assertEqual(reply.count(b"HTTP/1.1 200 OK"), 1)
        self.assertTrue(reply.endswith(nginx.files["/index.html"]))
        self.assertEqual(proxy.wait_done(1, bound(self, DONE_AFTER_REPLY)), [b"[0] done: 200 OK"])
        log = proxy.log(0)
        self.assertNotIn(b"s3cret", log)
        self.assertIn(b"X\r\nCookie: [redacted]\r\r\nConnection: close\r\r\n\r\r\n", log)


REQUESTS = 20
DONE_AFTER_REPLY = 0.5
WHOLE_RUN = 5.0
PATHS = ("/index.html", "/style.css", "/tile.png", "/random.bin")


class KeepAliveClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_tools("nginx", "curl", "wget")
        cls.nginx = Nginx(keepalive_timeout=None)
        cls.addClassCleanup(cls.nginx.stop)

    def setUp(self):
        self.proxy, self.port = start_proxy()
        self.addCleanup(self.proxy.stop)
        self.proxy_url = "http://%s:%d" % (LOOPBACK, self.port)
        self.scratch = tempfile.mkdtemp(prefix="quillan-clients-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def check_one_after_another(self, fetch_body):
        """fetch_body(url) returns a body; each one must be the file, and each connection must
        be over (its done line written) right after its reply."""
        started = time.monotonic()
        for number in range(REQUESTS):
            path = PATHS[number % len(PATHS)]
            with self.subTest(number=number, path=path):
                body = fetch_body(self.nginx.url(path))
                self.assertEqual(sha256(body), sha256(self.nginx.files[path]))
                done = self.proxy.wait_done(number + 1, bound(self, DONE_AFTER_REPLY))
                self.assertEqual(len(done), number + 1)
        check_within(self, time.monotonic() - started, WHOLE_RUN)
        self.assertEqual(self.proxy.outcomes(), [b"200 OK"] * REQUESTS)

    def body_file(self):
        return os.path.join(self.scratch, "body")

    def read_body(self):
        with open(self.body_file(), "rb") as f:
            return f.read()

    def test_curl(self):
        def fetch(url):
            done = run_client([find_tool("curl"), "-sS", "-x", self.proxy_url, "-o",
                               self.body_file(), url])
            self.assertEqual(done.returncode, 0, done.stderr)
            return self.read_body()
        self.check_one_after_another(fetch)

    def test_wget(self):
        def fetch(url):
            done = run_client([find_tool("wget"), "--no-config", "-q", "-O", self.body_file(), url],
                              client_env(http_proxy=self.proxy_url + "/"))
            self.assertEqual(done.returncode, 0, done.stderr)
            return self.read_body()
        self.check_one_after_another(fetch)

    def test_python_requests_with_one_session(self):
        try:
            import requests  # pylint: disable=import-outside-toplevel
        except ImportError:
            require_tools("python3-requests")  # skips, or fails the full run
        session = requests.Session()
        session.trust_env = False
        session.proxies = {"http": self.proxy_url}
        self.addCleanup(session.close)

        def fetch(url):
            reply = session.get(url, timeout=5)
            self.assertEqual(reply.status_code, 200)
            return reply.content
        self.check_one_after_another(fetch)

    def test_curl_with_every_url_on_one_command_line(self):
        urls = [self.nginx.url(PATHS[n % len(PATHS)]) for n in range(REQUESTS)]
        outputs = []
        for n in range(REQUESTS):
            outputs += ["-o", os.path.join(self.scratch, "body%d" % n)]
        started = time.monotonic()
        done = run_client([find_tool("curl"), "-sS", "-x", self.proxy_url, *outputs, *urls])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(self.proxy.wait_done(REQUESTS, bound(self, DONE_AFTER_REPLY))),
                         REQUESTS)
        check_within(self, time.monotonic() - started, WHOLE_RUN)
        for n in range(REQUESTS):
            with open(os.path.join(self.scratch, "body%d" % n), "rb") as f:
                self.assertEqual(sha256(f.read()), sha256(self.nginx.files[PATHS[n % len(PATHS)]]))


if __name__ == "__main__":
    unittest.main()
