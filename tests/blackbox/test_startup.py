"""Start-up: usage errors, the listener's messages, the client filter and the port's low bits."""

import errno
import os
import socket
import subprocess
import time
import unittest

from harness import (BANNER, BINARY, WAIT, FakeOrigin, Proxy, connect_from, fetch, fetch_from,
                     free_port, path_request, recv_all, usage)


class UsageTest(unittest.TestCase):
    def test_five_arguments_are_a_usage_error(self):
        run = subprocess.run([BINARY, "1", "2", "3", "4", "5"], capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=WAIT)
        self.assertEqual(run.returncode, 255)
        self.assertEqual(run.stdout, BANNER)
        self.assertEqual(run.stderr, usage(BINARY))


class MessagesTest(unittest.TestCase):
    def start(self, *args):
        proxy = Proxy(*args)
        self.addCleanup(proxy.stop)
        return proxy

    def test_messages_in_order(self):
        cases = [
            ((None,), b"[P] preparing 4 threads\n[P] Proxy ready on port {p}\n"),
            ((None, "25"), b"[P] preparing 10 threads\n[P] Proxy ready on port {p}\n"),
            ((None, "127.0.0.9", "255.0.0.0"),
             b"[P] accepting connections from 127.0.0.0 mask: 255.0.0.0\n"
             b"[P] preparing 4 threads\n[P] Proxy ready on port {p}\n"),
            (("-", "0", "0.0.0.0", "0.0.0.0"),
             b"[P] entering logging mode\n[P] preparing 1 threads\n[P] Proxy ready on port {p}\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                port = free_port()
                first = -port if args[0] == "-" else port
                proxy = self.start(first, *args[1:])
                proxy.wait_stdout(b"ready")
                self.assertEqual(proxy.stdout(), BANNER + expected.replace(b"{p}", b"%d" % port))

    def test_port_0_binds_a_port_the_system_chooses_and_names_it(self):
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        proxy = self.start("0")
        ready = proxy.stdout_lines[-1]
        self.assertRegex(ready, rb"^\[P\] Proxy ready on port [1-9][0-9]*\n$")
        port = int(ready.split()[-1])
        reply = fetch(port, path_request(origin.port))
        self.assertEqual(reply, origin.reply)


class PortRangeTest(unittest.TestCase):
    def test_a_port_beyond_16_bits_is_a_usage_error(self):
        for port in ("65536", "80800", "-70000", "99999999999"):
            with self.subTest(port=port):
                run = subprocess.run([BINARY, port], capture_output=True,
                                     stdin=subprocess.DEVNULL, timeout=WAIT)
                self.assertEqual(run.returncode, 255)
                self.assertEqual(run.stdout, BANNER)
                self.assertEqual(run.stderr, usage(BINARY))


class FilterTest(unittest.TestCase):
    def setUp(self):
        self.origin = FakeOrigin()
        self.addCleanup(self.origin.close)

    def outcome(self, filter_args, source):
        """Starts a proxy with the filter, sends a request from the source address, and returns
        the reply and the proxy's stdout after the ready line."""
        port = free_port()
        proxy = Proxy(port, *filter_args)
        self.addCleanup(proxy.stop)
        ready = len(proxy.stdout())
        reply = fetch_from(source, port, path_request(self.origin.port))
        if not reply:
            proxy.wait_stdout(b"restricted client")
        return reply, proxy.stdout()[ready:]

    def test_filter_admits_matching_clients_and_turns_the_rest_away(self):
        served, refused = self.origin.reply, b""
        cases = [
            (("127.0.0.1", "255.255.255.255"), "127.0.0.1", served),
            (("127.0.0.1", "255.255.255.255"), "127.0.0.2", refused),
            (("127.1.2.3", "255.255.0.0"), "127.1.9.9", served),
            (("127.1.2.3", "255.255.0.0"), "127.2.0.1", refused),
            (("0.0.0.0", "0.0.0.0"), "127.0.0.3", served),
            (("127.0.0.1", "0.0.0.0"), "127.0.0.1", refused),
            (("127.0.0.4", "not-a-mask"), "127.0.0.4", served),
        ]
        for filter_args, source, expected in cases:
            with self.subTest(filter_args=filter_args, source=source):
                reply, stdout = self.outcome(filter_args, source)
                self.assertEqual(reply, expected, (filter_args, source))
                restricted = b"[P] request from restricted client: %s\n" % source.encode()
                self.assertEqual(stdout, restricted if expected == refused else b"")

    def test_a_client_turned_away_with_its_request_sent_gets_an_empty_reply(self):
        port = free_port()
        proxy = Proxy(port, "1", "127.0.0.1", "255.255.255.255")
        self.addCleanup(proxy.stop)
        # One slot: the first client holds it, the listener holds the second until it is free,
        # and the third waits in the queue with its request sent.
        first = connect_from("127.0.0.1", port)
        self.addCleanup(first.close)
        first.sendall(b"GET")
        second = connect_from("127.0.0.1", port)
        self.addCleanup(second.close)
        with connect_from("127.0.0.2", port) as third:
            third.sendall(b"GET /127.0.0.1:%d/ HTTP/1.0\r\nHost: x\r\n\r\n" % self.origin.port)
            first.sendall(b"\r\n")
            self.assertTrue(recv_all(first).startswith(b"HTTP/1.0 503 "))
            self.assertEqual(recv_all(third), b"")
        self.assertIn(b"[P] request from restricted client: 127.0.0.2\n",
                      proxy.wait_stdout(b"restricted client"))
        second.sendall(b"GET /127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % self.origin.port)
        self.assertEqual(recv_all(second), self.origin.reply)


NOBODY = 65534


def unprivileged_port_start():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1024


def binds_as_nobody(port):
    """Whether a process of uid 65534 may bind port (its permission is checked before whether
    the port is in use)."""
    child = os.fork()
    if child == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            with socket.socket() as probe:
                probe.bind(("0.0.0.0", port))
            code = 0
        except OSError as error:
            code = 2 if error.errno == errno.EACCES else 3
        finally:
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) != 2


class LowPortTest(unittest.TestCase):
    def test_a_port_without_the_right_to_bind_it_fails_at_once_with_status_1(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the proxy as a user without the right")
        port = unprivileged_port_start() - 1
        if port < 1 or binds_as_nobody(port):
            self.skipTest("every user may bind port %d here" % port)
        started = time.monotonic()
        run = subprocess.run([BINARY, str(port)], capture_output=True, stdin=subprocess.DEVNULL,
                             timeout=WAIT, user=NOBODY, group=NOBODY, extra_groups=[])
        self.assertLess(time.monotonic() - started, 1.0)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, BANNER)
        self.assertEqual(run.stderr, b"server (tcp): unable to bind to port: Permission denied\n")


if __name__ == "__main__":
    unittest.main()
