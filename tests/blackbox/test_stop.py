"""SIGTERM stops the proxy gracefully: the listener closes at once, requests in progress and the
connection held for a slot finish, connections without a whole request line are closed, and a
second SIGTERM or a SIGINT ends the program at once."""

import signal
import socket
import threading
import time
import unittest

from harness import (LOOPBACK, WAIT, FakeOrigin, error_page, fetch, path_request, read_until,
                     recv_all, start_proxy, wait_until)

REFUSED_WITHIN = 0.5  # seconds from SIGTERM to a refused connection
REPLY = b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 1000


class GatedOrigin(FakeOrigin):
    """An origin that holds every reply until release() is called."""

    def __init__(self):
        self.gate = threading.Event()
        super().__init__(respond=self._respond)

    def _respond(self, conn, request):
        self.gate.wait(WAIT * 3)
        conn.sendall(REPLY)

    def release(self):
        self.gate.set()


def refused_now(port):
    """Whether a connection to port is refused now. One that the stop finds in the listen queue
    is reset instead, and the next is asked."""
    try:
        socket.create_connection((LOOPBACK, port), timeout=WAIT).close()
        return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        return False


def fetch_in_background(port, request):
    """Starts a fetch on a thread; returns a function that waits for its reply (or error)."""
    outcome = {}

    def run():
        try:
            outcome["reply"] = fetch(port, request, timeout=WAIT * 3)
        except OSError as error:
            outcome["reply"] = error
    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def result():
        thread.join(WAIT * 3)
        return outcome.get("reply")
    return result


class StopTest(unittest.TestCase):
    def setUp(self):
        self.origin = GatedOrigin()
        self.addCleanup(self.origin.close)
        # Replies that are still held when a case ends must not keep the origin's threads.
        self.addCleanup(self.origin.release)

    def start(self, threads):
        proxy, port = start_proxy(str(threads))
        self.addCleanup(proxy.stop)
        return proxy, port

    def in_flight(self, port, count):
        """count requests whose replies the origin holds; the functions that wait for them."""
        results = [fetch_in_background(port, path_request(self.origin.port))
                   for _ in range(count)]
        self.origin.wait_requests(count)
        self.assertEqual(len(self.origin.requests), count)
        return results

    def test_requests_in_progress_and_the_held_one_finish_whole(self):
        proxy, port = self.start(3)
        replies = self.in_flight(port, 3)
        # The fourth is accepted and held while every slot is busy: one descriptor more.
        before = proxy.open_fds()
        replies.append(fetch_in_background(port, path_request(self.origin.port)))
        self.assertTrue(wait_until(lambda: proxy.open_fds() == before + 1))
        sent = time.monotonic()
        proxy.process.send_signal(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: refused_now(port), timeout=REFUSED_WITHIN))
        self.assertLess(time.monotonic() - sent, REFUSED_WITHIN)
        proxy.wait_stdout(b"[P] stopping")
        self.assertTrue(proxy.alive())
        self.origin.release()
        self.assertEqual([r() for r in replies], [REPLY] * 4)
        self.assertEqual(proxy.wait_exit(), 0)
        self.assertTrue(proxy.stdout().endswith(
            b"[P] Proxy ready on port %d\n"
            b"[P] stopping: 4 connections to finish\n"
            b"[P] stopped\n" % port))
        self.assertEqual(proxy.outcomes(), [b"200 OK"] * 4)
        self.assertEqual(len(self.origin.requests), 4)

    def test_connections_without_a_whole_request_line_are_closed_at_once(self):
        proxy, port = self.start(4)
        replies = self.in_flight(port, 1)
        before = proxy.open_fds()
        silent = proxy.connect(port)
        partial = proxy.connect(port)
        partial.sendall(b"GET http://127.0.0.1:%d/ HT" % self.origin.port)
        # Both are accepted and wait in a worker for the rest of their lines.
        self.assertTrue(wait_until(lambda: proxy.open_fds() == before + 2))
        proxy.process.send_signal(signal.SIGTERM)
        proxy.wait_stdout(b"[P] stopping")
        for conn in (silent, partial):
            with self.subTest(sent=conn is partial), conn:
                started = time.monotonic()
                self.assertEqual(recv_all(conn), b"")
                self.assertLess(time.monotonic() - started, 1.0)
        self.assertEqual(sorted(proxy.wait_done(2)), [b"[1] done: 400 Bad request",
                                                      b"[2] done: 400 Bad request"])
        self.assertTrue(proxy.alive())
        self.origin.release()
        self.assertEqual(replies[0](), REPLY)
        self.assertEqual(proxy.wait_exit(), 0)
        self.assertTrue(proxy.stdout().endswith(
            b"[P] stopping: 1 connections to finish\n[P] stopped\n"))
        self.assertEqual(len(self.origin.requests), 1)

    def test_nothing_in_flight_stops_at_once(self):
        proxy, port = self.start(2)
        self.assertEqual(fetch(port, b"x\n"), error_page(400, b"Bad request", b"x\n"))
        proxy.wait_done(1)
        sent = time.monotonic()
        proxy.process.send_signal(signal.SIGTERM)
        proxy.wait_stdout(b"[P] stopped\n")
        self.assertLess(time.monotonic() - sent, 1.0)
        self.assertEqual(proxy.wait_exit(), 0)
        # The worker writes its done line a moment before it frees its slot, and a stop in
        # that moment counts the connection as one to finish.
        self.assertRegex(proxy.stdout(),
                         rb"\[P\] stopping: [01] connections to finish\n\[P\] stopped\n\Z")

    def test_second_sigterm_and_sigint_end_it_by_the_signal_at_once(self):
        cases = [("second SIGTERM", True, signal.SIGTERM),
                 ("SIGINT in a stop", True, signal.SIGINT),
                 ("SIGINT", False, signal.SIGINT)]
        for name, stopping, sig in cases:
            with self.subTest(name):
                proxy, port = self.start(2)
                self.origin.requests.clear()
                replies = self.in_flight(port, 1)
                if stopping:
                    proxy.process.send_signal(signal.SIGTERM)
                    proxy.wait_stdout(b"[P] stopping")
                proxy.process.send_signal(sig)
                self.assertEqual(proxy.wait_exit(timeout=1.0), -sig)
                # The reply in flight is cut: the client sees its connection end without it.
                self.assertNotEqual(replies[0](), REPLY)
                self.assertNotIn(b"[P] stopped", proxy.stdout())


