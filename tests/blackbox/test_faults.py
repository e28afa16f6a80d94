"""Faults survived: clients and origins that break off, refuse, reset or hang. After each kind the
process is alive, every slot is free again and its descriptors are back to their count before. A
server that fails is reported as failing: nothing sent and 502 when no reply began, the client's
connection reset (and 502) when a reply broke off before its end, and a whole reply (200, a clean
end) when the server resets only after all it announced has gone through; and a client still
sending a body the server refused gets the whole refusal (a lingering close). Running out of
descriptors in logging mode does not end the server."""

import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (BINARY, LOOPBACK, WAIT, FakeOrigin, Proxy, error_page, fetch, free_port,
                     path_request, read_reply, recv_all, refusing_socket, reset_on_close,
                     reset_once_sent, run_clients, start_proxy, told_to_close, wait_until)
from real_origin import find_tool, require_tools

WORKERS = 4
DISCONNECTING_CLIENTS = 100
CHUNK = b"0123456789abcdef" * 4096  # 64 KiB
STREAM_CHUNKS = 1024  # 64 MiB: far more than any socket buffer holds
READ_BEFORE_LEAVING = 128 * 1024
TRICKLE_SECONDS = 0.2
OK_HEAD = b"HTTP/1.0 200 OK\r\n\r\n"


def stream(conn, request):
    conn.sendall(OK_HEAD)
    for _ in range(STREAM_CHUNKS):
        conn.sendall(CHUNK)


