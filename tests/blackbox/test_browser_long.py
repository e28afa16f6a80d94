"""Headless Chromium loads a page with its stylesheet and images from nginx through the proxy."""

import os
import shutil
import string
import tempfile
import unittest
import urllib.error
import urllib.request

from harness import LOOPBACK, WAIT, start_proxy
from real_origin import (IMAGES, Nginx, find_tool, log_count, logged_exchange, require_tools,
                         run_client, sha256, split_reply, wait_all_ended)

BROWSER_TIMEOUT = 180
# How long the page's script may take in the browser's virtual time: it ends well before, once
# every fetch has come back, and the DOM is dumped then.
SCRIPT_BUDGET_MS = 60000
# Loopback targets go to the proxy, which Chromium would otherwise bypass for them. Every name
# with a letter in it goes direct and fails in the browser's own resolver, so that the browser's
# background requests to the outside world never reach the proxy and nothing leaves the machine.
BYPASS = ";".join(["<-loopback>"] + ["*%s*" % c for c in string.ascii_lowercase])
RESOLVER_RULES = "MAP * ~NOTFOUND , EXCLUDE %s" % LOOPBACK


def chromium(url, proxy_port, profile):
    args = [find_tool("chromium"), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--proxy-server=http://%s:%d" % (LOOPBACK, proxy_port),
            "--proxy-bypass-list=" + BYPASS, "--host-resolver-rules=" + RESOLVER_RULES,
            "--virtual-time-budget=%d" % SCRIPT_BUDGET_MS, "--dump-dom", url]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")  # the browser refuses to run as root with its sandbox
    return run_client(args, timeout=BROWSER_TIMEOUT)


class BrowserTest(unittest.TestCase):
    def test_a_page_with_all_its_resources(self):
        require_tools("nginx", "chromium")
        nginx = Nginx()
        self.addCleanup(nginx.stop)
        proxy, port = start_proxy(logging=True)
        self.addCleanup(proxy.stop)
        profile = tempfile.mkdtemp(prefix="quillan-chromium-")
        self.addCleanup(shutil.rmtree, profile, ignore_errors=True)
        try:
            urllib.request.urlopen(nginx.url("/missing.html"), timeout=WAIT)
        except urllib.error.HTTPError as missing:
            missing_page = missing.read()

        done = chromium(nginx.url("/index.html"), port, profile)
        dom = done.stdout.decode(errors="replace")
        self.assertIn("\nend</pre>", dom, done.stderr.decode(errors="replace")[-3000:])
        report = dom[dom.index('<pre id="result">') + 17:dom.index("\nend</pre>")].splitlines()

        # What the page's script saw: decoded images, the stylesheet applied, and each resource
        # fetched once more with its status and digest.
        files = nginx.files
        expected = ["img %s 16" % name for name in IMAGES] + ["color rgb(1, 2, 3)"]
        expected += ["fetch %s 200 OK %s" % (path, sha256(files[path]))
                     for path in ("/index.html", "/style.css", "/tile.png", "/red.png",
                                  "/random.bin")]
        expected.append("fetch /missing.html 404 Not Found %s" % sha256(missing_page))
        self.assertEqual(report, expected)

        # nginx served the page and everything it pulls in, each in full.
        served = {(l[0], l[1], l[2]) for l in nginx.log_lines()}
        for path in ("/index.html", "/style.css", "/tile.png") + tuple("/" + i for i in IMAGES):
            with self.subTest(path=path):
                self.assertIn(("GET %s HTTP/1.1" % path, "200", str(len(files[path]))), served)

        # Every connection's log: the request went to nginx and its reply was relayed whole.
        # Connections that the browser opened ahead and closed unused have empty logs.
        self.assertTrue(wait_all_ended(proxy, len(served)))
        relayed = 0
        for number in range(log_count(proxy)):
            request, reply = logged_exchange(proxy, number)
            if not request:
                continue
            relayed += 1
            lines = request.split(b"\n")
            self.assertEqual(lines[1], b"127.0.0.1 => 127.0.0.1:%d" % nginx.port)
            path = lines[2].split(b" ")[1].decode()
            status, body = split_reply(reply)
            if path in files:
                self.assertEqual((status, sha256(body)), ("HTTP/1.1 200 OK", sha256(files[path])))
            else:
                self.assertEqual((status, body), ("HTTP/1.1 404 Not Found", missing_page))
        self.assertGreaterEqual(relayed, len(served))
        # One 200 per relayed request, and a 400 for each unused connection.
        outcomes = proxy.outcomes()
        self.assertEqual(outcomes.count(b"200 OK"), relayed)
        self.assertEqual(outcomes.count(b"400 Bad request"), log_count(proxy) - relayed)

if __name__ == "__main__":
    unittest.main()
