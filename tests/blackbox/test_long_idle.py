"""The idle limit: 120 seconds without a byte from the client ends its line (long case)."""

import time
import unittest

from harness import FakeOrigin, error_page, path_request, recv_all, start_proxy

IDLE_LIMIT = 120


class IdleLimitTest(unittest.TestCase):
    def test_silent_clients_are_let_go_after_the_idle_limit(self):
        origin = FakeOrigin(read_head=False)
        self.addCleanup(origin.close)
        proxy, port = start_proxy(2)
        self.addCleanup(proxy.stop)
        started = time.monotonic()
        # One client says nothing at all; the other stops in the middle of its header block.
        silent = proxy.connect(port)
        partial = proxy.connect(port)
        partial.sendall(b"GET /127.0.0.1:%d/ HTTP/1.0\r\nHost: x\r\nAcc" % origin.port)
        for sock in (silent, partial):
            self.addCleanup(sock.close)
        limit = IDLE_LIMIT + 30
        self.assertEqual(recv_all(silent, timeout=limit), error_page(400, b"Bad request", b""))
        self.assertGreaterEqual(time.monotonic() - started, IDLE_LIMIT - 1)
        # The partial header block went on as it came, and the reply follows the idle limit.
        self.assertEqual(recv_all(partial, timeout=limit), origin.reply)
        # Both end at about the same moment, in either order.
        proxy.wait_done(2)
        self.assertEqual(sorted(proxy.trace_lines()[1:]),
                         [b"[0] done: 400 Bad request", b"[1] done: 200 OK"])
        # Both slots are free again: two new clients are served at once.
        for _ in range(2):
            with proxy.connect(port) as sock:
                sock.sendall(path_request(origin.port, line_end=b"\n"))
                self.assertEqual(recv_all(sock), origin.reply)


if __name__ == "__main__":
    unittest.main()
