"""Big replies, which the proxy moves inside the system once a first full chunk has passed: every
byte in order, no descriptor left behind, and a client that leaves in the middle lets its slot go."""

import hashlib
import os
import socket
import threading
import unittest

from harness import (LOOPBACK, WAIT, FakeOrigin, fetch, fetch_digest, reset_on_close, start_proxy,
                     wait_until)

MIB = 1024 * 1024
BLOCK = os.urandom(MIB)
HEAD = b"HTTP/1.0 200 OK\r\n\r\n"


def serve_bytes(size):
    """An origin answer of size bytes of BLOCK over and over, cut at size, then the end."""
    def respond(conn, _):
        conn.sendall(HEAD)
        left = size
        while left > 0:
            piece = BLOCK[:min(left, len(BLOCK))]
            conn.sendall(piece)
            left -= len(piece)
    return respond


def expected_digest(size):
    digest = hashlib.sha256(HEAD)
    left = size
    while left > 0:
        piece = BLOCK[:min(left, len(BLOCK))]
        digest.update(piece)
        left -= len(piece)
    return digest.hexdigest()


class BigReplyTest(unittest.TestCase):
    def start(self, respond, *args):
        origin = FakeOrigin(respond=respond)
        self.addCleanup(origin.close)
        proxy, port = start_proxy(*args)
        self.addCleanup(proxy.stop)
        return origin, proxy, port

    def test_a_gibibyte_arrives_exact(self):
        size = 1024 * MIB + 12345
        origin, proxy, port = self.start(serve_bytes(size))
        received, digest = fetch_digest(
            port, b"GET http://127.0.0.1:%d/big HTTP/1.0\r\n\r\n" % origin.port)
        self.assertEqual(received, len(HEAD) + size)
        self.assertEqual(digest, expected_digest(size))
        self.assertEqual(proxy.wait_done(1), [b"[0] done: 200 OK"])

    def test_a_thousand_replies_leave_no_descriptor_behind(self):
        sizes = [16 * 1024 - len(HEAD), 16 * 1024, 64 * 1024 + 1, 300 * 1000]
        origin, proxy, port = self.start(lambda conn, request: serve_bytes(
            sizes[int(request.split(b" ")[1][1:]) % len(sizes)])(conn, request))
        fetch(port, b"GET http://127.0.0.1:%d/0 HTTP/1.0\r\n\r\n" % origin.port)
        proxy.wait_done(1)
        before = proxy.open_fds()
        for number in range(1000):
            size = sizes[number % len(sizes)]
            reply = fetch(port, b"GET http://127.0.0.1:%d/%d HTTP/1.0\r\n\r\n"
                          % (origin.port, number))
            self.assertEqual(len(reply), len(HEAD) + size, number)
            self.assertEqual(reply[len(HEAD):len(HEAD) + 4096], BLOCK[:4096])
        self.assertEqual(len(proxy.wait_done(1001)), 1001)
        self.assertTrue(wait_until(lambda: proxy.open_fds() == before))

    def test_a_client_that_leaves_in_the_middle_frees_its_slot(self):
        stop = threading.Event()
        self.addCleanup(stop.set)

        def endless(conn, _):
            conn.sendall(HEAD)
            while not stop.is_set():
                conn.sendall(BLOCK)
        origin, proxy, port = self.start(endless, 1)
        for number, linger in enumerate((False, True), 1):
            with self.subTest(reset=linger):
                client = socket.create_connection((LOOPBACK, port), timeout=WAIT)
                client.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % origin.port)
                taken = 0
                while taken < 4 * MIB:
                    taken += len(client.recv(1 << 20))
                if linger:
                    reset_on_close(client)
                client.close()
                self.assertEqual(len(proxy.wait_done(number)), number)
        stop.set()
        self.assertEqual(fetch(port, b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % origin.port),
                         HEAD)


if __name__ == "__main__":
    unittest.main()