class FaultsTest(unittest.TestCase):
    def setUp(self):
        self.proxy, self.port = start_proxy(WORKERS)
        self.addCleanup(self.proxy.stop)
        self.barrier = None
        self.burst_origin = self.origin(self.meet_the_burst)
        self.fds = self.proxy.open_fds()

    def origin(self, respond, read_head=True):
        origin = FakeOrigin(respond=respond, read_head=read_head)
        self.addCleanup(origin.close)
        return origin

    def request(self, origin, path=b"/x"):
        return path_request(origin.port, path)

    def meet_the_burst(self, conn, request):
        # Answers only once every request of the burst has reached the origin at the same time.
        try:
            self.barrier.wait()
            conn.sendall(OK_HEAD + b"burst")
        except threading.BrokenBarrierError:
            conn.sendall(b"HTTP/1.0 500 Not all at once\r\n\r\n")

    def burst(self, size):
        """size clients at once; each is answered only when all are being served together."""
        self.barrier = threading.Barrier(size, timeout=WAIT * 2)
        request = self.request(self.burst_origin)
        replies = run_clients(size, lambda i: fetch(self.port, request, timeout=WAIT * 3))
        self.assertEqual(replies, [OK_HEAD + b"burst"] * size)

    def check_recovered(self, connections):
        """After connections more have ended: alive, all slots free, descriptors as before."""
        self.assertTrue(wait_until(lambda: len(self.proxy.done_lines()) >= connections,
                                   timeout=WAIT * 3), self.proxy.trace()[-2000:])
        self.assertTrue(wait_until(lambda: self.proxy.open_fds() == self.fds))
        self.assertTrue(self.proxy.alive())
        self.burst(WORKERS)
        self.assertTrue(wait_until(lambda: self.proxy.open_fds() == self.fds))

    def ended(self):
        return len(self.proxy.done_lines())

    def test_clients_that_leave_in_the_middle_of_a_large_reply(self):
        origin = self.origin(stream)
        for i in range(DISCONNECTING_CLIENTS):
            sock = socket.create_connection((LOOPBACK, self.port), timeout=WAIT)
            sock.sendall(self.request(origin))
            received = 0
            while received < READ_BEFORE_LEAVING:
                received += len(sock.recv(65536))
            if i % 2:
                reset_on_close(sock)
            sock.close()
        self.check_recovered(DISCONNECTING_CLIENTS)
        # The relay ended at its failed write to the client; the request had been served.
        self.assertEqual(self.proxy.outcomes(), [b"200 OK"] * (DISCONNECTING_CLIENTS + WORKERS))

    def test_origins_that_refuse_or_close_or_reset(self):
        refusing = refusing_socket()
        self.addCleanup(refusing.close)
        partial = OK_HEAD + CHUNK
        resetting = self.origin(lambda conn, request: (conn.sendall(partial), reset_once_sent(conn)))
        closing = self.origin(lambda conn, request: None, read_head=False)
        cases = [
            ("refusing", path_request(refusing.getsockname()[1], b"/x"),
             b"503 Service unavailable"),
            ("closing", self.request(closing), b"502 Bad gateway"),
            ("resetting", self.request(resetting), b"502 Bad gateway"),
        ]
        for kind, request, status in cases:
            with self.subTest(kind):
                before = self.ended()
                if kind == "resetting":
                    # What arrived before the reset, and then the reset: a reply without a
                    # length that broke off must not look whole.
                    reply = self.fetch_until_reset(request)
                    self.assertEqual(reply, partial[:len(reply)])
                elif kind == "closing":
                    # Closed before it read the request, so before any reply: nothing is sent.
                    self.assertEqual(fetch(self.port, request), b"")
                else:
                    self.assertEqual(fetch(self.port, request), error_page(503, b"Unable to connect"))
                self.check_recovered(before + 1)
                self.assertEqual(self.proxy.outcomes()[before], status)

    def fetch_until_reset(self, request):
        """What the proxy sends before it resets the connection; fails when it ends cleanly."""
        received = []
        with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as sock:
            sock.sendall(request)
            with self.assertRaises(ConnectionResetError):
                while True:
                    data = sock.recv(65536)
                    if not data:
                        break
                    received.append(data)
        return b"".join(received)

    def test_an_origin_that_keeps_the_connection_after_its_reply(self):
        # The relay lasts until the server ends its stream, so the slot stays busy after the
        # client has left, until the origin closes or the next write to the client fails.
        release = threading.Event()
        reply = b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"

        def hold_silently(conn, request):
            conn.sendall(reply)
            release.wait(WAIT * 3)

        def keep_talking(conn, request):
            conn.sendall(reply)
            while True:
                time.sleep(TRICKLE_SECONDS)
                conn.sendall(b"x")

        for respond in (hold_silently, keep_talking):
            with self.subTest(respond=respond.__name__):
                before = self.ended()
                sock = socket.create_connection((LOOPBACK, self.port), timeout=WAIT)
                sock.sendall(self.request(self.origin(respond)))
                received = b""
                while len(received) < len(reply):
                    received += sock.recv(4096)
                self.assertEqual(received[:len(reply)], reply)
                sock.close()
                if respond is hold_silently:
                    self.assertFalse(wait_until(lambda: self.ended() > before, timeout=1))
                    release.set()
                self.check_recovered(before + 1)

    def test_a_client_that_sends_part_of_a_request_line_and_closes(self):
        def answer_when_cut_off(conn, request):
            received = b""
            while not received.endswith(b"HT"):
                received += conn.recv(4096)
            conn.sendall(OK_HEAD + b"late")
        origin = self.origin(answer_when_cut_off, read_head=False)
        cases = [
            (b"GE", b"[0] done: 400 Bad request"),
            # No port after the colon: port 0, which refuses.
            (b"GET http://127.0.0.1:", b"[0] done: 503 Service unavailable"),
            # The request line never ends, so neither does the header block: the origin is let go.
            (b"GET /127.0.0.1:%d/x HT" % origin.port, b"[0] done: 400 Bad request"),
        ]
        for piece, done in cases:
            with self.subTest(piece=piece):
                before = self.ended()
                with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as sock:
                    sock.sendall(piece)
                self.assertTrue(wait_until(lambda: self.ended() > before))
                self.assertEqual(self.proxy.done_lines()[-1], done)
                self.check_recovered(before + 1)

    def test_a_client_that_sends_one_byte_every_200_ms(self):
        origin = self.origin(lambda conn, request: conn.sendall(OK_HEAD + b"slow"))
        request = self.request(origin, b"/slow")
        reply = []

        def trickle():
            with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as sock:
                for byte in request:
                    sock.sendall(bytes([byte]))
                    time.sleep(TRICKLE_SECONDS)
                reply.append(recv_all(sock))
        slow = threading.Thread(target=trickle)
        slow.start()
        # Meanwhile the other slots serve everyone else.
        self.burst(WORKERS - 1)
        slow.join()
        self.assertEqual(reply, [OK_HEAD + b"slow"])
        self.assertEqual(origin.requests, [told_to_close(b"GET /slow HTTP/1.0\r\n\r\n")])
        self.check_recovered(WORKERS)


