"""The idle limit of the reader, a long case: 120 seconds without a byte from the client end its
line, and the whole lines of its header block have gone on to the origin."""

import time
import unittest

from harness import (FakeOrigin, error_page, path_request, read_until, recv_all, start_proxy,
                     wait_until)

IDLE_LIMIT = 120


class IdleLimitTest(unittest.TestCase):
    def test_silent_clients_are_let_go_after_the_idle_limit(self):
        origin = FakeOrigin(read_head=False)
        # The origin keeps what it got until the header block ends or the proxy lets it go.
        heard = []

        def respond(conn, _):
            heard.append(read_until(conn, lambda data: data.endswith(b"\n\n"), timeout=200))
            conn.sendall(origin.reply)
        origin.respond = respond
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
        # The whole lines of the header block went on as they came; at the idle limit (counted
        # once, from the last byte) the origin is let go without the rest, and the client gets
        # the 400 page.
        self.assertEqual(recv_all(partial, timeout=limit), error_page(400, b"Bad request"))
        self.assertLess(time.monotonic() - started, IDLE_LIMIT + 20)
        self.assertTrue(wait_until(lambda: heard))
        self.assertEqual(heard, [b"GET / HTTP/1.0\r\nHost: x\r\n"])
        del heard[:]
        # Both end at about the same moment, in either order.
        proxy.wait_done(2)
        self.assertEqual(sorted(proxy.trace_lines()[1:]),
                         [b"[0] done: 400 Bad request", b"[1] done: 400 Bad request"])
        # Both slots are free again: two new clients are served at once.
        for _ in range(2):
            with proxy.connect(port) as sock:
                sock.sendall(path_request(origin.port, line_end=b"\n"))
                self.assertEqual(recv_all(sock), origin.reply)


if __name__ == "__main__":
    unittest.main()
