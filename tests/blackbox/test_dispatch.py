"""Dispatch: slots handed out lowest first, waiting while all are busy, freed by each worker."""

import threading
import unittest

from harness import FakeOrigin, fetch, path_request, recv_all, start_proxy, wait_until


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
        self.proxy.wait_done(2)
        self.open_request(port, b"/d")
        self.origin.wait_requests(4)
        self.assertEqual(self.connect_lines()[3][:3], b"[0]")
        for path in (b"/b", b"/d"):
            self.origin.gate(path).set()
        self.assertEqual(sorted(self.proxy.wait_done(4)),
                         [b"[0] done: 200 OK"] * 2 + [b"[1] done: 200 OK", b"[2] done: 200 OK"])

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


if __name__ == "__main__":
    unittest.main()
