"""Faults survived: clients and origins that break off, refuse, reset or hang. After each kind the
process is alive, every slot is free again and its descriptors are back to their count before."""

import socket
import threading
import time
import unittest

from harness import (LOOPBACK, WAIT, FakeOrigin, Taken, error_page, fetch, path_request,
                     recv_all, refusing_socket, reset_on_close, reset_once_taken, run_clients,
                     start_proxy, told_to_close, wait_until)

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
        # The reset comes once the client holds the first bytes, so that the reply has begun.
        taken = Taken()
        resetting = self.origin(lambda conn, request: (conn.sendall(partial),
                                                       reset_once_taken(conn, taken)))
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
                    reply = self.fetch_until_reset(request, taken)
                    self.assertEqual(reply, partial[:len(reply)])
                elif kind == "closing":
                    # Closed before it read the request, so before any reply: nothing is sent.
                    self.assertEqual(fetch(self.port, request), b"")
                else:
                    self.assertEqual(fetch(self.port, request), error_page(503, b"Unable to connect"))
                self.check_recovered(before + 1)
                self.assertEqual(self.proxy.outcomes()[before], status)

    def fetch_until_reset(self, request, taken):
        """What the proxy sends before it resets the connection; fails when it ends cleanly.
        taken counts the bytes as they come."""
        received = []
        with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as sock:
            sock.sendall(request)
            with self.assertRaises(ConnectionResetError):
                while True:
                    data = sock.recv(65536)
                    if not data:
                        break
                    received.append(data)
                    taken.add(len(data))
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
        # Each case comes after the last one's burst, whose workers free their slots just after
        # their clients' streams end: the slot is not what is checked here.
        cases = [
            (b"GE", b"400 Bad request"),
            # No port after the colon: port 0, which refuses.
            (b"GET http://127.0.0.1:", b"503 Service unavailable"),
            # The request line never ends, so neither does the header block: the origin is let go.
            (b"GET /127.0.0.1:%d/x HT" % origin.port, b"400 Bad request"),
        ]
        for piece, done in cases:
            with self.subTest(piece=piece):
                before = self.ended()
                with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as sock:
                    sock.sendall(piece)
                self.assertTrue(wait_until(lambda: self.ended() > before))
                self.assertEqual(self.proxy.outcomes()[-1], done)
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


if __name__ == "__main__":
    unittest.main()
