"""A request through the proxy: what the origin gets, what the client gets, the trace lines."""

import queue
import socket
import time
import unittest

from harness import (LOOPBACK, WAIT, FakeOrigin, fetch, path_request, read_until, recv_all,
                     start_proxy)


class ForwardingTest(unittest.TestCase):
    def setUp(self):
        self.origin = FakeOrigin(reply=b"HTTP/1.0 200 OK\r\nX: y\r\n\r\nbody bytes")
        self.proxy, self.port = start_proxy()

    def tearDown(self):
        self.proxy.stop()
        self.origin.close()

    def test_absolute_url_reaches_origin_in_origin_form(self):
        reply = fetch(self.port, b"GET http://127.0.0.1:%d/a/b?q=1 HTTP/1.0\r\nHost: x\r\n\r\n"
                      % self.origin.port)
        self.assertEqual(reply, b"HTTP/1.0 200 OK\r\nX: y\r\n\r\nbody bytes")
        self.assertEqual(self.origin.wait_requests(1)[0], b"GET /a/b?q=1 HTTP/1.0\r\nHost: x\r\n\r\n")
        self.assertEqual(self.proxy.wait_done(1)[0], b"[0] done: 200 OK")
        self.assertIn(b"[0] 127.0.0.1 => 127.0.0.1:%d\n" % self.origin.port, self.proxy.trace())

    def test_first_path_segment_names_the_host(self):
        reply = fetch(self.port, path_request(self.origin.port, b"/x", b"\n"))
        self.assertTrue(reply.endswith(b"body bytes"))
        self.assertEqual(self.origin.wait_requests(1)[0], b"GET /x HTTP/1.0\n\n")

    def test_a_request_body_is_not_forwarded_and_the_reply_arrives_whole(self):
        body = b"field=value&" * 400
        request = (b"POST http://127.0.0.1:%d/form HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
                   % (self.origin.port, len(body))) + body
        for _ in range(5):
            self.assertEqual(fetch(self.port, request), self.origin.reply)
        self.assertEqual(self.origin.wait_requests(5)[0],
                         b"POST /form HTTP/1.0\r\nContent-Length: 4800\r\n\r\n")

    def test_slot_and_port_in_the_trace(self):
        fetch(self.port, path_request(self.origin.port, line_end=b"\n"))
        self.proxy.wait_done(1)
        self.assertEqual(self.proxy.trace(), b"[0] 127.0.0.1 => 127.0.0.1:%d\n[0] done: 200 OK\n"
                         % self.origin.port)



class LinesInHandTest(unittest.TestCase):
    """Lines that arrived together may reach the origin together, but none is held back while the
    proxy waits: the origin has them all, at once, before the client sends the rest, and also
    when the header block ends at a NUL behind them. The system would send a held line on by
    itself only after a fifth of a second or so, so the quickest of a few tries shows whether the
    proxy held it."""

    TRIES = 3
    PROMPT_SECONDS = 0.1

    def setUp(self):
        self.heard = queue.Queue()
        self.expected = queue.Queue()

        def respond(conn, _):
            end, blank_line_follows = self.expected.get(timeout=WAIT)
            self.heard.put(read_until(conn, lambda data: data.endswith(end)))
            if blank_line_follows:
                read_until(conn, lambda data: data.endswith(b"\r\n"))
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nok")

        self.origin = FakeOrigin(respond=respond, read_head=False)
        self.addCleanup(self.origin.close)
        self.proxy, self.port = start_proxy()
        self.addCleanup(self.proxy.stop)

    def seconds_until_heard(self, first, expected, blank_line_follows):
        """Sends the first bytes and returns how long the origin took to have what it expects."""
        self.expected.put((expected[-9:], blank_line_follows))
        with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as client:
            started = time.monotonic()
            client.sendall(first)
            self.assertEqual(self.heard.get(timeout=2 * WAIT), expected)
            seconds = time.monotonic() - started
            client.sendall(b"\r\n")
            self.assertEqual(recv_all(client), b"HTTP/1.0 200 OK\r\n\r\nok")
        return seconds

    def test_the_origin_has_every_line_read_before_the_proxy_waits(self):
        request_line = b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n" % self.origin.port
        origin_form = b"GET / HTTP/1.0\r\n"
        for first, expected, blank_line_follows in [
                (request_line, origin_form, True),
                (request_line + b"Host: x\r\n", origin_form + b"Host: x\r\n", True),
                (request_line + b"Host: x\r\nX-A: 1\r\n", origin_form + b"Host: x\r\nX-A: 1\r\n",
                 True),
                (request_line + b"\0X: y\r\n", origin_form, False)]:
            with self.subTest(first=first):
                quickest = min(self.seconds_until_heard(first, expected, blank_line_follows)
                               for _ in range(self.TRIES))
                self.assertLess(quickest, self.PROMPT_SECONDS)


if __name__ == "__main__":
    unittest.main()
