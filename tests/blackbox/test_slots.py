"""Slots and their workers. Dispatch: slots handed out lowest first, waiting while all are busy,
freed by each worker. Worker threads: one a slot, started with the slot's first connection and
handed every later one; a thread that cannot be started is tried again after the pause, as a
worker always was."""

import os
import resource
import threading
import time
import unittest

from harness import (WAIT, FakeOrigin, carries_sanitizer, fetch, path_request, recv_all,
                     start_proxy, stored, told_to_close, wait_until)


class HeldOrigin(FakeOrigin):
    """Answers each request only when the test releases its path."""

    def __init__(self):
        self.release = {}
        super().__init__(respond=self._respond)

    def gate(self, path):
        return self.release.setdefault(path, threading.Event())

    def _respond(self, conn, request):
        path = request.split(b" ")[1]
        self.gate(path).wait(30)
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + path)


class DispatchTest(unittest.TestCase):
    def setUp(self):
        self.origin = HeldOrigin()
        self.addCleanup(self.origin.close)

    def start(self, threads):
        proxy, port = start_proxy(threads)
        self.addCleanup(proxy.stop)
        return proxy, port

    def open_request(self, port, path):
        sock = self.proxy.connect(port)
        self.addCleanup(sock.close)
        sock.sendall(path_request(self.origin.port, path))
        return sock

    def connect_lines(self):
        return [l for l in self.proxy.trace().split(b"\n") if b" => " in l]

    def test_lowest_free_slot_wins(self):
        self.proxy, port = self.start(3)
        socks = {}
        for count, path in enumerate((b"/a", b"/b", b"/c"), 1):
            socks[path] = self.open_request(port, path)
            self.origin.wait_requests(count)
        self.assertEqual([l[:3] for l in self.connect_lines()], [b"[0]", b"[1]", b"[2]"])
        # Slots 0 and 2 come free while slot 1 stays busy: the next client gets slot 0.
        for path in (b"/a", b"/c"):
            self.origin.gate(path).set()
            self.assertTrue(recv_all(socks[path]).endswith(path))
        landed = self.probe_until_slot_0(port)
        self.assertEqual(landed[-1], b"[0]")
        self.assertEqual(landed[:-1], [b"[2]"] * (len(landed) - 1))
        self.origin.gate(b"/b").set()
        self.assertEqual(sorted(self.proxy.wait_done(3 + len(landed))),
                         [b"[0] done: 200 OK"] * 2 + [b"[1] done: 200 OK"] +
                         [b"[2] done: 200 OK"] * len(landed))

    def probe_until_slot_0(self, port):
        """The slots of probes sent one after another until one lands in slot 0, for as long as
        an event may take. A worker frees its slot just after its client's stream ended, so the
        first probe may still find slot 0 busy and take slot 2: it is served and the next one
        tried. Each probe but the last is served whole before the next is sent."""
        landed, deadline = [], time.monotonic() + WAIT
        while not landed or landed[-1] != b"[0]" and time.monotonic() < deadline:
            path = b"/probe%d" % len(landed)
            sock = self.open_request(port, path)
            self.origin.wait_requests(3 + len(landed) + 1)
            landed.append(self.connect_lines()[3 + len(landed)][:3])
            self.origin.gate(path).set()
            if landed[-1] != b"[0]":
                self.assertTrue(recv_all(sock).endswith(path))
        return landed

    def test_a_client_waits_while_every_slot_is_busy(self):
        self.proxy, port = self.start(1)
        first = self.open_request(port, b"/first")
        self.origin.wait_requests(1)
        second = self.open_request(port, b"/second")
        # The second client is accepted and held; it is not served while slot 0 is busy.
        self.assertFalse(wait_until(lambda: len(self.origin.requests) > 1, timeout=3))
        self.origin.gate(b"/first").set()
        self.assertTrue(recv_all(first).endswith(b"/first"))
        self.origin.gate(b"/second").set()
        self.assertTrue(recv_all(second).endswith(b"/second"))
        self.assertEqual(self.proxy.wait_done(2), [b"[0] done: 200 OK"] * 2)
        self.assertEqual(self.proxy.trace().count(b"[0] 127.0.0.1 => 127.0.0.1:%d\n"
                                                  % self.origin.port), 2)

    def test_every_descriptor_is_closed_after_the_connections(self):
        self.proxy, port = self.start(4)
        self.origin.gate(b"/x").set()
        before = self.proxy.open_fds()
        for _ in range(20):
            fetch(port, path_request(self.origin.port, b"/x"))
        self.proxy.wait_done(20)
        self.assertTrue(wait_until(lambda: self.proxy.open_fds() == before))


