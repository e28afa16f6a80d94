"""Requests that cannot be served: the page the client gets, the console, and the process lives.
Refusals on the request path too: two proxies that hand one request back and forth, a long first
segment to another port here, a target cut by the line buffer, and a header block that ends
before its blank line."""

import socket
import threading
import unittest

from harness import (LOOPBACK, REASONS, WAIT, FakeOrigin, error_page, fetch, path_request,
                     read_until, recv_all, refusing_socket, reset_on_close, run_clients,
                     start_proxy, wait_until)

LOOP_PAGE = error_page(403, b"Request loops back to this proxy")
CUT_PAGE = error_page(400, b"Bad request")


class ErrorPageTest(unittest.TestCase):
    def setUp(self):
        self.proxy, self.port = start_proxy()
        self.addCleanup(self.proxy.stop)

    def check(self, request, code, expected_page, connect_line=None):
        """One request at a time. The worker writes its done line before it frees its slot, so
        the next request may find any slot free; the slot is not what is checked here."""
        before = len(self.proxy.done_lines())
        self.assertEqual(fetch(self.port, request, end_input=not request), expected_page, request)
        done = self.proxy.wait_done(before + 1)[before]
        self.assertRegex(done, rb"^\[\d\] done: %d %s$" % (code, REASONS[code]))
        if connect_line:
            self.assertIn(done[:4] + connect_line + b"\n" + done + b"\n", self.proxy.trace())

    def test_refusals_by_the_parser(self):
        cases = [
            (b"", 400, error_page(400, b"Bad request", b"")),
            (b"GE\n", 400, error_page(400, b"Bad request", b"GE\n")),
            (b"GET ftp://127.0.0.1/ HTTP/1.0\r\n\r\n", 503,
             error_page(503, b"Unknown service:", b"GET ftp://127.0.0.1/ HTTP/1.0\r\n")),
            (b"CONNECT 127.0.0.1:443 HTTP/1.0\r\n\r\n", 503,
             error_page(503, b"Unknown service:", b"CONNECT 127.0.0.1:443 HTTP/1.0\r\n")),
            (b"GET /a<b>&\"c\" HTTP/1.0\r\n\r\n", 404,
             error_page(404, b"Server not found", b"GET /a&lt;b&gt;&amp;&quot;c&quot;")),
            # User information is refused before any lookup, and the page shows none of it.
            (b"GET http://a@quillan-test.invalid/ HTTP/1.0\r\n\r\n", 404,
             error_page(404, b"Server not found", b"GET http://")),
            (b"GET http://127.0.0.1:21002@127.0.0.2:21003/ HTTP/1.0\r\n\r\n", 404,
             error_page(404, b"Server not found", b"GET http://")),
        ]
        for request, code, expected in cases:
            with self.subTest(request=request):
                self.check(request, code, expected)

    def test_a_name_looked_up_through_dns_that_does_not_exist(self):
        # The lookup runs on the worker's own stack, which must hold the resolver's needs.
        self.check(b"GET http://quillan-test.invalid/x HTTP/1.0\r\n\r\n", 404,
                   error_page(404, b"Server not found", b"GET http://quillan-test.invalid"))
        self.assertTrue(self.proxy.alive())

    def test_a_refused_connection_after_the_connect_line(self):
        closed = refusing_socket()
        self.addCleanup(closed.close)
        port = closed.getsockname()[1]
        self.check(b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % port, 503,
                   error_page(503, b"Unable to connect"),
                   connect_line=b"127.0.0.1 => 127.0.0.1:%d" % port)

    def test_a_blank_after_the_colon_names_no_port(self):
        # The port text ends with the authority: the port is 0, whatever follows the blank.
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        self.check(b"GET http://127.0.0.1: %d/ HTTP/1.0\r\n\r\n" % origin.port, 503,
                   error_page(503, b"Unable to connect"), connect_line=b"127.0.0.1 => 127.0.0.1:0")
        self.assertEqual(origin.requests, [])

    def test_requests_that_loop_back_to_the_proxy_are_refused(self):
        hosts = [b"127.0.0.1", b"0.0.0.0", b"127.0.0.5", b"localhost"]
        for host in hosts:
            with self.subTest(host=host):
                self.check(b"GET http://%s:%d/ HTTP/1.0\r\n\r\n" % (host, self.port), 403,
                           error_page(403, b"Request loops back to this proxy"))
        chain = b"GET /127.0.0.1:%d/127.0.0.1:%d/x HTTP/1.0\r\n\r\n" % (self.port, self.port)
        self.check(chain, 403, error_page(403, b"Request loops back to this proxy"))
        # Every slot is free again: a full burst is served at once.
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        for _ in range(4):
            self.assertEqual(fetch(self.port, path_request(origin.port, line_end=b"\n")),
                             origin.reply)


