"""Headless Chromium loads a page with its stylesheet and images from nginx through the proxy."""

import http.server
import os
import shutil
import string
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from harness import LOOPBACK, WAIT, BodyOrigin, start_proxy, wait_until
from real_origin import (IMAGES, Nginx, find_tool, log_count, logged_exchange, png, require_tools,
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

SUB_RESOURCES = 20
WHOLE_LOAD = 5.0
# Each image is as wide as its number, so that its decoded width shows which one arrived.
MANY_PAGE = ("""<!DOCTYPE html><html><head><title>many</title></head><body>%s<pre id="result"></pre>
<script>
addEventListener("load", async () => {
  const lines = [];
  for (const img of document.images) {
    const reply = await fetch(img.getAttribute("src"), {cache: "no-store"});
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", await reply.arrayBuffer()));
    const hex = Array.from(digest, b => b.toString(16).padStart(2, "0")).join("");
    lines.push(img.getAttribute("src") + " " + img.naturalWidth + " " + hex);
  }
  document.getElementById("result").textContent = lines.join("\\n") + "\\nend";
});
</script></body></html>""" % "".join('<img src="/many-%d.png">' % n
                                     for n in range(1, SUB_RESOURCES + 1))).encode()
FORM_FIELDS = "name=alice&comment=hello+world%21&empty="
FORM_PAGE = b"""<!DOCTYPE html><html><body>
<form method="post" action="/submit"><input name="name" value="alice">
<input name="comment" value="hello world!"><input name="empty" value=""></form>
<script>addEventListener("load", () => document.forms[0].submit());</script></body></html>"""


class FormHandler(http.server.BaseHTTPRequestHandler):
    """Serves the form page and keeps the bodies posted to it."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.reply(FORM_PAGE)

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.received.append((self.path, self.headers["Content-Type"], body))
        self.reply(b"<html><body>thanks</body></html>")


class KeepAliveBrowserTest(unittest.TestCase):
    """The browser keeps its connections and nginx keeps its own for its default 75 s; the page
    loads all the same, at once."""

    def profile(self):
        folder = tempfile.mkdtemp(prefix="quillan-chromium-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    def test_a_page_with_many_resources_from_a_keep_alive_server(self):
        require_tools("nginx", "chromium")
        files = {"/many.html": MANY_PAGE}
        for n in range(1, SUB_RESOURCES + 1):
            files["/many-%d.png" % n] = png(n, 4, (n, 2 * n, 3 * n))
        nginx = Nginx(keepalive_timeout=None, files=files)
        self.addCleanup(nginx.stop)
        proxy, port = start_proxy()
        self.addCleanup(proxy.stop)
        started = time.monotonic()
        done = chromium(nginx.url("/many.html"), port, self.profile())
        dom = done.stdout.decode(errors="replace")
        self.assertIn("\nend</pre>", dom, done.stderr.decode(errors="replace")[-3000:])
        self.assertLess(time.monotonic() - started, WHOLE_LOAD)
        report = dom[dom.index('<pre id="result">') + 17:dom.index("\nend</pre>")].splitlines()
        self.assertEqual(report, ["/many-%d.png %d %s" % (n, n, sha256(files["/many-%d.png" % n]))
                                  for n in range(1, SUB_RESOURCES + 1)])

    def test_a_form_posted_through_the_proxy(self):
        require_tools("chromium")
        origin = BodyOrigin(FormHandler)
        self.addCleanup(origin.close)
        proxy, port = start_proxy()
        self.addCleanup(proxy.stop)
        chromium("http://%s:%d/form" % (LOOPBACK, origin.port), port,
                 self.profile())
        self.assertTrue(wait_until(lambda: origin.received))
        self.assertEqual(origin.received, [("/submit", "application/x-www-form-urlencoded",
                                          FORM_FIELDS.encode())])


if __name__ == "__main__":
    unittest.main()