class UninterruptedWaitTest(unittest.TestCase):
    """SIGTERM while a worker waits in the middle of a request does not cut that wait short."""

    def setUp(self):
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.origin_port = self.listener.getsockname()[1]
        self.addCleanup(self.listener.close)

    def serve_one(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(WAIT)
            request = read_until(conn, lambda data: b"\r\n\r\n" in data)
            conn.sendall(REPLY)
        return request

    def test_a_header_read_goes_on(self):
        self.listener.listen(8)
        proxy, port = start_proxy("2")
        self.addCleanup(proxy.stop)
        with proxy.connect(port) as client:
            client.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.0\r\nAccept: */*\r\n"
                           % self.origin_port)
            proxy.wait_trace(b"=> 127.0.0.1:%d" % self.origin_port)
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(WAIT)
                head = read_until(conn, lambda data: b"Accept: */*\r\n" in data)
                self.assertEqual(head, b"GET / HTTP/1.0\r\nAccept: */*\r\n")
                proxy.process.send_signal(signal.SIGTERM)
                proxy.wait_stdout(b"[P] stopping: 1 connections to finish\n")
                client.sendall(b"User-Agent: test\r\n\r\n")
                rest = read_until(conn, lambda data: data.endswith(b"\r\n\r\n"))
                self.assertEqual(rest, b"User-Agent: test\r\nConnection: close\r\n\r\n")
                conn.sendall(REPLY)
            self.assertEqual(recv_all(client), REPLY)
        self.assertEqual(proxy.wait_exit(), 0)
        self.assertEqual(proxy.outcomes(), [b"200 OK"])

    def test_a_connect_goes_on(self):
        # A listen queue of one that is full: the system drops the proxy's connection attempts,
        # and its connect waits for the next attempt, about a second later.
        self.listener.listen(0)
        filler = socket.create_connection((LOOPBACK, self.origin_port), timeout=WAIT)
        self.addCleanup(filler.close)
        proxy, port = start_proxy("2")
        self.addCleanup(proxy.stop)
        reply = fetch_in_background(port, path_request(self.origin_port))
        self.assertTrue(wait_until(lambda: syn_sent_to(self.origin_port)))
        proxy.process.send_signal(signal.SIGTERM)
        proxy.wait_stdout(b"[P] stopping: 1 connections to finish\n")
        # The filler leaves the queue, and the proxy's next attempt gets through.
        self.listener.accept()[0].close()
        self.assertEqual(self.serve_one(), b"GET / HTTP/1.0\r\nConnection: close\r\n\r\n")
        self.assertEqual(reply(), REPLY)
        self.assertEqual(proxy.wait_exit(), 0)
        self.assertEqual(proxy.outcomes(), [b"200 OK"])


def syn_sent_to(port):
    """Whether a connection to port on 127.0.0.1 waits for its handshake (state SYN_SENT)."""
    remote = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if fields[2] == remote and fields[3] == "02":
                return True
    return False


if __name__ == "__main__":
    unittest.main()
