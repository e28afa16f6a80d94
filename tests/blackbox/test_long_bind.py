"""A port held by another listener: thirty bind attempts, two seconds apart, then status 1 (long case)."""

import unittest

from harness import Proxy, start_proxy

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


if __name__ == "__main__":
    unittest.main()