KIB = 1024
MIB = 1024 * KIB
REFUSAL_BODY = b"r" * (200 * 1000)
REFUSAL = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: %d\r\n\r\n" % len(REFUSAL_BODY)
           + REFUSAL_BODY)
REFUSAL_AT_CLIENT = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % len(REFUSAL_BODY) + REFUSAL_BODY)
UPLOAD = 10 * MIB
DROP_SILENCE = 1.0  # how long the refusing server reads and drops before it closes


def refuse_then(after):
    """An origin that refuses the upload at once with the whole 413 reply, then does after."""
    def respond(conn, _):
        conn.sendall(REFUSAL)
        after(conn)
    return respond


def read_and_drop(conn):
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

    def exchange(self, origin, body=b""):
        """Sends a request (and body, while reading) and returns the reply and whether it ended
        in a reset."""
        sock = socket.create_connection((LOOPBACK, self.port), timeout=WAIT)
        with sock:
            head = b"POST /127.0.0.1:%d/up HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (
                origin.port, len(body))
            sock.sendall(head)
            sender = threading.Thread(target=self.send_quietly, args=(sock, body))
            sender.start()
            reply = read_reply(sock)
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
        cases = [
            ("closes at once", lambda conn, _: None, b"", False, b"502 Bad gateway"),
            ("resets at once", lambda conn, _: reset_on_close(conn), b"", False,
             b"502 Bad gateway"),
            ("resets before its length", lambda conn, _: (conn.sendall(part), reset_once_sent(conn)),
             part.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1), True,
             b"502 Bad gateway"),
            ("resets after its length", lambda conn, _: (conn.sendall(whole_then_reset),
                                                         reset_once_sent(conn)),
             whole_then_reset.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1), False,
             b"200 OK"),
        ]
        for name, respond, expected, reset, done in cases:
            with self.subTest(name):
                before = len(self.proxy.done_lines())
                reply, was_reset = self.exchange(self.origin(respond))
                if reset:
                    self.assertEqual(reply, expected[:len(reply)])
                else:
                    self.assertEqual(reply, expected)
                self.assertEqual(was_reset, reset)
                self.assertEqual(self.proxy.wait_done(before + 1)[before][3:], b" done: " + done)

    def test_an_early_413_and_a_reset_while_the_client_still_sends(self):
        for name, after in (("reset", reset_once_sent), ("read and drop", read_and_drop)):
            with self.subTest(name):
                before = len(self.proxy.done_lines())
                reply, was_reset = self.exchange(self.origin(refuse_then(after)),
                                                 os.urandom(2 * MIB))
                self.assertEqual((reply, was_reset), (REFUSAL_AT_CLIENT, False))
                self.assertEqual(self.proxy.wait_done(before + 1)[before][3:], b" done: 200 OK")

    def test_curl_gets_every_early_413_whole(self):
        require_tools("curl")
        origin = self.origin(refuse_then(read_and_drop))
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


class DescriptorShortageTest(unittest.TestCase):
    def test_running_out_of_descriptors_in_logging_mode_does_not_end_the_server(self):
        clients = 10
        release = threading.Event()

        def slow(conn, request):
            release.wait(WAIT * 2)
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nslow")
        origin = FakeOrigin(respond=slow)
        self.addCleanup(origin.close)
        port = free_port()
        proxy = Proxy(-port, 10, command=["prlimit", "--nofile=20:20", BINARY])
        self.addCleanup(proxy.stop)
        request = path_request(origin.port)
        socks = []
        for _ in range(clients):
            sock = socket.create_connection((LOOPBACK, port), timeout=WAIT * 3)
            sock.sendall(request)
            socks.append(sock)
        # Those that found descriptors wait for the origin; the rest wait in the listen queue.
        origin.wait_requests(4)
        release.set()
        replies = []
        for sock in socks:
            with sock:
                replies.append(recv_all(sock, timeout=WAIT * 3))
        self.assertTrue(proxy.alive(), proxy.stderr)
        for reply in replies:
            self.assertTrue(reply == b"HTTP/1.0 200 OK\r\n\r\nslow" or
                            reply == error_page(500, b"Unable to open socket"), reply)
        self.assertEqual(len(proxy.wait_done(clients)), clients)
        self.assertEqual(fetch(port, request), b"HTTP/1.0 200 OK\r\n\r\nslow")


if __name__ == "__main__":
    unittest.main()
