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
# While the listener waits 1 ms before it looks again for a free slot, that pause costs only
# where a request takes well under it: where 10 clients make this many requests a second or
# more. On a machine too busy for that both builds pass the comparison, which then says nothing.
PAUSE_SHOWS_AT = 8000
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

    # The listener still looks for a free slot after a pause of 1 ms, up to three times the time
    # of a request, so with every slot busy most of that pause is lost. This passes once a worker
    # that frees its slot wakes the listener; then the mark goes, and so do PAUSE_SHOWS_AT and the
    # skip below.
    @unittest.expectedFailure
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
        if medians[WORKERS] < PAUSE_SHOWS_AT:
            self.skipTest("%d clients made %.0f requests a second, fewer than the %d at which the "
                          "listener's pause shows" % (WORKERS, medians[WORKERS], PAUSE_SHOWS_AT))
        self.assertGreaterEqual(medians[2 * WORKERS], RATIO * medians[WORKERS], rates)


if __name__ == "__main__":
    unittest.main()
