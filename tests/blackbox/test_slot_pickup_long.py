"""One instance without a balancer, with twice as many clients as workers: those beyond the
workers wait for a free slot, and the requests a second stay near those of one client a worker.
Its rates are measured, so CTest runs it on its own."""

import os
import statistics
import unittest

from harness import start_proxy
from real_origin import Nginx, ab, require_tools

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


if __name__ == "__main__":
    unittest.main()
