"""Everyday clients, which all ask to keep their connections, one request after another through
the default 4 workers to an nginx that keeps connections alive for its default 75 s: each reply
whole, each connection over with its reply."""

import os
import shutil
import tempfile
import time
import unittest

from harness import LOOPBACK, start_proxy
from real_origin import Nginx, client_env, find_tool, require_tools, run_client, sha256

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
                done = self.proxy.wait_done(number + 1, timeout=DONE_AFTER_REPLY)
                self.assertEqual(len(done), number + 1)
        self.assertLess(time.monotonic() - started, WHOLE_RUN)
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
        self.assertEqual(len(self.proxy.wait_done(REQUESTS, timeout=DONE_AFTER_REPLY)), REQUESTS)
        self.assertLess(time.monotonic() - started, WHOLE_RUN)
        for n in range(REQUESTS):
            with open(os.path.join(self.scratch, "body%d" % n), "rb") as f:
                self.assertEqual(sha256(f.read()), sha256(self.nginx.files[PATHS[n % len(PATHS)]]))


if __name__ == "__main__":
    unittest.main()
