"""Quillan on hosts of its own behind haproxy: three instance hosts, a balancer host, two client
hosts and an origin host 25 ms away each way, each a network namespace on one bridge (hosts.py).
Capacity through each shipped part against the slots-over-round-trips estimate, the rolling
restart of the operations chapter under load, and the client filter and the loop guard with
real interface addresses. Each case prints its figures."""

import time
import unittest

from balancer import HTTP_PART, TCP_PART
from harness import WAIT, error_page, recv_all, wait_until
from hosts import (BALANCER_PORT, DELAY_MS, INSTANCES, QUILLAN_PORT, SITES, HostsCase, Load,
                   busy_slots, site_url, start_balancer, wrk)

POOL = 3 * 9  # each instance's maxconn in the parts
ROUND_TRIP = 2 * DELAY_MS / 1000.0
ESTIMATE = POOL / ROUND_TRIP  # requests a second when every slot waits one round trip
# Measured against the estimate: never above it by more than the timer's slack (more would
# mean the origin is not that far away), and not below a share that a busy 2-core machine
# still makes (the relay, haproxy and wrk share its cores with the instances).
MOST, LEAST = 1.1, 0.3
CAPACITY_SECONDS = {30: 5, 120: 5, 1000: 8}
RESTART_CLIENTS = 60
# Requests served between two steps of the restart, so that each step meets a load under way.
BETWEEN_STEPS = 300


def site_urls(count=len(SITES)):
    return [site_url(i) for i in range(count)]


class Capacity(HostsCase):
    def test_requests_a_second_through_each_part_against_the_estimate(self):
        for part, label in ((TCP_PART, "TCP"), (HTTP_PART, "HTTP")):
            balancer = start_balancer(self.network, part)
            for clients, seconds in CAPACITY_SECONDS.items():
                rate, non_2xx, errors = wrk(self.network, clients, seconds, site_urls())
                print("capacity, %s part, %d clients: %.0f requests/s against %.0f estimated "
                      "(%d slots over %.0f ms), %d non-2xx, %d socket errors"
                      % (label, clients, rate, ESTIMATE, POOL, ROUND_TRIP * 1000, non_2xx,
                         errors))
                with self.subTest(part=label, clients=clients):
                    self.assertEqual((non_2xx, errors), (0, 0))
                    self.assertLess(rate, ESTIMATE * MOST)
                    self.assertGreater(rate, ESTIMATE * LEAST)
                self.wait_idle()
            balancer.stop()

    def wait_idle(self):
        """The instances have served what wrk left under way."""
        self.assertTrue(wait_until(lambda: not any(busy_slots(p) for p in
                                                   self.instances.values()), WAIT * 3))


class RollingRestart(HostsCase):
    def test_each_instance_drained_and_restarted_in_turn_under_load_loses_nothing(self):
        balancer = start_balancer(self.network, TCP_PART)
        load = Load(self.network, RESTART_CLIENTS, site_urls())
        started = time.monotonic()
        for name in INSTANCES:
            served = load.count()
            self.assertTrue(wait_until(lambda: load.count() > served + BETWEEN_STEPS, WAIT * 3))
            # The chapter's steps: drain, wait until scur reads 0, restart, ready.
            balancer.admin("set server quillan/%s state drain" % name)
            self.assertTrue(wait_until(lambda: balancer.current_connections(name) == 0,
                                       WAIT * 3))
            old = self.instances[name]
            old.process.terminate()
            self.assertEqual(old.wait_exit(), 0)
            self.assertIn(b"[P] stopped", old.stdout())
            self.instances[name] = self.start_instance(name)
            balancer.admin("set server quillan/%s state ready" % name)
            self.assertTrue(balancer.wait_status(name, "UP"))
        for name in INSTANCES:  # each new instance serves its share again
            self.assertTrue(self.instances[name].wait_done(2, WAIT * 3))
            self.assertTrue(wait_until(lambda: b"200 OK" in self.instances[name].outcomes()))
        outcomes = load.stop()
        print("rolling restart of 3 hosts under %d clients in %.1f s: %s"
              % (RESTART_CLIENTS, time.monotonic() - started, dict(outcomes)))
        self.assertEqual(set(outcomes), {"ok"})


