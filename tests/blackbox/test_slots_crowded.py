"""More clients than workers: twice as many clients as workers, every one served whole (every
request an absolute URL in HTTP/1.0 and so one connection, against nginx). Many clients at once:
whole trace lines, slots taken up in turn, a large reply intact at the client and in the log."""

import hashlib
import os
import socket
import threading
import time
import unittest

from harness import (CONNECT_LINE, DONE_LINE, LOOPBACK, WAIT, FakeOrigin, check_within, fetch,
                     fetch_digest, path_request, recv_all, run_clients, start_proxy, unstored)
from real_origin import Nginx, require_tools, split_reply

FILE = os.urandom(1024)
# Each client's requests one after another, so that the clients beyond the workers wait for a
# slot again and again.
CROWD_REQUESTS = 10


class CrowdedSlotsTest(unittest.TestCase):
    """Twice as many clients as workers, each request an absolute URL to nginx: every reply whole
    and every done line a 200. How fast the crowd is served beside one client a worker is a
    measurement, taken by bench/ and by test_slots_long, which runs alone."""

    def setUp(self):
        require_tools("nginx")
        self.nginx = Nginx(files={"/1k.bin": FILE}, access_log=False, sendfile=True)
        self.addCleanup(self.nginx.stop)

    def check(self, workers):
        proxy, port = start_proxy(workers)
        self.addCleanup(proxy.stop)
        request = b"GET %s HTTP/1.0\r\n\r\n" % self.nginx.url("/1k.bin").encode()

        def bodies(i):
            return [split_reply(fetch(port, request)) for _ in range(CROWD_REQUESTS)]
        results = run_clients(2 * workers, bodies)
        self.assertEqual(results, [[("HTTP/1.1 200 OK", FILE)] * CROWD_REQUESTS] * 2 * workers)
        served = 2 * workers * CROWD_REQUESTS
        self.assertEqual(len(proxy.wait_done(served)), served)
        self.assertEqual(proxy.outcomes(), [b"200 OK"] * served)
        self.assertTrue(proxy.alive())

    def test_8_clients_on_the_default_4_workers(self):
        self.check(4)

    def test_20_clients_on_10_workers(self):
        self.check(10)


MIB = 1024 * 1024


class WholeTraceLinesTest(unittest.TestCase):
    def test_lines_of_ten_workers_at_once_never_mix(self):
        clients, requests = 10, 30
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        proxy, port = start_proxy(10)
        self.addCleanup(proxy.stop)
        request = path_request(origin.port)
        results = run_clients(clients, lambda i: [fetch(port, request) for _ in range(requests)])
        self.assertEqual(results, [[origin.reply] * requests] * clients)
        self.assertEqual(len(proxy.wait_done(clients * requests)), clients * requests)
        lines = proxy.trace_lines()
        self.assertEqual(len(lines), 2 * clients * requests)
        for line in lines:
            self.assertTrue(CONNECT_LINE.fullmatch(line) or
                            DONE_LINE.fullmatch(line) and line.endswith(b"] done: 200 OK"), line)


class PromptSlotsTest(unittest.TestCase):
    """Freed slots taken up in turn; how soon, only where the case runs timed (test_prompt_long)."""

    def test_four_workers_and_eight_looping_clients_never_wait_a_second(self):
        clients, requests = 8, 25
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        proxy, port = start_proxy()
        self.addCleanup(proxy.stop)
        request = path_request(origin.port)

        def loop(i):
            slowest = 0.0
            for _ in range(requests):
                started = time.monotonic()
                self.assertEqual(fetch(port, request), origin.reply)
                slowest = max(slowest, time.monotonic() - started)
            return slowest
        slowest = run_clients(clients, loop)
        self.assertTrue(all(isinstance(s, float) for s in slowest), slowest)
        check_within(self, max(slowest), 1.0)
        self.assertEqual(len(proxy.wait_done(clients * requests)), clients * requests)

    def test_one_worker_serves_two_clients_in_turn_on_slot_0(self):
        release = threading.Event()

        def respond(conn, request):
            release.wait(WAIT)
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + request.split(b" ")[1])
        origin = FakeOrigin(respond=respond)
        self.addCleanup(origin.close)
        proxy, port = start_proxy(1)
        self.addCleanup(proxy.stop)
        socks = []
        for path in (b"/first", b"/second"):
            sock = socket.create_connection((LOOPBACK, port), timeout=WAIT)
            self.addCleanup(sock.close)
            sock.sendall(path_request(origin.port, path))
            socks.append(sock)
        origin.wait_requests(1)
        started = time.monotonic()
        release.set()
        self.assertEqual(recv_all(socks[0]), b"HTTP/1.0 200 OK\r\n\r\n/first")
        self.assertEqual(recv_all(socks[1]), b"HTTP/1.0 200 OK\r\n\r\n/second")
        # The freed slot is taken up within milliseconds, not after a 2-second scan.
        check_within(self, time.monotonic() - started, 1.0)
        self.assertEqual(proxy.wait_done(2), [b"[0] done: 200 OK"] * 2)


class LargeReplyTest(unittest.TestCase):
    def test_64_mib_arrive_intact_at_the_client_and_in_the_log(self):
        # Line feeds among the bytes, so that the log's translation has work in every slice.
        block = bytes(range(256)) * 4
        body = block * (64 * MIB // len(block))
        head = b"HTTP/1.0 200 OK\r\n\r\n"

        def respond(conn, request):
            conn.sendall(head)
            view = memoryview(body)
            for start in range(0, len(body), MIB):
                conn.sendall(view[start:start + MIB])
        origin = FakeOrigin(respond=respond)
        self.addCleanup(origin.close)
        proxy, port = start_proxy(logging=True)
        self.addCleanup(proxy.stop)
        size, digest = fetch_digest(port, path_request(origin.port, b"/big"), timeout=WAIT * 3)
        self.assertEqual(size, len(head) + len(body))
        self.assertEqual(digest, hashlib.sha256(head + body).hexdigest())
        proxy.wait_done(1)
        log = proxy.log(0)
        reply = unstored(log[log.index(b"HTTP/1.0 200 OK"):])
        self.assertEqual(hashlib.sha256(reply).hexdigest(),
                         hashlib.sha256(head + body).hexdigest())


if __name__ == "__main__":
    unittest.main()
