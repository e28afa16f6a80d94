"""Logging mode: numbered log files, their content in order, CR LF storage and redaction."""

import os
import stat
import unittest

from harness import FakeOrigin, connect_from, fetch, path_request, start_proxy, stored


class LoggingTest(unittest.TestCase):
    def setUp(self):
        self.origin = FakeOrigin(reply=b"HTTP/1.0 200 OK\r\n\r\nline\nnext\r\n")
        self.proxy, self.port = start_proxy(logging=True)
        self.addCleanup(self.proxy.stop)
        self.addCleanup(self.origin.close)
        self.target = b"127.0.0.1:%d" % self.origin.port

    def test_each_connection_gets_the_next_file_with_its_items_in_order(self):
        requests = [b"GET http://%s/a HTTP/1.0\r\nAccept: */*\r\n\r\n" % self.target,
                    b"GET /%s/b HTTP/1.0\n\n" % self.target]
        for count, request in enumerate(requests, 1):
            self.assertEqual(fetch(self.port, request), self.origin.reply)
            self.proxy.wait_done(count)
        connect = b"127.0.0.1 => %s\n" % self.target
        self.assertEqual(self.proxy.log(0), stored(
            requests[0].split(b"\r\n")[0] + b"\r\n" + connect + b"GET /a HTTP/1.0\r\n"
            b"Accept: */*\r\nConnection: close\r\n\r\n" + self.origin.reply))
        self.assertEqual(self.proxy.log(1), stored(
            b"GET /%s/b HTTP/1.0\n" % self.target + connect +
            b"GET /b HTTP/1.0\nConnection: close\n\n" +
            self.origin.reply))
        mode = os.stat(os.path.join(self.proxy.dir, "ql000000.log")).st_mode
        self.assertEqual(stat.S_IMODE(mode) & 0o077, 0)

    def test_credentials_reach_the_server_but_not_the_log(self):
        request = (b"GET /%s/ HTTP/1.0\r\nCookie: session=s3cret\r\n"
                   b"Authorization: Basic dXNlcjpwYXNz\r\n\r\n" % self.target)
        fetch(self.port, request)
        self.proxy.wait_done(1)
        self.assertEqual(self.origin.wait_requests(1)[0],
                         b"GET / HTTP/1.0\r\nCookie: session=s3cret\r\n"
                         b"Authorization: Basic dXNlcjpwYXNz\r\nConnection: close\r\n\r\n")
        log = self.proxy.log(0)
        self.assertNotIn(b"s3cret", log)
        self.assertNotIn(b"dXNlcjpwYXNz", log)
        self.assertIn(b"\r\r\nCookie: [redacted]\r\r\nAuthorization: [redacted]\r\r\n"
                      b"Connection: close\r\r\n\r\r\n", log)

    def test_a_refused_request_leaves_only_its_line(self):
        fetch(self.port, b"GET gopher://x/ HTTP/1.0\r\n\r\n")
        self.proxy.wait_done(1)
        self.assertEqual(self.proxy.log(0), b"GET gopher://x/ HTTP/1.0\r\r\n")

    def test_a_log_that_cannot_be_created_leaves_the_connection_served(self):
        # A directory in the way of the first name makes its creation fail; the number is used.
        os.mkdir(os.path.join(self.proxy.dir, "ql000000.log"))
        for _ in range(2):
            self.assertEqual(fetch(self.port, b"GET /%s/ HTTP/1.0\n\n" % self.target),
                             self.origin.reply)
        # The slots may differ: a client may come back before its last worker has freed its slot.
        self.proxy.wait_done(2)
        self.assertEqual(self.proxy.outcomes(), [b"200 OK"] * 2)
        self.assertTrue(self.proxy.log(1).startswith(b"GET /%s/ HTTP/1.0\r\n" % self.target))


class FilteredLoggingTest(unittest.TestCase):
    def test_a_client_outside_the_filter_gets_no_file_and_no_number(self):
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        proxy, port = start_proxy("127.0.0.1", "255.255.255.255", logging=True)
        self.addCleanup(proxy.stop)
        connect_from("127.0.0.2", port).close()
        proxy.wait_stdout(b"restricted client: 127.0.0.2")
        fetch(port, path_request(origin.port, line_end=b"\n"))
        proxy.wait_done(1)
        self.assertEqual(sorted(n for n in os.listdir(proxy.dir) if n.startswith("ql")),
                         ["ql000000.log"])


if __name__ == "__main__":
    unittest.main()
