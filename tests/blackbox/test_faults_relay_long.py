"""The idle limit of the relay, the long cases: 120 seconds in which a client takes nothing of its
reply end the relay. Silence ends the relay too: when no byte has moved either way for 120 seconds
the slot comes free, with the 504 page when no reply had begun and a reset of the client's
connection when one had (all four at once); and so it does for a server that stops reading a
header block, whether it answered first or not."""

import socket
import threading
import time
import unittest

from harness import (LOOPBACK, WAIT, FakeOrigin, error_page, path_request, read_reply, read_until,
                     recv_all, start_proxy, wait_until)

IDLE_LIMIT = 120
LATEST = IDLE_LIMIT + 10
STALLED_HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
STALLED_START = STALLED_HEAD + b"x" * 10


def assert_slots_free(test, port, count):
    """count clients are served at once."""
    served = FakeOrigin()
    test.addCleanup(served.close)
    replies = []

    def fetch_one():
        with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
            sock.sendall(path_request(served.port))
            replies.append(read_reply(sock, 10))
    fetchers = [threading.Thread(target=fetch_one) for _ in range(count)]
    for thread in fetchers:
        thread.start()
    for thread in fetchers:
        thread.join()
    test.assertEqual(replies, [(served.reply, False)] * count)


class StalledReaderTest(unittest.TestCase):
    def test_a_client_that_takes_nothing_of_its_reply_is_let_go_after_the_idle_limit(self):
        stop = threading.Event()

        def endless(conn, _):
            chunk = b"x" * 65536
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
            while not stop.is_set():
                conn.sendall(chunk)
        origin = FakeOrigin(respond=endless)
        self.addCleanup(origin.close)
        self.addCleanup(stop.set)
        proxy, port = start_proxy(1)
        self.addCleanup(proxy.stop)
        stalled = socket.create_connection((LOOPBACK, port), timeout=WAIT)
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(b"GET http://127.0.0.1:%d/big HTTP/1.0\r\n\r\n" % origin.port)
        started = time.monotonic()
        self.assertEqual(proxy.wait_done(1, timeout=IDLE_LIMIT + 30), [b"[0] done: 200 OK"])
        self.assertGreaterEqual(time.monotonic() - started, IDLE_LIMIT - 1)
        # The one slot is free again.
        stop.set()
        with proxy.connect(port) as sock:
            sock.sendall(b"GET /127.0.0.1:%d/ HTTP/1.0\n\n" % origin.port)
            self.assertTrue(recv_all(sock).startswith(b"HTTP/1.0 200 OK\r\n\r\n"))


