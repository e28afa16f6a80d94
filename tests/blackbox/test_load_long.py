"""Load: many downloads of the random file with every checksum matching, and more clients at once
than there are workers, each served in its turn or turned away by the kernel's listen queue."""

import socket
import unittest

from harness import LOOPBACK, recv_all, run_clients, start_proxy
from real_origin import Nginx, require_tools, sha256, split_reply

DOWNLOADS = 200
DOWNLOADERS = 10
CROWD = 30
CROWD_WORKERS = 2
# A freed slot is taken up within milliseconds and the crowd fits the listen queue, so each client
# is served in well under a second; the timeout only bounds a run on a machine busy with other work,
# where a client beyond the queue would wait in the kernel's connection retries.
CLIENT_TIMEOUT = 240


def get(port, nginx, path):
    """One request through the proxy on a socket of its own; returns (status line, body)."""
    with socket.create_connection((LOOPBACK, port), timeout=CLIENT_TIMEOUT) as sock:
        sock.sendall(b"GET %s HTTP/1.0\r\n\r\n" % nginx.url(path).encode())
        return split_reply(recv_all(sock, CLIENT_TIMEOUT))


class LoadTest(unittest.TestCase):
    def setUp(self):
        require_tools("nginx")
        self.nginx = Nginx()
        self.addCleanup(self.nginx.stop)

    def test_downloads_of_the_random_file(self):
        proxy, port = start_proxy(DOWNLOADERS)
        self.addCleanup(proxy.stop)
        expected = ("HTTP/1.1 200 OK", sha256(self.nginx.files["/random.bin"]))

        def download_in_turn(i):
            digests = []
            for _ in range(DOWNLOADS // DOWNLOADERS):
                status, body = get(port, self.nginx, "/random.bin")
                digests.append((status, sha256(body)))
            return digests
        results = run_clients(DOWNLOADERS, download_in_turn)
        self.assertEqual(results, [[expected] * (DOWNLOADS // DOWNLOADERS)] * DOWNLOADERS)
        self.assertEqual(proxy.outcomes().count(b"200 OK"), DOWNLOADS)

    def test_more_clients_at_once_than_workers(self):
        # The proxy accepts one client while it waits for a slot and leaves the rest to the
        # listen queue. Should the queue overflow, the kernel keeps the others waiting in its
        # connection retries and may reset them: those clients are dropped before the proxy ever
        # sees them. Everyone the proxy accepted is served.
        proxy, port = start_proxy(CROWD_WORKERS)
        self.addCleanup(proxy.stop)
        page = self.nginx.files["/index.html"]
        results = run_clients(CROWD, lambda i: get(port, self.nginx, "/index.html"))
        served = [r for r in results if r == ("HTTP/1.1 200 OK", page)]
        dropped = [r for r in results if isinstance(r, ConnectionResetError)]
        self.assertEqual(len(served) + len(dropped), CROWD, results)
        self.assertEqual(len(self.nginx.log_lines()), len(served))
        self.assertEqual(proxy.outcomes(), [b"200 OK"] * len(served))
        print("%d clients against %d workers: %d served, %d reset by the listen queue"
              % (CROWD, CROWD_WORKERS, len(served), len(dropped)))

if __name__ == "__main__":
    unittest.main()
