"""A server that fails is reported as failing: nothing sent and 502 when no reply began, the
client's connection reset (and 502) when a reply broke off before its end, and a whole reply
(200, a clean end) when the server resets only after all it announced has gone through; a
client still sending a body the server refused gets the whole refusal (a lingering close); and
so does a client whose server answers before the header block has all gone to it, which gets
nothing more of the request, nor does the log."""

import os
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import (LOOPBACK, WAIT, FakeOrigin, Taken, path_request, read_reply, read_until,
                     reset_on_close, reset_once_sent, reset_once_taken, start_proxy, unstored,
                     wait_until)
from real_origin import Nginx, find_tool, require_tools

KIB = 1024
MIB = 1024 * KIB
REFUSAL_BODY = b"r" * (200 * 1000)
REFUSAL = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: %d\r\n\r\n" % len(REFUSAL_BODY)
           + REFUSAL_BODY)
REFUSAL_AT_CLIENT = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % len(REFUSAL_BODY) + REFUSAL_BODY)
UPLOAD = 10 * MIB
DROP_SILENCE = 1.0  # how long the refusing server reads and drops before it closes


def refuse_then(after, taken):
    """An origin that refuses the upload at once with the whole 413 reply, then does after."""
    def respond(conn, _):
        conn.sendall(REFUSAL)
        after(conn, taken)
    return respond


def reset_once_refused(conn, taken):
    """The reset comes once the client holds the whole refusal, while it may still send."""
    reset_once_taken(conn, taken, len(REFUSAL_AT_CLIENT))


def read_and_drop(conn, _=None):
    conn.settimeout(DROP_SILENCE)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


