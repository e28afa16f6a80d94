"""More connections than one proxy serves: three instances behind Debian's haproxy with the
TCP part from contrib/haproxy, under load, with an instance killed, restarted or drained in the
middle, and what the balancer buys where the instances' slots are the limit."""

import multiprocessing
import os
import signal
import socket
import threading
import time
import unittest

from balancer import Haproxy
from harness import LOOPBACK, WAIT, FakeOrigin, fetch, recv_all, start_proxy, wait_until
from real_origin import Nginx, require_tools, wrk_rate

INSTANCES = 3
WORKERS = 10
CLIENTS = 120
# The clients run in this many processes.
LOAD_PROCESSES = 8
REQUESTS = 20000
# Requests that may fail when an instance is killed: those it was serving, at most its maxconn.
IN_FLIGHT = 10
# Requests that may fail when an instance stops without a drain: those that reached its listen
# queue in the instant that it closed its port.
IN_THE_QUEUE = 3
# The longest stop: the instance finishes its connections for at most 25 s.
STOP_SECONDS = 26
# An origin that takes this long for each reply, so that the slots are the limit; the requests
# wrk's run for each rate, with the benchmark's script: one HTTP/1.0 connection a request; the
# least that three instances behind the balancer must make of one instance's rate.
SLOW_REPLY_SECONDS = 0.1
RATE_SECONDS = 6
WRK_THREADS = 4
SLOT_BOUND_RATIO = 2.5
# Exact replies before an instance is killed or drained, and from the restarted one after.
BEFORE_FAULT = 3000
AFTER_RESTART = 300
# Bounds on a run that goes on until its events have come.
MAX_REQUESTS = 400000
MAX_SECONDS = 240
# A client's wait for its reply; the balancer queues for at most 30 s.
CLIENT_WAIT = 60
FILES = {"/small.bin": os.urandom(700), "/page.bin": os.urandom(6 * 1024),
         "/large.bin": os.urandom(48 * 1024)}
PATHS = sorted(FILES)
RESTRICTED_CLIENT = "127.0.0.2"


def exact(reply, path):
    """Whether a reply is nginx's whole answer for path."""
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return (lines[0] == b"HTTP/1.1 200 OK" and body == FILES[path] and
            b"Content-Length: %d" % len(FILES[path]) in lines)


def failure(reply, path):
    """(kind, what came) of a reply that was not exact: "error" for a failed connection,
    "cut short" when what came is the start of the right reply, "wrong" otherwise."""
    if isinstance(reply, OSError):
        return "error", repr(reply)
    head, blank, body = reply.partition(b"\r\n\r\n")
    right_start = (not blank and b"HTTP/1.1 200 OK".startswith(head[:15])) or (
        head.startswith(b"HTTP/1.1 200 OK\r\n") and FILES[path].startswith(body))
    return "cut short" if right_start else "wrong", reply[:80] + b" (%d bytes)" % len(reply)


class Load:
    """Clients that fetch the origin's files through the balancer, each waiting for its reply
    before the next request, until limit requests were made or stop() is called. They run as
    threads in several processes, so that the clients' own work does not wait for one
    interpreter."""

    def __init__(self, port, nginx, clients=CLIENTS, limit=MAX_REQUESTS):
        self.port = port
        self.requests = {p: b"GET %s HTTP/1.0\r\n\r\n" % nginx.url(p).encode() for p in PATHS}
        self.limit = limit
        self.clients = clients
        context = multiprocessing.get_context("fork")
        self.counts = context.Array("q", 2)  # requests taken, exact replies
        self.stopped = context.Event()
        self.failures = context.Queue()
        self.failed = []
        self.processes = [context.Process(target=self._process, args=(share,), daemon=True)
                          for share in self._shares()]

    def _shares(self):
        return [len(range(i, self.clients, LOAD_PROCESSES)) for i in range(LOAD_PROCESSES)]

    @property
    def made(self):
        return self.counts[0]

    @property
    def exact(self):
        return self.counts[1]

    def start(self):
        for process in self.processes:
            process.start()
        return self

    def _take(self):
        with self.counts.get_lock():
            if self.stopped.is_set() or self.counts[0] >= self.limit:
                return None
            self.counts[0] += 1
            return PATHS[self.counts[0] % len(PATHS)]

    def _process(self, clients):
        threads = [threading.Thread(target=self._client) for _ in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.failures.close()
        self.failures.join_thread()

    def _client(self):
        while (path := self._take()) is not None:
            try:
                reply = fetch(self.port, self.requests[path], timeout=CLIENT_WAIT)
            except OSError as error:
                reply = error
            if isinstance(reply, bytes) and exact(reply, path):
                with self.counts.get_lock():
                    self.counts[1] += 1
            else:
                self.failures.put(failure(reply, path))

    def stop(self):
        self.stopped.set()
        return self.join()

    def join(self):
        for process in self.processes:
            process.join(CLIENT_WAIT * 2)
        while len(self.failed) < self.made - self.exact:
            self.failed.append(self.failures.get(timeout=WAIT))
        return self


def answer_from(source, port, request):
    """What a client on the address source gets for request; a reset counts as nothing."""
    with socket.socket() as client:
        client.bind((source, 0))
        client.settimeout(WAIT)
        # The reset may come so soon that the connect itself reports it.
        try:
            client.connect((LOOPBACK, port))
            client.sendall(request)
            return recv_all(client)
        except ConnectionError:
            return b""


def served(proxy):
    return proxy.outcomes().count(b"200 OK")


class SlowOrigin(FakeOrigin):
    """The origin's files, each reply after SLOW_REPLY_SECONDS, as nginx's replies look. It knows
    when it last had a reply to make."""

    def __init__(self):
        self.lock = threading.Lock()
        self.active = 0
        self.last_end = time.monotonic()
        super().__init__(respond=self._reply)

    def _reply(self, conn, request):
        with self.lock:
            self.active += 1
        try:
            body = FILES[request.split(b" ", 2)[1].decode()]
            time.sleep(SLOW_REPLY_SECONDS)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                         % len(body) + body)
        finally:
            with self.lock:
                self.active -= 1
                self.last_end = time.monotonic()

    def quiet(self):
        """Whether no request has come for longer than a reply takes."""
        with self.lock:
            return self.active == 0 and time.monotonic() - self.last_end > 3 * SLOW_REPLY_SECONDS

    def url(self, path):
        return "http://%s:%d%s" % (LOOPBACK, self.port, path)


