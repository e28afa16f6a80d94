"""Faults of hosts behind haproxy, on the hosts of hosts.py: an instance host cut off from the
network without a word, an instance killed under load through the HTTP part, and a site that
takes connections and never answers, which the HTTP part keeps from taking the whole pool. Each
case prints its figures."""

import re
import select
import time
import unittest

from balancer import HTTP_PART, TCP_PART
from harness import WAIT, recv_all, wait_until
from hosts import (BALANCER_PORT, HUNG_SITE, SITE_PORT, SITES, WORKERS, HostsCase, Load,
                   busy_slots, site_url, start_balancer, wrk)

CLIENTS = 60
KILL_CLIENTS = 120
# Requests served before a fault and after it, so that the fault meets a load under way and
# the case sees the load go on.
BEFORE, AFTER = 300, 300
# haproxy marks a silent instance down at the first of its connections that meets the 2-s
# connect limit (observe layer4), and else after two failed probes 2 s apart, each failing at
# that limit: 2 to 6 s. The bound leaves room for a busy machine.
DOWN_WITHIN = 20
# The clients' patience in the cut: those of the requests in flight give up within it.
CUT_PATIENCE = 5
# The HTTP part's mark for one site: the pool of 27 less a reserve of 9.
SITE_MARK = 18
HUNG_CLIENTS = SITE_MARK + 6
# A busy healthy site below the mark. At the mark itself, a client that asks again the moment
# its reply has ended may still find its last request counted (haproxy ends its count as it
# frees the request, a little after the reply's last byte) and get the 503 page.
BUSY_SITE_CLIENTS = SITE_MARK - 3
OTHER_CLIENTS = 30
SITE_BUSY_PAGE = (
    b"<html><head><title>Site busy</title></head><body><h1>503 Site busy</h1>This site already "
    b"has 18 requests in progress through this proxy, its most: the proxy keeps the rest of its "
    b"connections for other sites. Try again later.</body></html>")


def wait_still(proxy, seconds=0.5):
    """Waits until the trace has not grown for seconds: what reached the instance is in it."""
    last = [None, time.monotonic()]

    def still():
        size = len(proxy.trace())
        if size != last[0]:
            last[:] = [size, time.monotonic()]
        return time.monotonic() - last[1] >= seconds
    return wait_until(still, WAIT)


def answered(sockets):
    """The sockets on which a reply has come: a held request gets none."""
    return select.select(sockets, [], [], 0)[0]


class CutOff(HostsCase):
    def test_a_host_cut_off_loses_at_most_its_requests_in_flight_and_comes_back(self):
        balancer = start_balancer(self.network, TCP_PART)
        load = Load(self.network, CLIENTS, [site_url(i) for i in range(len(SITES))],
                    timeout=CUT_PATIENCE)
        self.assertTrue(wait_until(lambda: load.count() > BEFORE, WAIT * 3))
        q2 = self.instances["q2"]
        self.network.cut("q2")
        cut = time.monotonic()
        open_at_cut = balancer.current_connections("q2")
        self.assertTrue(wait_still(q2))
        in_flight = busy_slots(q2)
        self.assertTrue(balancer.wait_status("q2", "DOWN", DOWN_WITHIN))
        down = time.monotonic() - cut
        # The cut lasts until the clients of its requests in flight have given up on them.
        self.assertTrue(wait_until(lambda: load.count_of("timeout") >= in_flight,
                                   CUT_PATIENCE + WAIT))
        served = len([o for o in q2.outcomes() if o == b"200 OK"])
        self.network.heal("q2")
        healed = time.monotonic()
        self.assertTrue(balancer.wait_status("q2", "UP", DOWN_WITHIN))
        up = time.monotonic() - healed
        # Back in the pool: it serves new requests again.
        self.assertTrue(wait_until(lambda: q2.outcomes().count(b"200 OK") > served + in_flight,
                                   WAIT * 3))
        counted = load.count()
        self.assertTrue(wait_until(lambda: load.count() > counted + AFTER, WAIT * 3))
        outcomes = load.stop()
        lost = sum(n for outcome, n in outcomes.items() if outcome != "ok")
        print("a host cut off under %d clients: %d in flight at the cut by its trace, %d "
              "connections open to it, %d lost %s; marked down after %.1f s, up %.1f s after "
              "the cut healed" % (CLIENTS, in_flight, open_at_cut, lost, dict(outcomes), down, up))
        # The trace's count misses a reply written whole just before the cut and lost on the
        # way; the balancer's count of its connections to the host holds those too. Both were
        # seen at 10, one above maxconn, under this load: the instance's 10 workers bound them.
        self.assertLessEqual(in_flight, open_at_cut)
        self.assertLessEqual(open_at_cut, WORKERS)
        self.assertLessEqual(lost, open_at_cut)


