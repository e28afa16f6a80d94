"""Bodies through the proxy. Request bodies: forms, uploads of every size and framing, interim
replies, and servers and clients that stop half-way. Big replies, which the proxy moves inside the
system once a first full chunk has passed: every byte in order, no descriptor left behind, and a
client that leaves in the middle lets its slot go."""

import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (LOOPBACK, WAIT, BodyOrigin, FakeOrigin, bound, check_within, fetch,
                     fetch_digest, read_until, reset_on_close, start_proxy, wait_until)
from real_origin import client_env, find_tool, require_tools

MIB = 1024 * 1024


def digest_line(data):
    return b"%d %s" % (len(data), hashlib.sha256(data).hexdigest().encode())


class UploadTest(unittest.TestCase):
    """Real curl, speaking HTTP/1.1 as it does by default, uploads through the proxy."""

    @classmethod
    def setUpClass(cls):
        require_tools("curl")
        cls.origin = BodyOrigin()
        cls.addClassCleanup(cls.origin.close)
        cls.proxy, cls.port = start_proxy()
        cls.addClassCleanup(cls.proxy.stop)
        cls.scratch = tempfile.mkdtemp(prefix="quillan-bodies-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)

    def curl(self, *args, stdin=None):
        before = len(self.origin.received)
        done = subprocess.run(
            [find_tool("curl"), "-sS", "-x", "http://%s:%d" % (LOOPBACK, self.port), *args,
             "http://%s:%d/upload" % (LOOPBACK, self.origin.port)],
            stdin=stdin if stdin is not None else subprocess.DEVNULL, capture_output=True,
            timeout=60, env=client_env())
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(self.origin.received), before + 1)
        return done.stdout, self.origin.received[-1]

    def file_of(self, size):
        path = os.path.join(self.scratch, "upload-%d" % size)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        with open(path, "rb") as f:
            return path, f.read()

    def test_a_form(self):
        answer, (method, _, headers, body) = self.curl("-d", "name=alice&comment=hello")
        self.assertEqual((method, body), ("POST", b"name=alice&comment=hello"))
        self.assertEqual(answer, digest_line(body))
        self.assertEqual(headers["Connection"], "close")

    def test_a_file_in_a_multipart_form(self):
        path, data = self.file_of(10 * MIB)
        answer, (_, _, headers, body) = self.curl("-F", "file=@" + path)
        self.assertIn(data, body)
        self.assertTrue(headers["Content-Type"].startswith("multipart/form-data"))
        self.assertEqual(answer, digest_line(body))

    def test_a_large_put_that_waits_for_100_continue(self):
        path, data = self.file_of(64 * MIB)
        answer, (method, _, headers, body) = self.curl("-T", path)
        self.assertEqual((method, headers["Expect"]), ("PUT", "100-continue"))
        self.assertEqual(answer, digest_line(data))
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(data).digest())

    def test_a_chunked_upload_from_a_pipe(self):
        data = os.urandom(3 * MIB + 17)
        reader, writer = os.pipe()
        feeder = threading.Thread(target=lambda: (os.write(writer, data), os.close(writer)))
        feeder.start()
        try:
            answer, (_, _, headers, body) = self.curl("-T", "-", stdin=reader)
        finally:
            feeder.join()
            os.close(reader)
        self.assertEqual(headers["Transfer-Encoding"], "chunked")
        self.assertEqual((answer, body), (digest_line(data), data))


class HalfWayTest(unittest.TestCase):
    """A server that answers before it has read the body, and a client that leaves in mid-body:
    neither holds the slot. A slot freed at once is freed within WAIT, long before the relay's
    idle limit; timed in test_prompt_long, within a second."""

    def setUp(self):
        self.proxy, self.port = start_proxy("1")
        self.addCleanup(self.proxy.stop)

    def test_an_early_413_reaches_the_client_whole(self):
        reply = (b"HTTP/1.1 413 Content Too Large\r\nContent-Length: 9\r\nConnection: close\r\n"
                 b"\r\ntoo large")
        origin = FakeOrigin(reply=reply)
        self.addCleanup(origin.close)
        body = b"b" * (10 * MIB)
        head = (b"POST http://127.0.0.1:%d/up HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
                % (origin.port, len(body)))
        with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as client:
            client.sendall(head)

            def send_body():
                try:
                    client.sendall(body)
                except OSError:
                    pass  # the proxy may stop taking the body once the reply is over
            sender = threading.Thread(target=send_body)
            sender.start()
            answer = read_until(client, lambda data: data.endswith(b"too large"))
            self.assertEqual(answer, reply)
            self.assertEqual(self.proxy.wait_done(1), [b"[0] done: 200 OK"])
            # The proxy has let the connection go, so the sender's next write fails.
            sender.join(WAIT)
            self.assertFalse(sender.is_alive())
        # The one slot is free again.
        self.assertEqual(fetch(self.port, b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n"
                               % origin.port), reply)

    def test_a_client_that_resets_in_mid_body_frees_its_slot_at_once(self):
        origin = FakeOrigin(respond=lambda conn, _: read_until(conn, lambda data: False))
        self.addCleanup(origin.close)
        client = socket.create_connection((LOOPBACK, self.port), timeout=WAIT)
        client.sendall(b"POST http://127.0.0.1:%d/up HTTP/1.0\r\nContent-Length: 1000000\r\n\r\n"
                       % origin.port + b"x" * 5000)
        origin.wait_requests(1)
        reset_on_close(client)
        started = time.monotonic()
        client.close()
        self.assertEqual(self.proxy.wait_done(1, bound(self, 1.0)), [b"[0] done: 200 OK"])
        check_within(self, time.monotonic() - started, 1.0)

    def test_a_client_that_resets_after_ending_its_side_frees_its_slot_at_once(self):
        # The origin keeps the request without a word; only the client's reset ends the relay.
        origin = FakeOrigin(respond=lambda conn, _: read_until(conn, lambda data: False))
        self.addCleanup(origin.close)
        client = socket.create_connection((LOOPBACK, self.port), timeout=WAIT)
        client.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % origin.port)
        client.shutdown(socket.SHUT_WR)
        origin.wait_requests(1)
        started = time.monotonic()
        reset_on_close(client)
        client.close()
        self.assertEqual(self.proxy.wait_done(1, bound(self, 1.0)), [b"[0] done: 200 OK"])
        check_within(self, time.monotonic() - started, 1.0)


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