class BalancedTest(unittest.TestCase):
    """Three instances with 10 workers each, admitting only the balancer, behind haproxy."""

    @classmethod
    def setUpClass(cls):
        require_tools("haproxy", "nginx")
        cls.nginx = Nginx(files=FILES, access_log=False)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()

    def setUp(self):
        self.instances = [self.start_instance() for _ in range(INSTANCES)]
        self.balancer = Haproxy([port for _, port in self.instances])
        self.addCleanup(self.balancer.stop)
        for i in range(INSTANCES):
            self.assertTrue(self.balancer.wait_status("q%d" % (i + 1), "UP"),
                            self.balancer.servers())

    def start_instance(self, port=None):
        proxy, port = start_proxy(WORKERS, LOOPBACK, "255.255.255.255", port=port)
        self.addCleanup(proxy.stop)
        return proxy, port

    def run_until(self, load, event):
        deadline = time.monotonic() + MAX_SECONDS
        while not event():
            self.assertLess(time.monotonic(), deadline, "load: %d made" % load.made)
            self.assertLess(load.made, MAX_REQUESTS)
            time.sleep(0.01)

    def test_every_request_of_the_load_is_served_exactly(self):
        started = time.monotonic()
        load = Load(self.balancer.port, self.nginx, limit=REQUESTS).start().join()
        seconds = time.monotonic() - started
        self.assertEqual(load.failed, [])
        self.assertEqual(load.exact, REQUESTS)
        counts = [served(proxy) for proxy, _ in self.instances]
        self.assertTrue(wait_until(lambda: sum(served(p) for p, _ in self.instances) ==
                                   REQUESTS), counts)
        # leastconn spreads the load over every instance.
        for proxy, _ in self.instances:
            self.assertGreater(served(proxy), REQUESTS // (INSTANCES * 4))
        print("%d requests at %d clients through 3 instances: %.1f s, shares %s" % (
            REQUESTS, CLIENTS, seconds, [served(p) for p, _ in self.instances]))

    def restart_and_wait_serving(self, load, index, then=lambda: None):
        """Starts instance index again on its port and runs then(); waits until the balancer has
        it back and it has served replies of the load."""
        proxy, _ = self.start_instance(self.instances[index][1])
        self.instances[index] = (proxy, self.instances[index][1])
        then()
        self.run_until(load, lambda: self.balancer.servers()["q%d" % (index + 1)]["status"]
                       .startswith("UP"))
        self.run_until(load, lambda: served(proxy) >= AFTER_RESTART)

    def test_killed_instance_loses_only_its_requests_and_comes_back(self):
        load = Load(self.balancer.port, self.nginx).start()
        self.addCleanup(load.stop)
        self.run_until(load, lambda: load.exact >= BEFORE_FAULT)
        victim = self.instances[1][0]
        victim.process.send_signal(signal.SIGKILL)
        victim.wait_exit()
        self.run_until(load, lambda: self.balancer.servers()["q2"]["status"].startswith("DOWN"))
        self.restart_and_wait_serving(load, 1)
        load.stop()
        self.assertLessEqual(len(load.failed), IN_FLIGHT, load.failed)
        self.assertNotIn("wrong", [kind for kind, _ in load.failed], load.failed)
        self.assertEqual(load.exact + len(load.failed), load.made)
        print("kill -9 of one of three: %d of %d failed" % (len(load.failed), load.made))

    def test_drained_instance_is_stopped_without_a_loss(self):
        load = Load(self.balancer.port, self.nginx).start()
        self.addCleanup(load.stop)
        self.run_until(load, lambda: load.exact >= BEFORE_FAULT)
        self.assertEqual(self.balancer.admin("set server quillan/q2 state drain"), "\n")
        self.run_until(load, lambda: self.balancer.servers()["q2"]["scur"] == "0")
        victim = self.instances[1][0]
        victim.process.send_signal(signal.SIGKILL)
        victim.wait_exit()
        self.assertEqual(self.balancer.admin("set server quillan/q2 state ready"), "\n")
        self.restart_and_wait_serving(load, 1)
        load.stop()
        self.assertEqual(load.failed, [])
        self.assertEqual(load.exact, load.made)
        print("drain, kill, restart of one of three: 0 of %d failed" % load.made)

    def stop_by_sigterm(self, index):
        """Stops instance index as systemctl stop does; it finishes what it serves and exits
        with status 0."""
        victim = self.instances[index][0]
        victim.process.send_signal(signal.SIGTERM)
        self.assertEqual(victim.wait_exit(STOP_SECONDS), 0, victim.stdout())
        self.assertIn(b"[P] stopping: ", victim.stdout())
        self.assertTrue(victim.stdout().endswith(b"[P] stopped\n"), victim.stdout())

    def test_restart_without_a_drain_loses_at_most_what_reached_the_queue(self):
        load = Load(self.balancer.port, self.nginx).start()
        self.addCleanup(load.stop)
        self.run_until(load, lambda: load.exact >= BEFORE_FAULT)
        self.stop_by_sigterm(1)
        self.restart_and_wait_serving(load, 1)
        load.stop()
        self.assertLessEqual(len(load.failed), IN_THE_QUEUE, load.failed)
        self.assertNotIn("wrong", [kind for kind, _ in load.failed], load.failed)
        self.assertEqual(load.exact + len(load.failed), load.made)
        print("restart of one of three, no drain: %d of %d failed" % (len(load.failed),
                                                                     load.made))

    def test_restart_after_the_documented_drain_loses_nothing(self):
        load = Load(self.balancer.port, self.nginx).start()
        self.addCleanup(load.stop)
        self.run_until(load, lambda: load.exact >= BEFORE_FAULT)
        self.assertEqual(self.balancer.admin("set server quillan/q2 state drain"), "\n")
        self.run_until(load, lambda: self.balancer.current_connections("q2") == 0)
        self.stop_by_sigterm(1)
        self.restart_and_wait_serving(load, 1, lambda: self.assertEqual(
            self.balancer.admin("set server quillan/q2 state ready"), "\n"))
        load.stop()
        self.assertEqual(load.failed, [])
        self.assertEqual(load.exact, load.made)
        print("drain, restart of one of three: 0 of %d failed" % load.made)

    def rate(self, port, origin):
        """Requests a second of wrk's CLIENTS clients through port, all of them answered with a
        200. What wrk leaves in the queues when it stops is served before the next run."""
        rate = wrk_rate(port, origin.url("/small.bin"), CLIENTS, RATE_SECONDS, WRK_THREADS,
                        reply_wait=CLIENT_WAIT)
        self.assertTrue(wait_until(origin.quiet, timeout=CLIENT_WAIT))
        return rate

    def test_three_instances_make_more_of_slow_replies_than_one(self):
        """Where each reply takes 100 ms the slots are the limit: three instances behind the
        balancer (27 slots) against one alone (10)."""
        require_tools("wrk")
        origin = SlowOrigin()
        self.addCleanup(origin.close)
        alone = self.rate(self.instances[0][1], origin)
        balanced = self.rate(self.balancer.port, origin)
        print("100-ms replies at %d clients: one instance %.0f/s, three behind haproxy %.0f/s, "
              "%.2fx" % (CLIENTS, alone, balanced, balanced / alone))
        self.assertGreaterEqual(balanced / alone, SLOT_BOUND_RATIO)

    def test_filter_at_the_balancer_and_at_the_instances(self):
        request = b"GET %s HTTP/1.0\r\n\r\n" % self.nginx.url("/small.bin").encode()
        self.assertTrue(exact(fetch(self.balancer.port, request), "/small.bin"))
        # A client outside the balancer's networks is closed without a word, and so is one that
        # goes round the balancer: the instances admit the balancer's address alone.
        proxy, port = self.instances[0]
        for target in (self.balancer.port, port):
            with self.subTest(port=target):
                self.assertEqual(answer_from(RESTRICTED_CLIENT, target, request), b"")
        restricted = b"[P] request from restricted client: %s\n" % RESTRICTED_CLIENT.encode()
        self.assertIn(restricted, proxy.wait_stdout(restricted))
        self.assertEqual(b"".join(p.stdout() for p, _ in self.instances).count(restricted), 1)


if __name__ == "__main__":
    unittest.main()
