"""A stop that outlasts its 25 seconds: what is left is reset, and the program ends with status 0
(long case)."""

import signal
import threading
import time
import unittest

from harness import WAIT, FakeOrigin, path_request, start_proxy, wait_until

GRACE = 25.0
HEAD = b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100


class StopPastItsTimeTest(unittest.TestCase):
    def test_the_rest_is_reset_and_the_status_is_0(self):
        stalled = threading.Event()
        self.addCleanup(stalled.set)

        def respond(conn, request):
            # Part of the reply, then silence far beyond the stop's time.
            conn.sendall(HEAD)
            stalled.wait(GRACE * 3)
        origin = FakeOrigin(respond=respond)
        self.addCleanup(origin.close)
        proxy, port = start_proxy("1")
        self.addCleanup(proxy.stop)
        relayed = proxy.connect(port)
        relayed.sendall(path_request(origin.port))
        relayed.settimeout(GRACE * 2)
        got = b""
        while len(got) < len(HEAD):
            got += relayed.recv(4096)
        self.assertEqual(got, HEAD)
        # The second client is held for the one slot.
        before = proxy.open_fds()
        held = proxy.connect(port)
        held.sendall(path_request(origin.port))
        self.assertTrue(wait_until(lambda: proxy.open_fds() == before + 1))
        sent = time.monotonic()
        proxy.process.send_signal(signal.SIGTERM)
        proxy.wait_stdout(b"[P] stopping: 2 connections to finish\n")
        self.assertEqual(proxy.wait_exit(timeout=GRACE + WAIT), 0)
        took = time.monotonic() - sent
        self.assertGreaterEqual(took, GRACE - 0.5)
        self.assertLess(took, GRACE + 1.0)
        self.assertTrue(proxy.stdout().endswith(
            b"[P] stopping: 2 connections to finish\n[P] stopped: 2 connections cut\n"))
        # Neither client takes what it has for a whole reply: both connections are reset.
        for name, conn in (("relayed", relayed), ("held", held)):
            with self.subTest(name), conn:
                conn.settimeout(WAIT)
                with self.assertRaises(ConnectionResetError):
                    while conn.recv(4096):
                        pass
        self.assertEqual(len(origin.requests), 1)


if __name__ == "__main__":
    unittest.main()
