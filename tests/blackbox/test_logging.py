"""Logging mode: numbered log files, their content in order, CR LF storage and redaction; log files
under planted names, credentials in odd spellings, and running out of descriptors, which does not
end the server."""

import os
import shutil
import socket
import stat
import tempfile
import threading
import unittest

from harness import (BINARY, LOOPBACK, WAIT, FakeOrigin, Proxy, connect_from, error_page, fetch,
                     free_port, path_request, recv_all, start_proxy, stored, told_to_close)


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


class PlantedLogNamesTest(unittest.TestCase):
    def test_every_log_is_a_new_file_of_the_proxy_with_mode_0600(self):
        folder = tempfile.mkdtemp(prefix="quillan-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o1777)
        outside = os.path.join(folder, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"not the proxy's\n")
        os.symlink(outside, os.path.join(folder, "ql000001.log"))
        planted = os.path.join(folder, "ql000000.log")
        with open(planted, "wb") as f:
            f.write(b"old")
        os.chmod(planted, 0o644)
        if os.geteuid() == 0:  # as another user would have left it
            os.chown(planted, 65534, 65534)
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        for run in range(2):  # a restart replaces the earlier run's logs
            proxy, port = start_proxy(logging=True, cwd=folder)
            for _ in range(2):
                fetch(port, path_request(origin.port))
            proxy.wait_done(2)
            proxy.stop()
            with open(outside, "rb") as f:
                self.assertEqual(f.read(), b"not the proxy's\n")
            for number in range(2):
                with self.subTest(run=run, number=number):
                    path = os.path.join(folder, "ql%06d.log" % number)
                    info = os.lstat(path)
                    self.assertTrue(stat.S_ISREG(info.st_mode))
                    self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
                    self.assertEqual(info.st_uid, os.geteuid())
                    with open(path, "rb") as f:
                        self.assertTrue(f.read().startswith(b"GET /127.0.0.1:"))


NOT_FOUND_USER = error_page(404, b"Server not found", b"GET http://")


class CredentialSpellingsTest(unittest.TestCase):
    def setUp(self):
        self.origin = FakeOrigin()
        self.addCleanup(self.origin.close)
        self.proxy, self.port = start_proxy(logging=True)
        self.addCleanup(self.proxy.stop)

    def served_log(self, head):
        """The log of a request of the path form that the origin gets whole, told to close; no
        SECRET of it may stand there."""
        self.assertEqual(fetch(self.port, head), self.origin.reply)
        self.assertEqual(self.origin.wait_requests(1)[0], told_to_close(
            b"GET / HTTP/1.0\r\n" + head.split(b"\r\n", 1)[1]))
        self.proxy.wait_done(1)
        log = self.proxy.log(0)
        self.assertNotIn(b"SECRET", log)
        return log

    def test_folded_and_spaced_credential_lines_are_redacted(self):
        head = (b"GET /127.0.0.1:%d/ HTTP/1.0\r\n" % self.origin.port +
                b"Cookie: session=\r\n  SECRET1\r\n"
                b"Authorization: Basic\r\n\tSECRET2\r\n"
                b"Cookie : SECRET3\r\n"
                b"Authorization\t: SECRET4\r\n"
                b"  Cookie: SECRET5\r\n"
                b"X-Other: shown\r\n folded shown\r\n\r\n")
        log = self.served_log(head)
        self.assertIn(stored(b"GET / HTTP/1.0\r\n"
                             b"Cookie: [redacted]\r\n  [redacted]\r\n"
                             b"Authorization: [redacted]\r\n\t[redacted]\r\n"
                             b"Cookie : [redacted]\r\n"
                             b"Authorization\t: [redacted]\r\n"
                             b"  Cookie: [redacted]\r\n"
                             b"X-Other: shown\r\n folded shown\r\n"
                             b"Connection: close\r\n\r\n"), log)

    def test_a_credential_name_that_a_control_byte_ends_is_redacted(self):
        head = (b"GET /127.0.0.1:%d/ HTTP/1.0\r\n" % self.origin.port +
                b"Authorization\x0b: Basic SECRET1\r\nCookie x: SECRET2\r\nCookie\r\n"
                b"Cookie" + b" " * 1100 + b": SECRET3\r\n\r\n")
        log = self.served_log(head)
        self.assertIn(stored(b"GET / HTTP/1.0\r\nAuthorization\x0b: [redacted]\r\n"
                             b"Cookie: [redacted]\r\nCookie: [redacted]\r\nCookie: [redacted]\r\n"
                             b"Connection: close\r\n\r\n"), log)

    def test_user_information_of_any_scheme_is_redacted_in_every_copy_of_the_request(self):
        # In a query within the first read and past it, in the origin form's copy and in the
        # rest of a long line that the header loop logs, and in header values.
        port = self.origin.port
        cases = [
            (b"/h/?next=https://u:SECRET@x/&f=ftp://SECRET@y/ HTTP/1.0\r\n",
             b"/h/?next=https://[redacted]@x/&f=ftp://[redacted]@y/ HTTP/1.0\r\n"),
            (b"/h/?to=http://u:" + b"p" * 40 + b"SECRET@x/" + b"q" * 100 + b" HTTP/1.0\r\n",
             b"/h/?to=http://[redacted]@x/" + b"q" * 100 + b" HTTP/1.0\r\n"),
            (b"/h/" + b"a" * 100 + b"?to=ws://u:SECRET@x/ HTTP/1.0\r\n",
             b"/h/" + b"a" * 100 + b"?to=ws://[redacted]@x/ HTTP/1.0\r\n"),
        ]
        headers = b"Referer: https://u:SECRET@r/\r\nX: a, git+ssh://SECRET@g/\r\n\r\n"
        logged_headers = (b"Referer: https://[redacted]@r/\r\nX: a, git+ssh://[redacted]@g/\r\n"
                          b"Connection: close\r\n\r\n")
        for path, _ in cases:
            with self.subTest(path=path):
                request = b"GET /127.0.0.1:%d" % port + path + headers
                self.assertEqual(fetch(self.port, request), self.origin.reply)
        self.proxy.wait_done(len(cases))
        for number, (path, logged) in enumerate(cases):
            with self.subTest(log=path):
                self.assertEqual(self.origin.requests[number], b"GET " + path + headers[:-2] +
                                 b"Connection: close\r\n\r\n")
                log = self.proxy.log(number)
                self.assertNotIn(b"SECRET", log)
                connect = b"127.0.0.1 => 127.0.0.1:%d\n" % port
                self.assertIn(stored(connect + b"GET " + logged + logged_headers +
                                     self.origin.reply), log)

    def test_the_user_information_of_a_url_is_redacted_in_the_log(self):
        request = b"GET http://user:password@127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % self.origin.port
        self.assertEqual(fetch(self.port, request), NOT_FOUND_USER)
        self.proxy.wait_done(1)
        self.assertEqual(self.proxy.log(0), stored(
            b"GET http://[redacted]@127.0.0.1:%d/ HTTP/1.0\r\n" % self.origin.port))


    def test_user_information_past_the_first_piece_stays_out_of_the_log(self):
        # The first piece (79 bytes) ends inside the authority, so all of it that the piece holds
        # is left out of the log. When the piece holds the '@', the request is refused as user
        # information (404); when it ends before it, as a target cut short (400).
        cases = []
        for length in (62, 63, 69, 70, 79, 80, 200):
            rest = b"S" * length + b"@127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % self.origin.port
            for head in (b"GET http://", b"GET /"):
                request = head + b"user:" + rest
                status = b"HTTP/1.0 404 " if request.index(b"@") < 79 else b"HTTP/1.0 400 "
                cases.append((request, status, head + b"[redacted]"))
        cases.append((b"GET /me.invalid:SECRET@127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % self.origin.port,
                      b"HTTP/1.0 404 ",
                      b"GET /[redacted]@127.0.0.1:%d/ HTTP/1.0\r\r\n" % self.origin.port))
        for request, status, _ in cases:
            with self.subTest(request=request):
                self.assertTrue(fetch(self.port, request).startswith(status))
        self.proxy.wait_done(len(cases))
        for number, (request, _, logged) in enumerate(cases):
            with self.subTest(request=request):
                self.assertEqual(self.proxy.log(number), logged)
        self.assertEqual(self.origin.requests, [])

    def test_an_at_sign_in_the_authority_is_user_information_whatever_stands_before_it(self):
        # A host and port before the '@' are user information too: neither server is connected,
        # nothing of it is shown, and the log leaves it out.
        other = FakeOrigin()
        self.addCleanup(other.close)
        at = b"127.0.0.1:%d@127.0.0.1:%d" % (self.origin.port, other.port)
        cases = [
            (b"GET http://%s/ HTTP/1.0\r\n\r\n" % at, b"GET http://",
             b"GET http://[redacted]@127.0.0.1:%d/ HTTP/1.0\r\n" % other.port),
            (b"GET HTTP://a@127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % other.port, b"GET HTTP://",
             b"GET HTTP://[redacted]@127.0.0.1:%d/ HTTP/1.0\r\n" % other.port),
            (b"GET /%s/x HTTP/1.0\n\n" % at, b"GET /",
             b"GET /[redacted]@127.0.0.1:%d/x HTTP/1.0\n" % other.port),
        ]
        for request, detail, _ in cases:
            with self.subTest(request=request):
                self.assertEqual(fetch(self.port, request),
                                 error_page(404, b"Server not found", detail))
        done = self.proxy.wait_done(len(cases))
        for line in done:
            self.assertRegex(line, rb"^\[\d\] done: 404 Not found$")
        # No connect line: the request went nowhere.
        self.assertEqual(self.proxy.trace_lines(), done)
        for number, (request, _, logged) in enumerate(cases):
            with self.subTest(log=request):
                self.assertEqual(self.proxy.log(number), stored(logged))
        self.assertEqual((self.origin.requests, other.requests), ([], []))

    def test_user_information_is_left_out_behind_every_http_scheme_in_the_line(self):
        # A blank before the method, no method at all, a URL in another's query: the line is
        # refused as an unknown service, and its log leaves the password out.
        cases = [b" GET http://u:PASSWORD@127.0.0.1:%d/ HTTP/1.0\r\n" % self.origin.port,
                 b"http://u:PASSWORD@127.0.0.1:%d/ HTTP/1.0\r\n" % self.origin.port,
                 b"GET ftp://h/?to=Http://u:PASSWORD@x/ HTTP/1.0\r\n"]
        for request in cases:
            with self.subTest(request=request):
                self.assertEqual(fetch(self.port, request + b"\r\n"),
                                 error_page(503, b"Unknown service:", request))
        self.proxy.wait_done(len(cases))
        for number, request in enumerate(cases):
            with self.subTest(log=request):
                self.assertEqual(self.proxy.log(number),
                                 stored(request.replace(b"u:PASSWORD", b"[redacted]")))
        self.assertEqual(self.origin.requests, [])


class DescriptorShortageTest(unittest.TestCase):
    def test_running_out_of_descriptors_in_logging_mode_does_not_end_the_server(self):
        clients = 10
        release = threading.Event()

        def slow(conn, request):
            release.wait(WAIT * 2)
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nslow")
        origin = FakeOrigin(respond=slow)
        self.addCleanup(origin.close)
        port = free_port()
        proxy = Proxy(-port, 10, command=["prlimit", "--nofile=20:20", BINARY])
        self.addCleanup(proxy.stop)
        request = path_request(origin.port)
        socks = []
        for _ in range(clients):
            sock = socket.create_connection((LOOPBACK, port), timeout=WAIT * 3)
            sock.sendall(request)
            socks.append(sock)
        # Those that found descriptors wait for the origin; the rest wait in the listen queue.
        origin.wait_requests(4)
        release.set()
        replies = []
        for sock in socks:
            with sock:
                replies.append(recv_all(sock, timeout=WAIT * 3))
        self.assertTrue(proxy.alive(), proxy.stderr)
        for reply in replies:
            self.assertTrue(reply == b"HTTP/1.0 200 OK\r\n\r\nslow" or
                            reply == error_page(500, b"Unable to open socket"), reply)
        self.assertEqual(len(proxy.wait_done(clients)), clients)
        self.assertEqual(fetch(port, request), b"HTTP/1.0 200 OK\r\n\r\nslow")


if __name__ == "__main__":
    unittest.main()