class RealAddresses(HostsCase):
    def test_a_client_host_outside_the_filter_gets_nothing_and_the_balancer_is_served(self):
        balancer = start_balancer(self.network, TCP_PART)
        q1 = self.instances["q1"]
        client = self.network["client1"]
        with client.connect(self.network["q1"].address, QUILLAN_PORT) as sock:
            sock.sendall(b"GET %s HTTP/1.0\r\n\r\n" % site_url(0).encode())
            # Closed unread: a reset when the request came before the close, else an end.
            try:
                self.assertEqual(recv_all(sock), b"")
            except ConnectionResetError:
                pass
        line = b"[P] request from restricted client: %s\n" % client.address.encode()
        self.assertIn(line, q1.wait_stdout(line))
        self.assertNotIn(b" => ", q1.trace())
        # Through the balancer, the same request is served, from the balancer's address.
        self.drain_all_but(balancer, "q1")
        with client.connect(self.network["balancer"].address, BALANCER_PORT) as sock:
            sock.sendall(b"GET %s HTTP/1.0\r\n\r\n" % site_url(0).encode())
            self.assertTrue(recv_all(sock).startswith(b"HTTP/1.1 200 OK\r\n"))
        connect = b"%s => %s:80\n" % (self.network["balancer"].address.encode(), SITES[0].encode())
        self.assertIn(connect, q1.wait_trace(connect))

    def test_the_loop_guard_with_an_instance_host_and_the_balancer_as_targets(self):
        for part, label in ((TCP_PART, "TCP"), (HTTP_PART, "HTTP")):
            balancer = start_balancer(self.network, part)
            self.drain_all_but(balancer, "q1")
            q1 = self.instances["q1"]
            own = "http://%s:%d/" % (self.network["q1"].address, QUILLAN_PORT)
            reply = self.ask(own)
            print("%s part, to the instance's own address %s: %r" % (label, own, reply[:60]))
            page = error_page(403, b"Request loops back to this proxy")
            self.assertEqual(reply.partition(b"\r\n\r\n")[2], page.partition(b"\r\n\r\n")[2])
            self.assertTrue(reply.startswith(b"HTTP/1.0 403 Forbidden\r\n"), reply)
            # The balancer's own frontend: the instance connects to it, and the frontend's
            # filter, which names the client hosts alone, closes that connection without a
            # word, so the loop ends at its first turn with the instance's 502, an empty reply.
            # The TCP part hands it on as it is; the HTTP part tries the GET on the other
            # instances (here in maintenance: the same one again) and then sends its 502 page.
            front = "http://%s:%d/" % (self.network["balancer"].address, BALANCER_PORT)
            before = q1.outcomes().count(b"502 Bad gateway")
            reply = self.ask(front)
            print("%s part, to the balancer's own frontend %s: %r, %d tries"
                  % (label, front, reply[:60], q1.outcomes().count(b"502 Bad gateway") - before))
            if part == TCP_PART:
                self.assertEqual(reply, b"")
            else:
                self.assertTrue(reply.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), reply)
            self.assertTrue(wait_until(lambda: q1.outcomes().count(b"502 Bad gateway") > before))
            balancer.stop()

    def ask(self, url):
        with self.network["client2"].connect(self.network["balancer"].address,
                                             BALANCER_PORT) as sock:
            sock.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
            return recv_all(sock)

    def drain_all_but(self, balancer, name):
        """Sends every new connection to the one instance, so that its trace tells the case."""
        for other in INSTANCES:
            if other != name:
                balancer.admin("set server quillan/%s state maint" % other)
                self.assertTrue(balancer.wait_status(other, "MAINT"))


if __name__ == "__main__":
    unittest.main()