class KillNine(HostsCase):
    def test_get_requests_whose_reply_had_not_begun_are_retried_on_another_instance(self):
        balancer = start_balancer(self.network, HTTP_PART)
        load = Load(self.network, KILL_CLIENTS, [site_url(i) for i in range(len(SITES))])
        self.assertTrue(wait_until(lambda: load.count() > BEFORE, WAIT * 3))
        q2 = self.instances["q2"]
        q2.process.kill()
        q2.process.wait()
        in_flight = busy_slots(q2)
        self.assertTrue(balancer.wait_status("q2", "DOWN", DOWN_WITHIN))
        counted = load.count()
        self.assertTrue(wait_until(lambda: load.count() > counted + AFTER, WAIT * 3))
        outcomes = load.stop()
        retried = [line for line in balancer.log_lines()
                   if re.search(rb" 200 .* \d+/\d+/\d+/\d+/\+?[1-9]\d* ", line)]
        print("kill -9 of one instance under %d clients through the HTTP part: %d in flight, %s, "
              "%d served after a retry" % (KILL_CLIENTS, in_flight, dict(outcomes), len(retried)))
        # Nothing lost whose reply had not begun; a reply under way is cut, at most one for
        # each busy slot.
        self.assertEqual(set(outcomes) - {"ok", "cut"}, set(), outcomes)
        self.assertLessEqual(outcomes["cut"], in_flight)
        self.assertLessEqual(in_flight, WORKERS)


class HungSite(HostsCase):
    def test_a_hung_site_holds_the_pool_less_the_reserve_and_other_sites_are_served(self):
        balancer = start_balancer(self.network, HTTP_PART)
        hung = self.network["origin"].listener(HUNG_SITE, SITE_PORT)
        self.network.on_close(hung.close)
        # Every spelling of the one site counts against it.
        spellings = [b"http://%s/a" % HUNG_SITE.encode(), b"http://%s:80/b" % HUNG_SITE.encode(),
                     b"/%s:80/c" % HUNG_SITE.encode(), b"/%s/d" % HUNG_SITE.encode()]
        held = []
        for i in range(HUNG_CLIENTS):
            sock = self.network["client1"].connect(self.network["balancer"].address,
                                                   BALANCER_PORT)
            self.network.on_close(sock.close)
            sock.sendall(b"GET %s HTTP/1.0\r\n\r\n" % spellings[i % len(spellings)])
            held.append(sock)
        self.assertTrue(wait_until(lambda: self.hung_slots() == SITE_MARK and
                                   len(answered(held)) == HUNG_CLIENTS - SITE_MARK, WAIT * 3))
        busy = [recv_all(sock) for sock in answered(held)]
        for reply in busy:
            self.assertTrue(reply.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), reply)
            self.assertTrue(reply.endswith(b"\r\n\r\n" + SITE_BUSY_PAGE), reply)
        # Beside it: a busy healthy site with as many clients as the mark, and clients of many
        # other sites, all served from the reserve.
        busy_site = Load(self.network, BUSY_SITE_CLIENTS, [site_url(0)])
        others = Load(self.network, OTHER_CLIENTS, [site_url(i) for i in range(1, len(SITES))])
        self.assertTrue(wait_until(lambda: busy_site.count() > AFTER and others.count() > AFTER,
                                   WAIT * 6))
        self.assertEqual(self.hung_slots(), SITE_MARK)
        served_busy, served_others = busy_site.stop(), others.stop()
        print("a hung site through the HTTP part: %d of %d requests held, %d refused with the "
              "site's 503; beside it, one busy site with %d clients %s, %d clients of other "
              "sites %s" % (SITE_MARK, HUNG_CLIENTS, len(busy), BUSY_SITE_CLIENTS,
                            dict(served_busy), OTHER_CLIENTS, dict(served_others)))
        self.assertEqual(set(served_busy), {"ok"})
        self.assertEqual(set(served_others), {"ok"})
        # The site's connections end (reset): the instances answer 502 and are free again.
        hung.close()
        self.assertTrue(wait_until(lambda: self.hung_slots() == 0, WAIT * 3))
        rate, non_2xx, errors = wrk(self.network, 120, 5, [site_url(i) for i in range(len(SITES))])
        print("then 120 clients over %d sites: %.0f requests/s, %d non-2xx, %d socket errors"
              % (len(SITES), rate, non_2xx, errors))
        self.assertEqual((non_2xx, errors), (0, 0))

    def hung_slots(self):
        return sum(busy_slots(proxy, HUNG_SITE) for proxy in self.instances.values())



if __name__ == "__main__":
    unittest.main()
