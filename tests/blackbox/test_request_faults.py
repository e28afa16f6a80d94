"""Faults on the request path: two proxies that hand one request back and forth, a header line
whose line feed arrives alone, log files under planted names, credentials in odd spellings, and
running out of descriptors in logging mode."""

import os
import shutil
import socket
import stat
import tempfile
import threading
import time
import unittest

from harness import (BINARY, LOOPBACK, WAIT, FakeOrigin, Proxy, error_page, fetch, free_port,
                     path_request, read_until, recv_all, reset_on_close, run_clients, start_proxy,
                     stored, told_to_close, wait_until)

LOOP_PAGE = error_page(403, b"Request loops back to this proxy")
NOT_FOUND_USER = error_page(404, b"Server not found", b"GET http://")

CUT_PAGE = error_page(400, b"Bad request")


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


class LoneLineFeedTest(unittest.TestCase):
    def test_a_last_header_line_of_any_length_ends_the_block_at_once(self):
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        proxy, port = start_proxy()
        self.addCleanup(proxy.stop)
        for length in (79, 80, 81, 159, 238):
            with self.subTest(length=length):
                pad = b"X-Pad: " + b"p" * (length - 9) + b"\r\n"
                request = (b"GET http://127.0.0.1:%d/ HTTP/1.0\r\nHost: x\r\n%s\r\n"
                           % (origin.port, pad))
                started = time.monotonic()
                # The client keeps its side open, as curl does, until the reply has come.
                with socket.create_connection((LOOPBACK, port), timeout=WAIT) as sock:
                    sock.sendall(request)
                    self.assertEqual(recv_all(sock), origin.reply)
                self.assertLess(time.monotonic() - started, 2.0)
                self.assertEqual(origin.requests[-1],
                                 told_to_close(b"GET / HTTP/1.0\r\nHost: x\r\n" + pad + b"\r\n"))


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


class CredentialSpellingsTest(unittest.TestCase):
    def setUp(self):
        self.origin = FakeOrigin()
        self.addCleanup(self.origin.close)
        self.proxy, self.port = start_proxy(logging=True)
        self.addCleanup(self.proxy.stop)

    def test_folded_and_spaced_credential_lines_are_redacted(self):
        head = (b"GET /127.0.0.1:%d/ HTTP/1.0\r\n" % self.origin.port +
                b"Cookie: session=\r\n  SECRET1\r\n"
                b"Authorization: Basic\r\n\tSECRET2\r\n"
                b"Cookie : SECRET3\r\n"
                b"Authorization\t: SECRET4\r\n"
                b"  Cookie: SECRET5\r\n"
                b"X-Other: shown\r\n folded shown\r\n\r\n")
        self.assertEqual(fetch(self.port, head), self.origin.reply)
        self.assertEqual(self.origin.wait_requests(1)[0], told_to_close(
            b"GET / HTTP/1.0\r\n" + head.split(b"\r\n", 1)[1]))
        self.proxy.wait_done(1)
        log = self.proxy.log(0)
        self.assertNotIn(b"SECRET", log)
        self.assertIn(stored(b"GET / HTTP/1.0\r\n"
                             b"Cookie: [redacted]\r\n  [redacted]\r\n"
                             b"Authorization: [redacted]\r\n\t[redacted]\r\n"
                             b"Cookie : [redacted]\r\n"
                             b"Authorization\t: [redacted]\r\n"
                             b"  Cookie: [redacted]\r\n"
                             b"X-Other: shown\r\n folded shown\r\n"
                             b"Connection: close\r\n\r\n"), log)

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
