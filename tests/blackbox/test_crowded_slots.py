"""More clients than workers: a slot that a worker frees goes to the waiting client at once, so
twice as many clients as workers are served about as fast as one client a worker. Load by wrk,
every request an absolute URL in HTTP/1.0 and so one connection, against nginx."""

import os
import re
import subprocess
import unittest

from harness import LOOPBACK, start_proxy
from real_origin import Nginx, find_tool, require_tools

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench",
                      "absolute_url.lua")
SECONDS = 2
WRK_THREADS = 4
# The machine runs other tests beside this one: a few tries, the best of which must pass.
TRIES = 3
LEAST_RATIO = 0.9


def requests_per_second(proxy_port, target, clients):
    """wrk's rate through the proxy; every request must have had its 200."""
    run = subprocess.run(
        [find_tool("wrk"), "-t", str(min(clients, WRK_THREADS)), "-c", str(clients),
         "-d", "%ds" % SECONDS, "-s", SCRIPT, "http://%s:%d/" % (LOOPBACK, proxy_port), "--",
         target], capture_output=True, text=True, timeout=60 + SECONDS)
    if run.returncode != 0 or "Non-2xx" in run.stdout or "Socket errors" in run.stdout:
        raise AssertionError("wrk: %s %s" % (run.stdout, run.stderr))
    return float(re.search(r"Requests/sec:\s+([\d.]+)", run.stdout).group(1))


class CrowdedSlotsTest(unittest.TestCase):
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

    def test_8_clients_on_the_default_4_workers(self):
        self.check(4)

    def test_20_clients_on_10_workers(self):
        self.check(10)


if __name__ == "__main__":
    unittest.main()
