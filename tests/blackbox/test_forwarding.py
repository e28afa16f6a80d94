"""A request through the proxy: what the origin gets, what the client gets, the trace lines."""

import unittest

from harness import FakeOrigin, fetch, start_proxy


class ForwardingTest(unittest.TestCase):
    def setUp(self):
        self.origin = FakeOrigin(reply=b"HTTP/1.0 200 OK\r\nX: y\r\n\r\nbody bytes")
        self.proxy, self.port = start_proxy()

    def tearDown(self):
        self.proxy.stop()
        self.origin.close()

    def test_absolute_url_reaches_origin_in_origin_form(self):
        reply = fetch(self.port, b"GET http://127.0.0.1:%d/a/b?q=1 HTTP/1.0\r\nHost: x\r\n\r\n"
                      % self.origin.port)
        self.assertEqual(reply, b"HTTP/1.0 200 OK\r\nX: y\r\n\r\nbody bytes")
        self.assertEqual(self.origin.wait_requests(1)[0], b"GET /a/b?q=1 HTTP/1.0\r\nHost: x\r\n\r\n")
        self.assertEqual(self.proxy.wait_done(1)[0], b"[0] done: 200 OK")
        self.assertIn(b"[0] 127.0.0.1 => 127.0.0.1:%d\n" % self.origin.port, self.proxy.trace())

    def test_first_path_segment_names_the_host(self):
        reply = fetch(self.port, b"GET /127.0.0.1:%d/x HTTP/1.0\n\n" % self.origin.port)
        self.assertTrue(reply.endswith(b"body bytes"))
        self.assertEqual(self.origin.wait_requests(1)[0], b"GET /x HTTP/1.0\n\n")

    def test_a_request_body_is_not_forwarded_and_the_reply_arrives_whole(self):
        body = b"field=value&" * 400
        request = (b"POST http://127.0.0.1:%d/form HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
                   % (self.origin.port, len(body))) + body
        for _ in range(5):
            self.assertEqual(fetch(self.port, request), self.origin.reply)
        self.assertEqual(self.origin.wait_requests(5)[0],
                         b"POST /form HTTP/1.0\r\nContent-Length: 4800\r\n\r\n")

    def test_slot_and_port_in_the_trace(self):
        fetch(self.port, b"GET /127.0.0.1:%d/ HTTP/1.0\n\n" % self.origin.port)
        self.proxy.wait_done(1)
        self.assertEqual(self.proxy.trace(), b"[0] 127.0.0.1 => 127.0.0.1:%d\n[0] done: 200 OK\n"
                         % self.origin.port)


if __name__ == "__main__":
    unittest.main()
