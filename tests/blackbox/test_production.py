"""The HTTP-mode part from contrib/haproxy in front of an instance, beside the TCP part: what it
logs of each request, the pages it gives where the TCP part closes without a word, the requests
it refuses that the TCP part passes, and both parts' log under the stock file's global section
as the stock unit runs haproxy."""

import datetime
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from balancer import HTTP_PART, STOCK_CONFIG, TCP_PART, Haproxy, part_config
from harness import (LOOPBACK, WAIT, FakeOrigin, accepts, free_port, recv_all, reset_on_close,
                     start_proxy, wait_until)
from real_origin import Nginx, client_env, end_with_parent, find_tool, require_tools, run_client

WORKERS = 10
# The instance's connections that the balancer uses at most (maxconn in the parts).
MAXCONN = 9
PAGE = os.urandom(3000)
# The queue's time-out, shortened so that a case can wait it out.
SHORT_QUEUE = [(r"\n    timeout queue 30s\n", "\n    timeout queue 1s\n")]
# httplog's line: client address and port, accept time, frontend, backend/server, timers,
# status, bytes, cookies, termination state, connection counts, queues, request line.
HTTP_LOG = re.compile(rb"(?P<client>[\d.]+:\d+) \[(?P<time>[^\]]+)\] quillan-http-proxy "
                      rb"(?P<server>\S+) \S+ (?P<status>\d+) (?P<bytes>\d+) - - (?P<state>\S+) "
                      rb"\S+ \S+ \"(?P<request>[^\"]*)\"")


def exchange(port, request, source_port=None):
    """(the client's own port, everything that came back); a reset counts as nothing."""
    with socket.socket() as client:
        client.bind((LOOPBACK, source_port or 0))
        client.settimeout(WAIT)
        client.connect((LOOPBACK, port))
        own = client.getsockname()[1]
        try:
            client.sendall(request)
            return own, recv_all(client)
        except ConnectionResetError:
            return own, b""


def read(path):
    with open(path, "rb") as f:
        return f.read()


def request_lines(balancer):
    """The lines of the balancer's log that tell a request or a connection, not a server's
    state."""
    return [line for line in balancer.log_lines() if re.match(rb"[\d.]+:\d+ \[", line)]


def status_line(reply):
    return reply.split(b"\r\n", 1)[0]


class BalancerCase(unittest.TestCase):
    """One instance of 10 workers admitting this machine, and a balancer per part on demand."""

    def setUp(self):
        require_tools("haproxy")
        self.proxy, self.proxy_port = start_proxy(WORKERS, LOOPBACK, "255.255.255.255")
        self.addCleanup(self.proxy.stop)

    def balancer(self, part, changes=()):
        balancer = Haproxy([self.proxy_port], part=part, changes=changes)
        self.addCleanup(balancer.stop)
        self.assertTrue(balancer.wait_all_up(), balancer.messages())
        return balancer

    def origin(self, **options):
        origin = FakeOrigin(**options)
        self.addCleanup(origin.close)
        return origin


