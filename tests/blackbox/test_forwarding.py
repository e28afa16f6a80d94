"""A request through the proxy: what the origin gets, what the client gets, the trace lines. The
request's head: targets without a path and where a path begins, the lines of the client's own
connection, lines that arrived together, and a last header line of any length. The reply's head:
the lines of the server's connection left out and "Connection: close" before its blank line,
interim heads and bodies untouched, heads of any length read to their end, replies that are no
head passed on as they came, and the log showing what the client got."""

import hashlib
import os
import queue
import socket
import time
import unittest

from harness import (LOOPBACK, WAIT, FakeOrigin, check_within, fetch, fetch_digest, path_request,
                     read_until, recv_all, start_proxy, stored, told_to_close)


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
        # Proxy credentials were meant for the proxy: no origin gets them.
        (b"Proxy-Authorization: Basic dTpwdw==\r\n folded\r\nAuthorization: Basic b3JpZ2lu\r\n\r\n",
         b"Authorization: Basic b3JpZ2lu\r\nConnection: close\r\n\r\n"),
        (b"proxy-authorization \t: Basic dTpwdw==\nConnection x: y\nConnection\r\nA: b\n\n",
         b"A: b\nConnection: close\n\n"),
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
        # Proxy credentials are not in the log's copy of what the server got either.
        for number in (5, 6):
            with self.subTest(log=number):
                self.assertEqual(self.proxy.log(number), stored(
                    request_line + connect + b"GET / HTTP/1.0\r\n" +
                    self.CASES[number][1].replace(b"Basic b3JpZ2lu", b"[redacted]") +
                    self.origin.reply))
        # Behind the line of one character the cookie is redacted as any.
        self.assertEqual(self.proxy.log(9), stored(
            request_line + connect + b"GET / HTTP/1.0\r\nX\nCookie: [redacted]\r\n"
            b"Connection: close\r\n\r\n" + self.origin.reply))


class LinesInHandTest(unittest.TestCase):
    """Lines that arrived together may reach the origin together, but none is held back while the
    proxy waits: the origin has them all, at once, before the client sends the rest, also when
    the client's segment ends inside a line. The system would send a held line on by itself only
    after a fifth of a second or so, so where the case runs timed (test_prompt_long) the quickest
    of a few tries shows whether the proxy held it."""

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
                check_within(self, quickest, self.PROMPT_SECONDS)


class TargetWithoutPathTest(unittest.TestCase):
    def setUp(self):
        self.origin = FakeOrigin()
        self.addCleanup(self.origin.close)
        self.proxy, self.port = start_proxy(logging=True)
        self.addCleanup(self.proxy.stop)

    def check(self, cases):
        """Each request line as the origin gets it, and the log of each with the line as read."""
        origin, proxy, port = self.origin, self.proxy, self.port
        h = b"127.0.0.1:%d" % origin.port
        for number, (line, at_origin) in enumerate(cases):
            with self.subTest(line=line):
                self.assertEqual(fetch(port, line + b"\r\n"), origin.reply)
                self.assertEqual(origin.wait_requests(number + 1)[number],
                                 told_to_close(at_origin + b"\r\n"))
                proxy.wait_done(number + 1)
                connect = b"127.0.0.1 => %s\n" % h
                self.assertEqual(proxy.log(number), stored(line + connect +
                                                           told_to_close(at_origin + b"\r\n") +
                                                           origin.reply))

    def test_the_server_gets_the_root_path_and_the_version(self):
        h = b"127.0.0.1:%d" % self.origin.port
        self.check([
            (b"GET http://%s HTTP/1.0\r\n" % h, b"GET / HTTP/1.0\r\n"),
            (b"GET http://%s?q=1 HTTP/1.0\r\n" % h, b"GET /?q=1 HTTP/1.0\r\n"),
            (b"GET http://%s\r\n" % h, b"GET /\r\n"),
            (b"GET /%s HTTP/1.0\r\n" % h, b"GET / HTTP/1.0\r\n"),
            (b"GET http://%s/x HTTP/1.0\r\n" % h, b"GET /x HTTP/1.0\r\n"),
            (b"GET http://%sx/q HTTP/1.0\r\n" % h, b"GET /q HTTP/1.0\r\n"),
        ])

    def test_the_path_begins_where_the_authority_ends(self):
        """A slash in a query or a fragment right after the authority starts no path: the query
        goes on behind a "/", the fragment is dropped."""
        h = b"127.0.0.1:%d" % self.origin.port
        self.check([
            (b"GET http://%s?next=/admin HTTP/1.0\r\n" % h, b"GET /?next=/admin HTTP/1.0\r\n"),
            (b"GET /%s?next=/admin HTTP/1.0\r\n" % h, b"GET /?next=/admin HTTP/1.0\r\n"),
            (b"GET http://%s#top/x HTTP/1.0\r\n" % h, b"GET / HTTP/1.0\r\n"),
            (b"GET /%s#x HTTP/1.0\r\n" % h, b"GET / HTTP/1.0\r\n"),
            (b"GET http://%s?a#b/c HTTP/1.0\r\n" % h, b"GET /?a#b/c HTTP/1.0\r\n"),
            (b"GET http://%s/x#f/y HTTP/1.0\r\n" % h, b"GET /x#f/y HTTP/1.0\r\n"),
        ])