class ServerFailureTest(unittest.TestCase):
    def setUp(self):
        self.proxy, self.port = start_proxy()
        self.addCleanup(self.proxy.stop)
        self.fds = None

    def origin(self, respond):
        origin = FakeOrigin(respond=respond)
        self.addCleanup(origin.close)
        return origin

    def exchange(self, origin, body=b"", taken=None):
        """Sends a request (and body, while reading) and returns the reply and whether it ended
        in a reset; taken counts what the client has taken of the reply."""
        sock = socket.create_connection((LOOPBACK, self.port), timeout=WAIT)
        with sock:
            head = b"POST /127.0.0.1:%d/up HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (
                origin.port, len(body))
            sock.sendall(head)
            sender = threading.Thread(target=self.send_quietly, args=(sock, body))
            sender.start()
            reply = read_reply(sock, taken=taken)
            sender.join()
            return reply

    @staticmethod
    def send_quietly(sock, body):
        try:
            sock.sendall(body)
        except OSError:
            pass

    def test_failures_before_and_after_the_reply_began(self):
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % MIB
        part = head + b"p" * (64 * KIB)
        whole_then_reset = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwhol"
        whole_at_client = whole_then_reset.replace(b"\r\n\r\n",
                                                   b"\r\nConnection: close\r\n\r\n", 1)
        # Each origin resets only once the client holds the bytes sent before the reset: its
        # first bytes, or the whole reply.
        cases = [
            ("closes at once", lambda conn, taken: None, b"", False, b"502 Bad gateway"),
            ("resets at once", lambda conn, taken: reset_on_close(conn), b"", False,
             b"502 Bad gateway"),
            ("resets before its length",
             lambda conn, taken: (conn.sendall(part), reset_once_taken(conn, taken)),
             part.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1), True,
             b"502 Bad gateway"),
            ("resets after its length",
             lambda conn, taken: (conn.sendall(whole_then_reset),
                                  reset_once_taken(conn, taken, len(whole_at_client))),
             whole_at_client, False, b"200 OK"),
        ]
        for name, respond, expected, reset, done in cases:
            with self.subTest(name):
                before = len(self.proxy.done_lines())
                taken = Taken()
                origin = self.origin(
                    lambda conn, _, respond=respond, taken=taken: respond(conn, taken))
                reply, was_reset = self.exchange(origin, taken=taken)
                if reset:
                    self.assertEqual(reply, expected[:len(reply)])
                else:
                    self.assertEqual(reply, expected)
                self.assertEqual(was_reset, reset)
                self.assertEqual(self.proxy.wait_done(before + 1)[before][3:], b" done: " + done)

    def test_an_early_413_and_a_reset_while_the_client_still_sends(self):
        for name, after in (("reset", reset_once_refused), ("read and drop", read_and_drop)):
            with self.subTest(name):
                before = len(self.proxy.done_lines())
                taken = Taken()
                reply, was_reset = self.exchange(self.origin(refuse_then(after, taken)),
                                                 os.urandom(2 * MIB), taken)
                self.assertEqual((reply, was_reset), (REFUSAL_AT_CLIENT, False))
                self.assertEqual(self.proxy.wait_done(before + 1)[before][3:], b" done: 200 OK")

    def test_curl_gets_every_early_413_whole(self):
        require_tools("curl")
        origin = self.origin(refuse_then(read_and_drop, None))
        with tempfile.TemporaryDirectory(prefix="quillan-upload-") as scratch:
            upload = os.path.join(scratch, "upload")
            with open(upload, "wb") as f:
                f.write(os.urandom(UPLOAD))
            for number in range(10):
                with self.subTest(number=number):
                    done = subprocess.run(
                        [find_tool("curl"), "-sS", "-x", "http://%s:%d" % (LOOPBACK, self.port),
                         "-H", "Expect:", "--data-binary", "@" + upload, "-o", "-",
                         "http://127.0.0.1:%d/up" % origin.port],
                        capture_output=True, timeout=WAIT * 3, check=False)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stdout, REFUSAL_BODY)
        self.assertTrue(wait_until(lambda: len(self.proxy.done_lines()) == 10))
        self.assertEqual(self.proxy.outcomes(), [b"200 OK"] * 10)
        # The slot is free again: the next request is served.
        ok = self.origin(lambda conn, _: conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nfree"))
        reply, was_reset = self.exchange(ok)
        self.assertEqual((reply, was_reset), (b"HTTP/1.0 200 OK\r\n\r\nfree", False))


# A header block of 7 MB with a cookie among every hundred lines, and the server's early answer.
FILLER_LINE = b"X-Filler: " + b"f" * 100 + b"\r\n"
BIG_BLOCK = b"".join(b"Cookie: SECRET-%d\r\n" % n + FILLER_LINE * 99 for n in range(650)) + b"\r\n"
ANSWER_BODY = b"<p>Request header fields too large</p>"
ANSWER = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: %d\r\n\r\n"
          % len(ANSWER_BODY) + ANSWER_BODY)
ANSWER_AT_CLIENT = ANSWER.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)


def logged_block(block):
    """The header block as the log holds it once it has gone to the server: every cookie's value
    redacted, the proxy's close line before the blank line."""
    lines = block.split(b"\r\n")
    return b"".join((b"Cookie: [redacted]" if line.startswith(b"Cookie:") else line) + b"\r\n"
                    for line in lines[:-2]) + b"Connection: close\r\n\r\n"