CONNECTIONS = 1000
# Room for the listener's own small allocations, far less than a worker's stack.
ADDRESS_SPACE_MARGIN = 64 * 1024


def threads(pid):
    """The process's threads by id."""
    return set(os.listdir("/proc/%d/task" % pid))


def address_space(pid):
    """The process's mapped bytes now."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


class OneSlotTest(unittest.TestCase):
    def test_one_thread_serves_a_thousand_connections_in_turn_byte_for_byte(self):
        origin = FakeOrigin(respond=lambda conn, request: conn.sendall(
            b"HTTP/1.0 200 OK\r\n\r\nreply to " + request.split(b" ")[1]))
        self.addCleanup(origin.close)
        proxy, port = start_proxy(1, logging=True)
        self.addCleanup(proxy.stop)
        pid = proxy.process.pid
        before, descriptors = threads(pid), proxy.open_fds()
        expected_trace = b""
        for n in range(CONNECTIONS):
            line = b"GET /127.0.0.1:%d/%d HTTP/1.0\r\n" % (origin.port, n)
            reply = fetch(port, line + b"X-N: %d\r\n\r\n" % n)
            self.assertEqual(reply, b"HTTP/1.0 200 OK\r\n\r\nreply to /%d" % n)
            connect = b"127.0.0.1 => 127.0.0.1:%d\n" % origin.port
            expected_trace += b"[0] " + connect + b"[0] done: 200 OK\n"
            at_origin = told_to_close(b"GET /%d HTTP/1.0\r\nX-N: %d\r\n\r\n" % (n, n))
            self.assertEqual(origin.requests[n], at_origin)
            proxy.wait_done(n + 1)
            self.assertEqual(proxy.log(n), stored(line + connect + at_origin + reply))
            if n == 0:
                after_first = threads(pid)
        self.assertEqual(proxy.trace(), expected_trace)
        # The thread that the slot's first connection started served every later one, and
        # every descriptor is closed.
        self.assertGreater(after_first, before)
        self.assertEqual(threads(pid), after_first)
        self.assertTrue(wait_until(lambda: proxy.open_fds() == descriptors), proxy.open_fds())
        self.assertTrue(proxy.stdout().endswith(b"[P] Proxy ready on port %d\n" % port))


@unittest.skipIf(carries_sanitizer(), "a sanitizer runtime needs address space as it goes")
class ThreadStartFailureTest(unittest.TestCase):
    def test_a_thread_that_cannot_start_is_tried_again_after_the_pause(self):
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        proxy, port = start_proxy(1, logging=True)
        self.addCleanup(proxy.stop)
        pid = proxy.process.pid
        # Without room for a new thread's stack, starting the worker fails until the room is
        # given back, which comes long before the listener's 2-second pause has passed.
        limit = address_space(pid) + ADDRESS_SPACE_MARGIN
        resource.prlimit(pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        request = b"GET /127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % origin.port
        replies = []
        client = threading.Thread(target=lambda: replies.append(fetch(port, request)))
        client.start()
        self.addCleanup(client.join)
        proxy.wait_stdout(b"[P] error making child thread\n")
        resource.prlimit(pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        client.join()
        self.assertEqual(replies, [origin.reply])
        after_ready = proxy.stdout().split(b"[P] Proxy ready on port %d\n" % port)[1]
        failures = after_ready.count(b"[P] error making child thread\n")
        self.assertEqual(after_ready, b"[P] error making child thread\n" * failures)
        # Each try took a log number; the served connection has the last one, in slot 0.
        self.assertEqual([proxy.log(n) for n in range(failures)], [b""] * failures)
        proxy.wait_done(1)
        connect = b"127.0.0.1 => 127.0.0.1:%d\n" % origin.port
        self.assertEqual(proxy.trace(), b"[0] " + connect + b"[0] done: 200 OK\n")
        self.assertEqual(proxy.log(failures),
                         stored(request[:-2] + connect + told_to_close(b"GET / HTTP/1.0\r\n\r\n") +
                                origin.reply))
        # The started thread then takes the slot's next connection.
        self.assertEqual(fetch(port, request), origin.reply)
        self.assertEqual(proxy.wait_done(2)[1], b"[0] done: 200 OK")


if __name__ == "__main__":
    unittest.main()