class UnfinishedHeaderBlockTest(unittest.TestCase):
    """A header block that ends before its blank line: the origin sees the connection end right
    after the lines that came whole, never a merged or partial one as a request, and the client
    gets the 400 page at once."""

    def setUp(self):
        self.heard = []
        self.host_line_heard = threading.Event()

        def keep_all(conn, _):
            first = read_until(conn, lambda data: data.endswith(b"Host: x\r\n"))
            self.host_line_heard.set()
            self.heard.append(first + recv_all(conn))
        self.origin = FakeOrigin(read_head=False, respond=keep_all)
        self.addCleanup(self.origin.close)
        self.proxy, self.port = start_proxy()
        self.addCleanup(self.proxy.stop)
        self.request = b"GET http://127.0.0.1:%d/ HTTP/1.0\r\nHost: x\r\n" % self.origin.port

    def check_let_go(self, count, at_origin):
        self.proxy.wait_done(count)
        self.assertEqual(self.proxy.outcomes()[-1], b"400 Bad request")
        self.assertTrue(wait_until(lambda: len(self.heard) >= count))
        self.assertEqual(self.heard[-1], at_origin)

    def test_the_client_ends_its_stream_or_sends_a_nul(self):
        cases = [(b"", b"GET / HTTP/1.0\r\nHost: x\r\n"),
                 (b"X: a\0\r\nCookie: c\r\n\r\n", b"GET / HTTP/1.0\r\nHost: x\r\n"),
                 (b"\0\r\n\r\n", b"GET / HTTP/1.0\r\nHost: x\r\n")]
        for count, (rest, at_origin) in enumerate(cases, 1):
            with self.subTest(rest=rest):
                with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as client:
                    client.sendall(self.request + rest)
                    if not rest:
                        client.shutdown(socket.SHUT_WR)
                    self.assertEqual(recv_all(client), CUT_PAGE)
                self.check_let_go(count, at_origin)

    def test_the_client_resets(self):
        client = socket.create_connection((LOOPBACK, self.port), timeout=WAIT)
        client.sendall(self.request)
        self.assertTrue(self.host_line_heard.wait(WAIT))
        reset_on_close(client)
        client.close()
        self.check_let_go(1, b"GET / HTTP/1.0\r\nHost: x\r\n")


def names_this_machine(name):
    """Whether the name resolves to an address of this machine, one that a socket binds to."""
    try:
        address = socket.gethostbyname(name)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind((address, 0))
        return True
    except OSError:
        return False


def spellings_of_this_machine(port):
    """Host and port texts that a proxy here reads as this machine and the port: every leading
    slash skipped, the port read as a signed number that keeps its low 16 bits."""
    hosts = [b"127.0.0.1", b"127.9.9.9", b"127.1", b"0x7f.0.0.1", b"0.0.0.0", b"localhost"]
    if names_this_machine(socket.gethostname()):
        hosts.append(socket.gethostname().encode())
    ports = [b"%d" % port, b"+%d" % port, b"-%d" % (65536 - port), b"000%d" % port,
             b"%d" % (port + 65536)]
    return [b"/" * slashes + host + b":" + text
            for host in hosts for text in ports for slashes in (1, 2, 3)]