class EarlyAnswerTest(unittest.TestCase):
    """A server that answers before the header block has gone to it, and reads no more: its
    answer reaches the client whole, nothing more of the client's goes to it or to the log, and
    the client, still sending, is let go with a lingering close."""

    def setUp(self):
        self.proxy, self.port = start_proxy(1, logging=True)
        self.addCleanup(self.proxy.stop)

    def origin(self, respond):
        origin = FakeOrigin(respond=respond, read_head=False)
        self.addCleanup(origin.close)
        return origin

    def request_line(self, origin):
        return b"GET /127.0.0.1:%d/ HTTP/1.0\r\n" % origin.port

    def check_log(self, block):
        """The log: the request's lines up to a point of the block as the server got it, then the
        answer as the client got it."""
        log = unstored(self.proxy.log(0))
        _, sep, sent = log.partition(b"GET / HTTP/1.0\r\n")
        self.assertTrue(sep, log[:300])
        self.assertTrue(sent.endswith(ANSWER_AT_CLIENT), sent[-300:])
        sent = sent[:-len(ANSWER_AT_CLIENT)]
        self.assertEqual(sent, logged_block(block)[:len(sent)])
        self.assertNotIn(b"SECRET", log)

    def send_block_and_read(self, request_line, block):
        """Sends the request line and the block while reading the reply to its end."""
        with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as sock:
            sender = threading.Thread(target=ServerFailureTest.send_quietly,
                                      args=(sock, request_line + block))
            sender.start()
            reply = read_reply(sock)
            sender.join()
            return reply

    def test_an_answer_that_closes_while_the_client_sends_its_block(self):
        def answer_after_the_first_line(conn, _):
            read_until(conn, lambda data: data.count(b"\r\n") >= 2)
            conn.sendall(ANSWER)
        origin = self.origin(answer_after_the_first_line)
        self.assertEqual(self.send_block_and_read(self.request_line(origin), BIG_BLOCK),
                         (ANSWER_AT_CLIENT, False))
        self.assertEqual(self.proxy.wait_done(1), [b"[0] done: 200 OK"])
        self.check_log(BIG_BLOCK)

    def test_an_answer_from_a_server_that_never_reads(self):
        release = threading.Event()
        self.addCleanup(release.set)

        def answer_and_hold(conn, _):
            read_until(conn, lambda data: b"\r\n" in data)
            conn.sendall(ANSWER)
            release.wait(WAIT * 3)
        origin = self.origin(answer_and_hold)
        with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as sock:
            sender = threading.Thread(target=ServerFailureTest.send_quietly,
                                      args=(sock, self.request_line(origin) + BIG_BLOCK))
            sender.start()
            got = read_until(sock, lambda data: len(data) >= len(ANSWER_AT_CLIENT))
            self.assertEqual(got, ANSWER_AT_CLIENT)
            # The server closes only now: the client's end is a clean one, its rest let go.
            release.set()
            self.assertEqual(read_reply(sock), (b"", False))
            sender.join()
        self.assertEqual(self.proxy.wait_done(1), [b"[0] done: 200 OK"])
        self.check_log(BIG_BLOCK)

    def test_an_answer_while_the_client_waits_between_its_lines(self):
        after_answer = []

        def answer_then_read_on(conn, _):
            read_until(conn, lambda data: data.count(b"\r\n") >= 2)
            conn.sendall(ANSWER)
            conn.shutdown(socket.SHUT_WR)
            after_answer.append(read_until(conn, lambda data: False))
        origin = self.origin(answer_then_read_on)
        first = b"Accept: */*\r\n"
        with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as sock:
            sock.sendall(self.request_line(origin) + first)
            got = read_until(sock, lambda data: len(data) >= len(ANSWER_AT_CLIENT))
            self.assertEqual(got, ANSWER_AT_CLIENT)
            sock.sendall(b"Cookie: SECRET\r\nX-After: answer\r\n\r\n")
            self.assertEqual(read_reply(sock), (b"", False))
        self.assertEqual(self.proxy.wait_done(1), [b"[0] done: 200 OK"])
        self.assertTrue(wait_until(lambda: after_answer))
        self.assertEqual(after_answer, [b""])
        self.check_log(first + b"\r\n")
        self.assertTrue(unstored(self.proxy.log(0)).endswith(
            b"GET / HTTP/1.0\r\nAccept: */*\r\n" + ANSWER_AT_CLIENT))

    def test_nginx_answers_a_huge_header_block_whole(self):
        require_tools("nginx")
        nginx = Nginx()
        self.addCleanup(nginx.stop)
        reply, was_reset = self.send_block_and_read(
            b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n" % nginx.port, BIG_BLOCK)
        self.assertFalse(was_reset)
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 400 "), head)
        self.assertIn(b"Connection: close", head.split(b"\r\n"))
        length = [int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:")]
        self.assertEqual(length, [len(body)])
        self.assertEqual(self.proxy.wait_done(1), [b"[0] done: 200 OK"])
        self.assertNotIn(b"SECRET", self.proxy.log(0))


if __name__ == "__main__":
    unittest.main()