class LoneLineFeedTest(unittest.TestCase):
    """Timed in test_prompt_long: the reply comes at once, not after a wait for more lines."""

    def test_a_last_header_line_of_any_length_ends_the_block_at_once(self):
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        proxy, port = start_proxy()
        self.addCleanup(proxy.stop)
        for length in (79, 80, 81, 159, 238):
            with self.subTest(length=length):
                pad = b"X-Pad: " + b"p" * (length - 9) + b"\r\n"
                request = (b"GET http://127.0.0.1:%d/ HTTP/1.0\r\nHost: x\r\n%s\r\n"
                           % (origin.port, pad))
                started = time.monotonic()
                # The client keeps its side open, as curl does, until the reply has come.
                with socket.create_connection((LOOPBACK, port), timeout=WAIT) as sock:
                    sock.sendall(request)
                    self.assertEqual(recv_all(sock), origin.reply)
                check_within(self, time.monotonic() - started, 2.0)
                self.assertEqual(origin.requests[-1],
                                 told_to_close(b"GET / HTTP/1.0\r\nHost: x\r\n" + pad + b"\r\n"))


MIB = 1024 * 1024
BODY = os.urandom(8 * MIB + 123)
LINE_HEAD_LIMIT = 1024

TABLE = [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"),
    (b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
     b"Content-Length: 2\r\n\r\nok",
     b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"),
    (b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nok",
     b"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nok"),
    (b"HTTP/1.0 200 OK\r\n\r\nhello\n", b"HTTP/1.0 200 OK\r\n\r\nhello\n"),
    (b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok",
     b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok"),
]

MORE = [
    # An interim head passes as it came; the final one behind it is rewritten.
    (b"HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n"
     b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
     b"HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n"
     b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"),
    # 101 is a final head.
    (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nraw",
     b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: close\r\n\r\nraw"),
    # Line feeds alone: the close line takes the blank line's own line end.
    (b"HTTP/1.1 200 OK\nKeep-Alive: 5\nContent-Length: 2\n\nok",
     b"HTTP/1.1 200 OK\nContent-Length: 2\nConnection: close\n\nok"),
    # Text in the body that looks like a connection line is the body's.
    (b"HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\nConnection: keep-alive\r\n",
     b"HTTP/1.1 200 OK\r\nContent-Length: 24\r\nConnection: close\r\n\r\nConnection: keep-alive\r\n"),
    # Continuation lines go with their field; names are read in any case, with blanks around.
    (b"HTTP/1.1 200 OK\r\nconnection : a,\r\n b\r\n\tc\r\nX: y\r\n z\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nX: y\r\n z\r\nConnection: close\r\n\r\n"),
    (b"HTTP/1.1 200 OK\r\nX-Connection: y\r\nConnectionless: z\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nX-Connection: y\r\nConnectionless: z\r\nConnection: close\r\n\r\n"),
    # An HTTP/1.0 head that lost a line says that it closes.
    (b"HTTP/1.0 200 OK\r\nKeep-Alive: 5\r\n\r\n", b"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n"),
    # Not a head the proxy reads: passed on as it came.
    (b"ICY 200 OK\r\nConnection: keep-alive\r\n\r\nx", b"ICY 200 OK\r\nConnection: keep-alive\r\n\r\nx"),
    (b"hello", b"hello"),
    # A line start of blanks past the limit continues the field before, and the head is read on.
    (b"HTTP/1.1 200 OK\r\n" + b" " * LINE_HEAD_LIMIT + b"X: y\r\nConnection: keep-alive\r\n\r\n",
     b"HTTP/1.1 200 OK\r\n" + b" " * LINE_HEAD_LIMIT + b"X: y\r\nConnection: close\r\n\r\n"),
    (b"HTTP/1.1 200 OK\r\nA: b\r\n" + b" " * 1020 + b"Set-Cookie: c\r\nConnection x: y\r\n"
     b"Connection\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nA: b\r\n" + b" " * 1020 + b"Set-Cookie: c\r\nConnection: close\r\n\r\n"),
]


def long_head():
    """A real site's head of 72 KB of cookies: read to its blank line however long, so every
    connection line is left out, the close line goes before the blank line, and no cookie's value
    reaches the log."""
    start = b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"
    cookies = b"".join(b"Set-Cookie: c%d=SECRET%s; Path=/\r\n" % (i, b"v" * 100)
                       for i in range(72 * 1024 // 130))
    reply = start + cookies + b"Connection: keep-alive\r\n\r\nbody"
    logged = b"HTTP/1.1 200 OK\r\n" + b"Set-Cookie: [redacted]\r\n" * cookies.count(b"\r\n")
    return (reply, b"HTTP/1.1 200 OK\r\n" + cookies + b"Connection: close\r\n\r\nbody",
            logged + b"Connection: close\r\n\r\nbody")


def byte_by_byte(reply):
    def respond(conn, _):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(reply)):
            conn.sendall(reply[i:i + 1])
    return respond


class ReplyHeadTest(unittest.TestCase):
    def setUp(self):
        self.proxy, self.port = start_proxy()
        self.addCleanup(self.proxy.stop)

    def through(self, respond):
        origin = FakeOrigin(respond=respond)
        self.addCleanup(origin.close)
        return fetch(self.port, path_request(origin.port))

    def check_cases(self, cases):
        for reply, expected in cases:
            for how, respond in (("whole", lambda conn, _, r=reply: conn.sendall(r)),
                                 ("byte by byte", byte_by_byte(reply))):
                with self.subTest(reply=reply[:80], how=how):
                    before = len(self.proxy.done_lines())
                    self.assertEqual(self.through(respond), expected)
                    self.assertEqual(self.proxy.wait_done(before + 1)[before][3:],
                                     b" done: 200 OK")

    def test_the_table(self):
        self.check_cases(TABLE)

    def test_interim_heads_line_feeds_bodies_and_heads_not_read(self):
        self.check_cases(MORE)

    def test_a_head_of_any_length_is_read_to_its_blank_line(self):
        reply, expected, logged = long_head()
        proxy, port = start_proxy(logging=True)
        self.addCleanup(proxy.stop)
        for how, respond in (("whole", lambda conn, _: conn.sendall(reply)),
                             ("in pieces", lambda conn, _: [conn.sendall(reply[i:i + 1000])
                                                            for i in range(0, len(reply), 1000)])):
            with self.subTest(how=how):
                origin = FakeOrigin(respond=respond)
                self.addCleanup(origin.close)
                before = len(proxy.done_lines())
                self.assertEqual(fetch(port, path_request(origin.port)), expected)
                proxy.wait_done(before + 1)
                log = proxy.log(before)
                self.assertNotIn(b"SECRET", log)
                self.assertTrue(log.endswith(stored(logged)))

    def test_a_big_body_is_exact_after_a_rewritten_head(self):
        head = b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n" % len(BODY)
        expected = hashlib.sha256(
            b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(BODY)
            + BODY).hexdigest()
        for logging in (False, True):
            with self.subTest(logging=logging):
                proxy, port = start_proxy(logging=logging)
                self.addCleanup(proxy.stop)
                origin = FakeOrigin(respond=lambda conn, _: conn.sendall(head + BODY))
                self.addCleanup(origin.close)
                size, digest = fetch_digest(port, path_request(origin.port))
                self.assertEqual(size, len(head) - len(b"Connection: keep-alive\r\n")
                                 + len(b"Connection: close\r\n") + len(BODY))
                self.assertEqual(digest, expected)
                self.assertEqual(proxy.wait_done(1), [b"[0] done: 200 OK"])
                if logging:
                    log = proxy.log(0)
                    got = stored(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close"
                                 b"\r\n\r\n" % len(BODY) + BODY)
                    self.assertTrue(log.endswith(got))

    def test_the_log_leaves_out_the_user_information_of_urls_in_the_reply(self):
        proxy, port = start_proxy(logging=True)
        self.addCleanup(proxy.stop)
        reply = (b"HTTP/1.1 302 Found\r\nLocation: https://u:SECRET@h/next\r\n"
                 b"Link: <ftp://SECRET@f/>\r\nContent-Length: 0\r\n\r\n")
        logged = (b"HTTP/1.1 302 Found\r\nLocation: https://[redacted]@h/next\r\n"
                  b"Link: <ftp://[redacted]@f/>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        origin = FakeOrigin(respond=byte_by_byte(reply))
        self.addCleanup(origin.close)
        self.assertEqual(fetch(port, path_request(origin.port)),
                         reply[:-2] + b"Connection: close\r\n\r\n")
        proxy.wait_done(1)
        log = proxy.log(0)
        self.assertNotIn(b"SECRET", log)
        self.assertTrue(log.endswith(stored(logged)), log)

    def test_the_log_shows_the_reply_as_the_client_got_it_without_cookie_values(self):
        proxy, port = start_proxy(logging=True)
        self.addCleanup(proxy.stop)
        reply = (b"HTTP/1.1 200 OK\r\nSet-Cookie: id=SECRET\r\n  more=SECRET\r\n"
                 b"Connection: keep-alive\r\nset-cookie : b=SECRET\nContent-Length: 2\r\n\r\nok")
        client_gets = (b"HTTP/1.1 200 OK\r\nSet-Cookie: id=SECRET\r\n  more=SECRET\r\n"
                       b"set-cookie : b=SECRET\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        logged = (b"HTTP/1.1 200 OK\r\nSet-Cookie: [redacted]\r\n  [redacted]\r\n"
                  b"set-cookie : [redacted]\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        for how, respond in (("whole", lambda conn, _: conn.sendall(reply)),
                             ("byte by byte", byte_by_byte(reply))):
            with self.subTest(how=how):
                origin = FakeOrigin(respond=respond)
                self.addCleanup(origin.close)
                before = len(proxy.done_lines())
                self.assertEqual(fetch(port, path_request(origin.port)), client_gets)
                proxy.wait_done(before + 1)
                log = proxy.log(before)
                self.assertNotIn(b"SECRET", log)
                self.assertTrue(log.endswith(stored(logged)), log)


if __name__ == "__main__":
    unittest.main()
