"""Requests that cannot be served: the page the client gets, the console, and the process lives."""

import unittest

from harness import (REASONS, FakeOrigin, error_page as page, fetch, path_request,
                     refusing_socket, start_proxy)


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
            (b"", 400, page(400, b"Bad request", b"")),
            (b"GE\n", 400, page(400, b"Bad request", b"GE\n")),
            (b"GET ftp://127.0.0.1/ HTTP/1.0\r\n\r\n", 503,
             page(503, b"Unknown service:", b"GET ftp://127.0.0.1/ HTTP/1.0\r\n")),
            (b"CONNECT 127.0.0.1:443 HTTP/1.0\r\n\r\n", 503,
             page(503, b"Unknown service:", b"CONNECT 127.0.0.1:443 HTTP/1.0\r\n")),
            (b"GET /a<b>&\"c\" HTTP/1.0\r\n\r\n", 404,
             page(404, b"Server not found", b"GET /a&lt;b&gt;&amp;&quot;c&quot;")),
            # User information is refused before any lookup, and the page shows none of it.
            (b"GET http://a@quillan-test.invalid/ HTTP/1.0\r\n\r\n", 404,
             page(404, b"Server not found", b"GET http://")),
            (b"GET http://127.0.0.1:21002@127.0.0.2:21003/ HTTP/1.0\r\n\r\n", 404,
             page(404, b"Server not found", b"GET http://")),
        ]
        for request, code, expected in cases:
            with self.subTest(request=request):
                self.check(request, code, expected)

    def test_a_name_looked_up_through_dns_that_does_not_exist(self):
        # The lookup runs on the worker's own stack, which must hold the resolver's needs.
        self.check(b"GET http://quillan-test.invalid/x HTTP/1.0\r\n\r\n", 404,
                   page(404, b"Server not found", b"GET http://quillan-test.invalid"))
        self.assertTrue(self.proxy.alive())

    def test_a_refused_connection_after_the_connect_line(self):
        closed = refusing_socket()
        self.addCleanup(closed.close)
        port = closed.getsockname()[1]
        self.check(b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % port, 503,
                   page(503, b"Unable to connect"),
                   connect_line=b"127.0.0.1 => 127.0.0.1:%d" % port)

    def test_requests_that_loop_back_to_the_proxy_are_refused(self):
        hosts = [b"127.0.0.1", b"0.0.0.0", b"127.0.0.5", b"localhost"]
        for host in hosts:
            with self.subTest(host=host):
                self.check(b"GET http://%s:%d/ HTTP/1.0\r\n\r\n" % (host, self.port), 403,
                           page(403, b"Request loops back to this proxy"))
        chain = b"GET /127.0.0.1:%d/127.0.0.1:%d/x HTTP/1.0\r\n\r\n" % (self.port, self.port)
        self.check(chain, 403, page(403, b"Request loops back to this proxy"))
        # Every slot is free again: a full burst is served at once.
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        for _ in range(4):
            self.assertEqual(fetch(self.port, path_request(origin.port, line_end=b"\n")),
                             origin.reply)


if __name__ == "__main__":
    unittest.main()