class SilenceTest(unittest.TestCase):
    def test_silent_servers_let_their_slots_go_after_the_idle_limit(self):
        release = threading.Event()
        self.addCleanup(release.set)

        def hold(conn, _):
            release.wait(LATEST + 30)

        def wait_for_the_body(conn, _):
            read_until(conn, lambda data: len(data) >= 100, timeout=LATEST + 30)

        def stall_after_the_head(conn, _):
            conn.sendall(STALLED_START)
            release.wait(LATEST + 30)
        origins = {name: FakeOrigin(respond=respond) for name, respond in (
            ("silent", hold), ("body", wait_for_the_body), ("gone", hold),
            ("stalled", stall_after_the_head))}
        for origin in origins.values():
            self.addCleanup(origin.close)
        proxy, port = start_proxy(4)
        self.addCleanup(proxy.stop)
        results = {}

        def client(name, request, close_at_once=False):
            started = time.monotonic()
            sock = socket.create_connection((LOOPBACK, port), timeout=LATEST + 30)
            with sock:
                sock.sendall(request)
                if close_at_once:
                    results[name] = (None, started)
                    return
                results[name] = (read_reply(sock, LATEST + 30), time.monotonic() - started)
        clients = [
            threading.Thread(target=client, args=("silent", path_request(origins["silent"].port))),
            threading.Thread(target=client, args=(
                "body", b"POST /127.0.0.1:%d/f HTTP/1.0\r\nContent-Length: 100\r\n\r\n"
                % origins["body"].port)),
            threading.Thread(target=client, args=("gone", path_request(origins["gone"].port),
                                                  True)),
            threading.Thread(target=client, args=(
                "stalled", path_request(origins["stalled"].port))),
        ]
        started = time.monotonic()
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join()
        page = error_page(504, b"No answer from server")
        for name in ("silent", "body"):
            with self.subTest(name):
                (reply, was_reset), took = results[name]
                self.assertEqual((reply, was_reset), (page, False))
                self.assertGreaterEqual(took, IDLE_LIMIT - 1)
                self.assertLess(took, LATEST)
        with self.subTest("stalled"):
            (reply, was_reset), took = results["stalled"]
            expected = STALLED_START.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
            self.assertEqual((reply, was_reset), (expected, True))
            self.assertGreaterEqual(took, IDLE_LIMIT - 1)
            self.assertLess(took, LATEST)
        # The client that left is let go by the silence too.
        self.assertTrue(wait_until(lambda: len(proxy.done_lines()) == 4,
                                   timeout=LATEST - (time.monotonic() - started)))
        self.assertLess(time.monotonic() - started, LATEST)
        self.assertEqual(proxy.outcomes(), [b"504 Gateway timeout"] * 4)
        # Every slot is free again: four clients are served at once.
        release.set()
        assert_slots_free(self, port, 4)


def send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


class UnreadHeaderBlockTest(unittest.TestCase):
    def test_servers_that_never_read_a_huge_header_block_let_their_slots_go(self):
        release = threading.Event()
        self.addCleanup(release.set)
        filler = b"X-Filler: " + b"f" * 100 + b"\r\n"
        block = filler * (7 * 1000 * 1000 // len(filler)) + b"\r\n"
        answer = b"HTTP/1.1 431 Too Large\r\nContent-Length: 2\r\n\r\nno"

        def answer_and_hold(conn, _):
            read_until(conn, lambda data: b"\r\n" in data)
            conn.sendall(answer)
            release.wait(LATEST + 30)
        origins = {"silent": FakeOrigin(respond=lambda conn, _: release.wait(LATEST + 30),
                                        read_head=False),
                   "answers": FakeOrigin(respond=answer_and_hold, read_head=False)}
        for origin in origins.values():
            self.addCleanup(origin.close)
        proxy, port = start_proxy(2)
        self.addCleanup(proxy.stop)
        results = {}

        def client(name):
            sock = socket.create_connection((LOOPBACK, port), timeout=WAIT)
            with sock:
                request = b"GET /127.0.0.1:%d/ HTTP/1.0\r\n" % origins[name].port + block
                if name == "silent":
                    # It sends what the proxy takes, and leaves once nothing more goes.
                    sock.settimeout(2)
                    try:
                        sock.sendall(request)
                    except OSError:
                        pass
                    return
                sender = threading.Thread(target=send_quietly, args=(sock, request))
                sender.start()
                results[name] = read_reply(sock, LATEST + 30), time.monotonic() - started
                sender.join()
        started = time.monotonic()
        clients = [threading.Thread(target=client, args=(name,)) for name in origins]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join()
        # The answer came whole, and the client's connection was reset once silence ended it.
        (reply, was_reset), took = results["answers"]
        self.assertEqual((reply, was_reset), (answer.replace(
            b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1), True))
        self.assertGreaterEqual(took, IDLE_LIMIT - 1)
        self.assertTrue(wait_until(lambda: len(proxy.done_lines()) == 2,
                                   timeout=LATEST - (time.monotonic() - started)))
        self.assertEqual(proxy.outcomes(), [b"504 Gateway timeout"] * 2)
        # Both slots are free again.
        release.set()
        assert_slots_free(self, port, 2)


if __name__ == "__main__":
    unittest.main()
