"""A request through the proxy: what the origin gets, what the client gets, the trace lines."""

import queue
import socket
import time
import unittest

from harness import (LOOPBACK, WAIT, FakeOrigin, fetch, path_request, read_until, recv_all,
                     start_proxy, stored)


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
        self.assertEqual(self.origin.wait_requests(1)[0],
                         b"GET /a/b?q=1 HTTP/1.0\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(self.proxy.wait_done(1)[0], b"[0] done: 200 OK")
        self.assertIn(b"[0] 127.0.0.1 => 127.0.0.1:%d\n" % self.origin.port, self.proxy.trace())

    def test_first_path_segment_names_the_host(self):
        reply = fetch(self.port, path_request(self.origin.port, b"/x", b"\n"))
        self.assertTrue(reply.endswith(b"body bytes"))
        self.assertEqual(self.origin.wait_requests(1)[0], b"GET /x HTTP/1.0\nConnection: close\n\n")

    def test_slot_and_port_in_the_trace(self):
        fetch(self.port, path_request(self.origin.port, line_end=b"\n"))
        self.proxy.wait_done(1)
        self.assertEqual(self.proxy.trace(), b"[0] 127.0.0.1 => 127.0.0.1:%d\n[0] done: 200 OK\n"
                         % self.origin.port)



class ConnectionLinesTest(unittest.TestCase):
    """The lines that concern the client's own connection to the proxy stay with the proxy; the
    server is told to close after its reply, and the log shows the block as the server got it."""

    CASES = [
        (b"Host: h\r\nProxy-Connection: Keep-Alive\r\n\r\n", b"Host: h\r\nConnection: close\r\n\r\n"),
        (b"Host: h\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n",
         b"Host: h\r\nAccept: */*\r\nConnection: close\r\n\r\n"),
        (b"Host: a\n\n", b"Host: a\nConnection: close\n\n"),
        (b"\r\n", b"Connection: close\r\n\r\n"),
        (b"CONNECTION : x\r\n\tmore\r\nA: b\r\n\r\n", b"A: b\r\nConnection: close\r\n\r\n"),
        (b"Keep-Alive: 300\r\nX-Connection: y\r\n\r\n",
         b"X-Connection: y\r\nConnection: close\r\n\r\n"),
        (b"Connection: " + b"c" * 188 + b"\r\n\r\n", b"Connection: close\r\n\r\n"),
        # A line of one character is a header line: the block ends at the real blank line.
        (b"X\nConnection: keep-alive\r\nCookie: s3cret\r\n\r\n",
         b"X\nCookie: s3cret\r\nConnection: close\r\n\r\n"),
    ]

    def setUp(self):
        self.origin = FakeOrigin()
        self.addCleanup(self.origin.close)
        self.proxy, self.port = start_proxy(logging=True)
        self.addCleanup(self.proxy.stop)

    def test_the_server_gets_the_block_without_them_and_is_told_to_close(self):
        request_line = b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n" % self.origin.port
        for number, (sent, got) in enumerate(self.CASES):
            with self.subTest(sent=sent):
                self.assertEqual(fetch(self.port, request_line + sent), self.origin.reply)
                self.assertEqual(self.origin.wait_requests(number + 1)[number],
                                 b"GET / HTTP/1.0\r\n" + got)
        self.proxy.wait_done(len(self.CASES))
        connect = b"127.0.0.1 => 127.0.0.1:%d\n" % self.origin.port
        for number in (0, 4):
            with self.subTest(log=number):
                self.assertEqual(self.proxy.log(number), stored(
                    request_line + connect + b"GET / HTTP/1.0\r\n" + self.CASES[number][1] +
                    self.origin.reply))
        # Behind the line of one character the cookie is redacted as any.
        self.assertEqual(self.proxy.log(7), stored(
            request_line + connect + b"GET / HTTP/1.0\r\nX\nCookie: [redacted]\r\n"
            b"Connection: close\r\n\r\n" + self.origin.reply))


class LinesInHandTest(unittest.TestCase):
    """Lines that arrived together may reach the origin together, but none is held back while the
    proxy waits: the origin has them all, at once, before the client sends the rest, also when
    the client's segment ends inside a line. The system would send a held line on by itself only
    after a fifth of a second or so, so the quickest of a few tries shows whether the proxy held
    it."""

    TRIES = 3
    PROMPT_SECONDS = 0.1

    def setUp(self):
        self.heard = queue.Queue()
        self.expected = queue.Queue()

        def respond(conn, _):
            end = self.expected.get(timeout=WAIT)
            self.heard.put(read_until(conn, lambda data: data.endswith(end)))
            read_until(conn, lambda data: data.endswith(b"\r\n\r\n"))
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nok")

        self.origin = FakeOrigin(respond=respond, read_head=False)
        self.addCleanup(self.origin.close)
        self.proxy, self.port = start_proxy()
        self.addCleanup(self.proxy.stop)

    def seconds_until_heard(self, first, expected, rest):
        """Sends the first bytes and returns how long the origin took to have what it expects."""
        self.expected.put(expected[-9:])
        with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as client:
            started = time.monotonic()
            client.sendall(first)
            self.assertEqual(self.heard.get(timeout=2 * WAIT), expected)
            seconds = time.monotonic() - started
            client.sendall(rest)
            self.assertEqual(recv_all(client), b"HTTP/1.0 200 OK\r\n\r\nok")
        return seconds

    def test_the_origin_has_every_line_read_before_the_proxy_waits(self):
        request_line = b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n" % self.origin.port
        origin_form = b"GET / HTTP/1.0\r\n"
        for first, expected, rest in [
                (request_line, origin_form, b"\r\n"),
                (request_line + b"Host: x\r\n", origin_form + b"Host: x\r\n", b"\r\n"),
                (request_line + b"Host: x\r\nX-A: 1\r\n", origin_form + b"Host: x\r\nX-A: 1\r\n",
                 b"\r\n"),
                (request_line + b"Host: x\r\nX-A: 1", origin_form + b"Host: x\r\n", b"\r\n\r\n"),
                # A line that the proxy keeps from the origin: what came before it goes on.
                (request_line + b"Host: x\r\nConnection: keep-alive\r\n",
                 origin_form + b"Host: x\r\n", b"\r\n")]:
            with self.subTest(first=first):
                quickest = min(self.seconds_until_heard(first, expected, rest)
                               for _ in range(self.TRIES))
                self.assertLess(quickest, self.PROMPT_SECONDS)


if __name__ == "__main__":
    unittest.main()