class WhoFetchedWhatTest(BalancerCase):
    def test_each_request_is_logged_with_client_time_url_status_and_bytes(self):
        """The client's address and port, the time, the instance, the status, the bytes, and
        the request line with the full URL."""
        require_tools("nginx", "curl")
        nginx = Nginx(files={"/page.bin": PAGE})
        self.addCleanup(nginx.stop)
        balancer = self.balancer(HTTP_PART)
        url = nginx.url("/page.bin")
        # What the instance sends for the request.
        _, sent = exchange(self.proxy_port, b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
        self.assertTrue(sent.endswith(b"\r\n\r\n" + PAGE))
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        port, reply = exchange(balancer.port, b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
        self.assertEqual(status_line(reply), b"HTTP/1.1 200 OK")
        self.assertTrue(reply.endswith(b"\r\n\r\n" + PAGE))
        # curl as it is, HTTP/1.1 with a Host line, through the balancer as its proxy.
        curl = run_client([find_tool("curl"), "-s", "-S", "-o", "-", "-x",
                           "http://%s:%d" % (LOOPBACK, balancer.port), url],
                          env=client_env())
        self.assertEqual((curl.returncode, curl.stdout), (0, PAGE), curl.stderr)
        self.assertTrue(wait_until(lambda: len(request_lines(balancer)) >= 2),
                        balancer.messages())
        first, second = [HTTP_LOG.fullmatch(line) for line in request_lines(balancer)]
        self.assertIsNotNone(first, balancer.log_lines())
        self.assertEqual((first["client"], first["server"], first["status"], first["state"],
                          first["request"]),
                         (b"%s:%d" % (LOOPBACK.encode(), port), b"quillan/q1", b"200", b"----",
                          b"GET %s HTTP/1.0" % url.encode()))
        # haproxy counts the head as it holds it, without some of its separators: the count is
        # the whole body and less than the whole reply.
        self.assertLessEqual(len(PAGE), int(first["bytes"]))
        self.assertLessEqual(int(first["bytes"]), len(sent))
        logged = datetime.datetime.strptime(first["time"].decode(), "%d/%b/%Y:%H:%M:%S.%f")
        logged = logged.astimezone(datetime.timezone.utc)
        self.assertLessEqual(before, logged)
        self.assertLess(logged - before, datetime.timedelta(seconds=WAIT))
        self.assertIsNotNone(second, balancer.log_lines())
        self.assertEqual((second["status"], second["request"]),
                         (b"200", b"GET %s HTTP/1.1" % url.encode()))
        # The instance names the balancer as its client; only the balancer's log has the URL.
        # A client that has its reply by its length may have it before the instance's relay is
        # over and its done line written.
        self.assertTrue(wait_until(lambda: self.proxy.outcomes().count(b"200 OK") >= 3),
                        self.proxy.trace())
        self.assertEqual(self.proxy.outcomes().count(b"200 OK"), 3)


class FailuresTest(BalancerCase):
    """Where the TCP part closes the client's connection without a word, the HTTP part answers
    with a page of its own."""

    def test_a_connection_closed_before_the_reply_gives_502(self):
        def reset(conn, request):
            reset_on_close(conn)
        origin = self.origin(respond=reset)
        request = b"GET http://%s:%d/gone HTTP/1.0\r\n\r\n" % (LOOPBACK.encode(), origin.port)
        for part, expected in ((TCP_PART, None), (HTTP_PART, b"HTTP/1.1 502 Bad Gateway")):
            with self.subTest(part=os.path.basename(part)):
                balancer = self.balancer(part)
                _, reply = exchange(balancer.port, request)
                self.assertEqual(status_line(reply) if expected else reply, expected or b"")

    def test_a_queue_time_out_gives_503(self):
        release = threading.Event()
        self.addCleanup(release.set)

        def hold(conn, request):
            release.wait(WAIT * 3)
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nlate")
        origin = self.origin(respond=hold)
        request = b"GET http://%s:%d/slow HTTP/1.0\r\n\r\n" % (LOOPBACK.encode(), origin.port)
        for part, expected in ((TCP_PART, None),
                               (HTTP_PART, b"HTTP/1.1 503 Service Unavailable")):
            with self.subTest(part=os.path.basename(part)):
                balancer = self.balancer(part, SHORT_QUEUE)
                held = [socket.create_connection((LOOPBACK, balancer.port), timeout=WAIT)
                        for _ in range(MAXCONN)]
                first = len(origin.requests)
                for conn in held:
                    conn.sendall(request)
                origin.wait_requests(first + MAXCONN)
                # Every connection of the instance is taken: the next one waits in the queue
                # until its time-out.
                _, reply = exchange(balancer.port, request)
                self.assertEqual(status_line(reply) if expected else reply, expected or b"")
                release.set()
                for conn in held:
                    with conn:
                        self.assertTrue(recv_all(conn).endswith(b"\r\n\r\nlate"))
                release.clear()


class RefusedRequestsTest(BalancerCase):
    """Requests that haproxy in HTTP mode does not parse: it answers them with its own 400 and
    the instance never sees them; the TCP part hands them to the instance, which serves them as
    it serves any."""

    CASES = [("no version", b"GET %s\r\n\r\n"),
             ("a space in the URL", b"GET %s b HTTP/1.0\r\n\r\n"),
             ("a header line without a colon", b"GET %s HTTP/1.0\r\nNo colon\r\n\r\n"),
             ("a byte outside ASCII in the URL", b"GET %s\xc3\xa9 HTTP/1.0\r\n\r\n"),
             ("an HTTP/1.1 Host line without the URL's port",
              b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
             ("an HTTP/1.0 Host line naming another host",
              b"GET %s HTTP/1.0\r\nHost: example.invalid\r\n\r\n"),
             ("a # in the target", b"GET %s#top HTTP/1.0\r\n\r\n")]

    def test_what_the_http_part_refuses_and_the_tcp_part_passes(self):
        origin = self.origin(reply=b"HTTP/1.0 200 OK\r\n\r\nhello")
        url = b"http://%s:%d/a" % (LOOPBACK.encode(), origin.port)
        tcp, http = self.balancer(TCP_PART), self.balancer(HTTP_PART)
        for what, request in self.CASES:
            with self.subTest(what):
                reached = len(origin.requests)
                _, passed = exchange(tcp.port, request % url)
                self.assertEqual(passed, b"HTTP/1.0 200 OK\r\n\r\nhello")
                self.assertEqual(len(origin.requests), reached + 1)
                _, refused = exchange(http.port, request % url)
                self.assertEqual(status_line(refused), b"HTTP/1.1 400 Bad request")
                self.assertEqual(len(origin.requests), reached + 1)
        # A line that is no request at all gets the instance's own page through the TCP part.
        self.assertEqual(exchange(tcp.port, b"x\r\n")[1], exchange(self.proxy_port, b"x\r\n")[1])
        self.assertEqual(status_line(exchange(http.port, b"x\r\n")[1]),
                         b"HTTP/1.1 400 Bad request")
        self.assertTrue(wait_until(lambda: len(request_lines(http)) == len(self.CASES) + 1))
        self.assertTrue(all(b" 400 0 - - PR-- " in line and line.endswith(b'"<BADREQ>"')
                            for line in request_lines(http)), http.log_lines())


@unittest.skipUnless(os.path.isfile(STOCK_CONFIG), "Debian's haproxy.cfg is not installed")
@unittest.skipUnless(os.geteuid() == 0, "the stock file's chroot and user need root")
class StockUnitTest(BalancerCase):
    """haproxy as Debian's unit starts it (-Ws, the stock file with its chroot, its user, its
    daemon line and its log to /dev/log, then the part): the part's log reaches standard
    output, which the unit's journal takes."""

    def test_each_part_logs_to_standard_output_under_the_stock_global_section(self):
        origin = self.origin(reply=b"HTTP/1.0 200 OK\r\n\r\nhello")
        request = b"GET http://%s:%d/a HTTP/1.0\r\n\r\n" % (LOOPBACK.encode(), origin.port)
        for part, logged in ((TCP_PART, rb"<6>127\.0\.0\.1:%d \[.*\] quillan-proxy quillan/q1 .*"),
                             (HTTP_PART, rb"<6>127\.0\.0\.1:%d \[.*\] quillan-http-proxy "
                                         rb"quillan/q1 .* 200 .*\"GET http://.*/a HTTP/1\.0\"")):
            with self.subTest(part=os.path.basename(part)):
                work = tempfile.mkdtemp(prefix="quillan-stock-")
                self.addCleanup(shutil.rmtree, work, True)
                port = self.start_stock(work, part)
                own, reply = exchange(port, request)
                self.assertTrue(reply.endswith(b"\r\n\r\nhello"), reply)
                pattern = re.compile(logged % own)
                output = os.path.join(work, "output.txt")
                self.assertTrue(wait_until(lambda: any(
                    pattern.fullmatch(line) for line in read(output).splitlines())),
                    read(output))

    def start_stock(self, work, part):
        """haproxy -Ws with the stock file (its admin socket moved into work) and the part."""
        with open(STOCK_CONFIG) as stock:
            text = stock.read()
        text, count = re.subn(r"stats socket /run/haproxy/admin\.sock ",
                              "stats socket %s/admin.sock " % work, text)
        self.assertEqual(count, 1)
        host, added = os.path.join(work, "haproxy.cfg"), os.path.join(work, "quillan.cfg")
        with open(host, "w") as out:
            out.write(text)
        port = free_port()
        with open(added, "w") as out:
            out.write(part_config(part, port, [self.proxy_port]))
        output = open(os.path.join(work, "output.txt"), "wb")
        self.addCleanup(output.close)
        process = subprocess.Popen([find_tool("haproxy"), "-Ws", "-f", host, "-f", added],
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                                   preexec_fn=end_with_parent)
        self.addCleanup(process.wait, WAIT)
        self.addCleanup(process.terminate)
        self.assertTrue(wait_until(lambda: process.poll() is not None or accepts(port)))
        self.assertIsNone(process.poll())
        # The probe must have found the instance before a request goes to it.
        self.assertTrue(wait_until(lambda: b"UP" in self.admin(work)), self.admin(work))
        return port

    @staticmethod
    def admin(work):
        with socket.socket(socket.AF_UNIX) as admin:
            admin.settimeout(WAIT)
            try:
                admin.connect(os.path.join(work, "admin.sock"))
            except OSError:
                return b""
            admin.sendall(b"show stat quillan 4 -1\n")
            return recv_all(admin)


if __name__ == "__main__":
    unittest.main()
