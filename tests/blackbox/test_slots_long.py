"""Slots under long loads. Many downloads of the random file with every checksum matching, and
more clients at once than there are workers, each served in its turn or turned away by the
kernel's listen queue. One instance without a balancer, with twice as many clients as workers:
those beyond the workers wait for a free slot, and the requests a second stay near those of one
client a worker, by ab and by wrk. Its rates are measured, so CTest runs this suite on its own."""

import os
import socket
import statistics
import unittest

from harness import LOOPBACK, recv_all, run_clients, start_proxy
from real_origin import Nginx, ab, require_tools, sha256, split_reply, wrk_rate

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


WORKERS = 10
# ab's rates at as many clients as workers and at twice as many, taken in turns; the median of
# the second must stay near the median of the first.
RUNS = 7
REQUESTS = 5000
RATIO = 0.9
BODY = os.urandom(700)


def ab_rate(port, nginx, clients):
    summary = ab(port, nginx.url("/small.bin"), REQUESTS, clients)
    if summary["exit"] != "0" or summary.get("Failed requests") != "0" or \
            "Non-2xx responses" in summary:
        raise AssertionError("ab at %d clients: %r" % (clients, summary))
    return float(summary["Requests per second"].split()[0])


class PastTheWorkersTest(unittest.TestCase):
    """One instance without a balancer: clients beyond its workers wait for a free slot, and a
    slot that a worker frees is taken up at once, so twice as many clients as workers make about
    as many requests a second as one a worker."""

    def test_twice_the_workers_in_clients_keep_the_rate(self):
        require_tools("nginx", "ab")
        nginx = Nginx(files={"/small.bin": BODY}, access_log=False)
        self.addCleanup(nginx.stop)
        proxy, port = start_proxy(WORKERS)
        self.addCleanup(proxy.stop)
        ab_rate(port, nginx, WORKERS)
        rates = {WORKERS: [], 2 * WORKERS: []}
        for _ in range(RUNS):
            for clients in rates:
                rates[clients].append(ab_rate(port, nginx, clients))
        medians = {clients: statistics.median(r) for clients, r in rates.items()}
        print("req/s at %d and %d clients, %d workers: %s" % (WORKERS, 2 * WORKERS, WORKERS,
                                                              rates))
        self.assertGreaterEqual(medians[2 * WORKERS], RATIO * medians[WORKERS], rates)


SECONDS = 2
WRK_THREADS = 4
# Other work on the machine blurs a run: a few tries, the best of which must pass.
TRIES = 3
LEAST_RATIO = 0.9


def requests_per_second(proxy_port, target, clients):
    """wrk's rate through the proxy; every request must have had its 200."""
    return wrk_rate(proxy_port, target, clients, SECONDS, WRK_THREADS)


class CrowdedRateTest(unittest.TestCase):
    """A slot that a worker frees goes to the waiting client at once, so twice as many clients as
    workers are served about as fast as one client a worker (load by wrk, every request an
    absolute URL in HTTP/1.0 and so one connection, against nginx)."""

    def setUp(self):
        require_tools("nginx", "wrk")
        self.nginx = Nginx(files={"/1k.bin": os.urandom(1024)}, access_log=False, sendfile=True)
        self.addCleanup(self.nginx.stop)

    def check(self, workers):
        proxy, port = start_proxy(workers)
        self.addCleanup(proxy.stop)
        target = self.nginx.url("/1k.bin")
        requests_per_second(port, target, workers)  # warm-up
        ratios = []
        for _ in range(TRIES):
            alone = requests_per_second(port, target, workers)
            crowded = requests_per_second(port, target, 2 * workers)
            ratios.append(crowded / alone)
            if ratios[-1] >= LEAST_RATIO:
                break
        print("%d workers, %d clients over %d: %s" % (workers, 2 * workers, workers,
                                                    ", ".join("%.2f" % r for r in ratios)))
        self.assertGreaterEqual(max(ratios), LEAST_RATIO, ratios)
        self.assertTrue(proxy.alive())

    def test_8_clients_on_the_default_4_workers_keep_the_rate(self):
        self.check(4)

    def test_20_clients_on_10_workers_keep_the_rate(self):
        self.check(10)


if __name__ == "__main__":
    unittest.main()
