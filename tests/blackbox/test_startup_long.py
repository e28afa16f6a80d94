"""Start-up and stop, the long cases: a port held by another listener gets thirty bind attempts,
two seconds apart, then status 1; a stop that outlasts its 25 seconds resets what is left, and the
program ends with status 0."""

import signal
import time
import unittest

from harness import WAIT, Proxy, StallingOrigin, path_request, start_proxy, wait_until

BIND_ATTEMPTS = 30


class BindRetriesTest(unittest.TestCase):
    def test_thirty_attempts_then_the_two_messages_and_status_1(self):
        # The port is held by a second proxy, which asks for address reuse as well.
        holder, port = start_proxy()
        self.addCleanup(holder.stop)
        proxy = Proxy(port, wait_ready=False)
        self.addCleanup(proxy.stop)
        self.assertEqual(proxy.wait_exit(timeout=BIND_ATTEMPTS * 2 + 30), 1)
        self.assertTrue(proxy.stdout().endswith(
            b"\n\n" + b"[P] unable to bind...  sleeping.\n" * BIND_ATTEMPTS))
        self.assertEqual(proxy.stderr,
                         b"server (tcp): unable to bind to port: Address already in use\n"
                         b"If you just killed the server, wait a minute before restarting.\n")


GRACE = 25.0
HEAD = b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100


class StopPastItsTimeTest(unittest.TestCase):
    def test_the_rest_is_reset_and_the_status_is_0(self):
        # Part of the reply, then silence far beyond the stop's time.
        origin = StallingOrigin(HEAD, stall=GRACE * 3)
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
