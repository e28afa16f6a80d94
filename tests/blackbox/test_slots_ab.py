"""Load by ab: 10,000 requests at a concurrency equal to the worker count, at the default 4 workers
and at 10, nothing lost."""

import unittest

from harness import start_proxy
from real_origin import Nginx, check_ab_load, require_tools

# The worker counts of ab's runs: the default, and the most.
AB_WORKERS = (4, 10)


class AbLoadTest(unittest.TestCase):
    """10,000 requests by ab at a concurrency equal to the worker count, each worker count against
    an nginx and a proxy of its own."""

    REQUESTS = 10000

    def test_every_request_served(self):
        require_tools("nginx", "ab")
        for workers in AB_WORKERS:
            with self.subTest(workers=workers):
                nginx = Nginx()
                self.addCleanup(nginx.stop)
                proxy, port = start_proxy(workers)
                self.addCleanup(proxy.stop)
                summary = check_ab_load(self, proxy, port, nginx, self.REQUESTS, workers)
                print("ab %d requests at %d: %s, %s" % (self.REQUESTS, workers,
                                                      summary["Time taken for tests"],
                                                      summary["Requests per second"]))


