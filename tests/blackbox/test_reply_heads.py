"""The reply's head as the client gets it: the lines of the server's connection left out and
"Connection: close" before its blank line, interim heads and bodies untouched, heads the proxy
cannot follow passed on as they came, and the log showing what the client got."""

import hashlib
import os
import socket
import unittest

from harness import FakeOrigin, fetch, fetch_digest, path_request, start_proxy, stored

MIB = 1024 * 1024
BODY = os.urandom(8 * MIB + 123)
LINE_HEAD_LIMIT = 1024
REPLY_HEAD_LIMIT = 64 * 1024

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
    (b"HTTP/1.1 200 OK\r\n" + b" " * LINE_HEAD_LIMIT + b"X: y\r\nConnection: keep-alive\r\n\r\n",
     b"HTTP/1.1 200 OK\r\n" + b" " * LINE_HEAD_LIMIT + b"X: y\r\nConnection: keep-alive\r\n\r\n"),
]


def long_head():
    """A head whose blank line comes only after its first 64 KiB: the connection line before the
    limit is left out, and the rest goes on unchanged, without a close line."""
    start = b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"
    filler = b"X-Fill: " + b"f" * 100 + b"\r\n"
    lines = start + filler * (REPLY_HEAD_LIMIT // len(filler) + 1)
    reply = lines + b"Connection: keep-alive\r\n\r\nbody"
    return reply, reply.replace(b"Connection: keep-alive\r\n", b"", 1)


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

    def test_a_head_longer_than_its_limit_passes_unchanged_from_there(self):
        reply, expected = long_head()
        self.assertEqual(self.through(lambda conn, _: conn.sendall(reply)), expected)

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