class TwoProxiesTest(unittest.TestCase):
    def setUp(self):
        self.origin = FakeOrigin()
        self.addCleanup(self.origin.close)
        self.a, self.port_a = start_proxy(10)
        self.addCleanup(self.a.stop)
        self.b, self.port_b = start_proxy(10)
        self.addCleanup(self.b.stop)

    def assert_refused_by_a_alone(self, requests):
        for request in requests:
            with self.subTest(request=request):
                self.assertEqual(fetch(self.port_a, request), LOOP_PAGE)
        self.a.wait_done(len(requests))
        self.assertEqual(self.a.outcomes(), [b"403 Forbidden"] * len(requests))
        self.assertEqual(self.b.trace(), b"")

    def test_a_request_that_names_both_in_turn_is_refused_at_once(self):
        hops = b"".join(b"/127.0.0.1:%d/127.0.0.1:%d" % (self.port_a, self.port_b)
                        for _ in range(15))
        doubled = b"".join(b"//127.0.0.1:%d//127.0.0.1:%d" % (self.port_a, self.port_b)
                           for _ in range(15))
        self.assert_refused_by_a_alone([
            b"GET http://127.0.0.1:%d%s/x HTTP/1.0\r\n\r\n" % (self.port_b, hops),
            b"GET http://127.0.0.1:%d%s/x HTTP/1.0\r\n\r\n" % (self.port_b, doubled)])
        # An ordinary path, and a first segment without a port, still reach the origin.
        for path in (b"/a/b", b"/127.0.0.1/x", b"/localhost:/y"):
            with self.subTest(path=path):
                for port in (self.port_a, self.port_b):
                    self.assertEqual(fetch(port, b"GET http://127.0.0.1:%d%s HTTP/1.0\r\n\r\n"
                                           % (self.origin.port, path)), self.origin.reply)

    def test_every_spelling_of_this_machine_in_the_next_hop_is_refused(self):
        spellings = spellings_of_this_machine(self.port_a)
        requests = [b"GET %s:%d%s/x HTTP/1.0\r\n\r\n" % (form, self.port_b, hop)
                    for form in (b"http://127.0.0.1", b"/127.0.0.1") for hop in spellings]
        self.assert_refused_by_a_alone(requests)

    def test_hops_padded_past_the_line_buffer_are_refused(self):
        # Each hop's own target fits its first 79 bytes, and the one behind it does not.
        def hop(port):
            return b"/" * 50 + b"127.0.0.1:%d" % port
        hops = b"".join(hop(self.port_a) + hop(self.port_b) for _ in range(10))
        self.assert_refused_by_a_alone(
            [b"GET http://127.0.0.1:%d%s/x HTTP/1.0\r\n\r\n" % (self.port_b, hops)])
        # Both still have every slot free: a burst of ten is served by each.
        request = b"GET /127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % self.origin.port
        for port in (self.port_a, self.port_b):
            self.assertEqual(run_clients(10, lambda i, p=port: fetch(p, request)),
                             [self.origin.reply] * 10)


class LongFirstSegmentTest(unittest.TestCase):
    """A local server on another port, with a first path segment that runs past the line
    buffer: the loop check reads on into the rest of the line that has arrived, within the first
    1,023 bytes of the line, and refuses only when the segment does not end there."""

    def setUp(self):
        self.origin = FakeOrigin()
        self.addCleanup(self.origin.close)
        self.proxy, self.port = start_proxy()
        self.addCleanup(self.proxy.stop)
        self.head = b"GET http://127.0.0.1:%d/" % self.origin.port

    def test_a_line_that_came_in_one_piece_is_served(self):
        path = b"/" + b"p" * 80 + b"/x"
        request = self.head + path[1:] + b" HTTP/1.0\r\nHost: x\r\n\r\n"
        self.assertEqual(fetch(self.port, request), self.origin.reply)
        self.assertEqual(self.origin.wait_requests(1)[0],
                         b"GET %s HTTP/1.0\r\nHost: x\r\nConnection: close\r\n\r\n" % path)
        self.assertEqual(self.proxy.wait_done(1)[0], b"[0] done: 200 OK")

    def test_a_segment_that_ends_past_what_has_arrived_or_past_the_limit_is_refused(self):
        with socket.create_connection((LOOPBACK, self.port), timeout=WAIT) as client:
            client.sendall(self.head + b"p" * 80)
            self.assertEqual(recv_all(client), LOOP_PAGE)
        self.assertEqual(fetch(self.port, self.head + b"p" * 1000 + b" HTTP/1.0\r\n\r\n"),
                         LOOP_PAGE)
        self.proxy.wait_done(2)
        self.assertEqual(self.proxy.outcomes(), [b"403 Forbidden"] * 2)
        self.assertEqual(self.origin.requests, [])


class CutTargetTest(unittest.TestCase):
    def test_a_host_or_port_past_the_line_buffer_is_refused_before_any_connection(self):
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        proxy, port = start_proxy()
        self.addCleanup(proxy.stop)
        # Cut at the 79th byte, the port would read as the origin's, the host as 127.0.0.1.
        head = b"GET http://127.0.0.1:"
        cut_port = head + b"0" * (74 - len(head)) + b"%d" % origin.port
        cut_host = b"GET /127.0." + b"0" * 67 + b"1"
        for first, rest in ((cut_port, b"9/ HTTP/1.0\r\n\r\n"),
                            (cut_host, b"2:%d/ HTTP/1.0\r\n\r\n" % origin.port)):
            with self.subTest(first=first):
                self.assertEqual(len(first), 79)
                self.assertEqual(fetch(port, first + rest), error_page(400, b"Bad request", first))
        proxy.wait_done(2)
        self.assertEqual(proxy.outcomes(), [b"400 Bad request"] * 2)
        self.assertEqual(proxy.trace_lines(), proxy.done_lines())
        self.assertEqual(origin.requests, [])


if __name__ == "__main__":
    unittest.main()
