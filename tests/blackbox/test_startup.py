"""Start-up and stop. Usage errors, the listener's messages, the client filter and the port's low
bits; what a new user trips over: closed standard descriptors, a console reader that goes away,
exit statuses, a restart right after serving, a first argument that is no number, and a trace file
opened for appending. SIGTERM stops the proxy gracefully: the listener closes at once, requests in
progress and the connection held for a slot finish, connections without a whole request line are
closed. A second SIGTERM, a SIGINT or a SIGHUP ends the program at once by the signal, and resets
every connection that it cuts; a signal that the program was started with ignored stays so. Under a
service manager (NOTIFY_SOCKET) the proxy says when it is ready and when it is stopping."""

import errno
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (BANNER, BINARY, LOOPBACK, WAIT, FakeOrigin, Proxy, ServiceManager,
                     StallingOrigin, accepts, bound, carries_sanitizer, check_within, connect_from,
                     error_page, fetch, fetch_from, free_port, path_request, read_reply, read_until,
                     recv_all, start_proxy, usage, wait_until)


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
    """At once: timed in test_prompt_long, within a second, before any bind retry."""

    def test_a_port_without_the_right_to_bind_it_fails_at_once_with_status_1(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the proxy as a user without the right")
        port = unprivileged_port_start() - 1
        if port < 1 or binds_as_nobody(port):
            self.skipTest("every user may bind port %d here" % port)
        started = time.monotonic()
        run = subprocess.run([BINARY, str(port)], capture_output=True, stdin=subprocess.DEVNULL,
                             timeout=WAIT, user=NOBODY, group=NOBODY, extra_groups=[])
        check_within(self, time.monotonic() - started, 1.0)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, BANNER)
        self.assertEqual(run.stderr, b"server (tcp): unable to bind to port: Permission denied\n")


def start_without(descriptors, *args):
    """Starts the proxy with the given standard descriptors closed; returns the process once its
    port takes connections."""
    def close_them():
        for fd in descriptors:
            os.close(fd)
    process = subprocess.Popen([BINARY, *[str(a) for a in args]], preexec_fn=close_them,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    if not wait_until(lambda: process.poll() is not None or accepts(args[0])):
        process.kill()
        raise AssertionError("the proxy never listened")
    return process


def read(path):
    with open(path, "rb") as f:
        return f.read()


def stop(process):
    process.kill()
    process.wait()


def exec_with_one_free_descriptor(args, out, err):
    """In a forked child: every descriptor below the limit is taken but 0, which the proxy's
    start-up fills with /dev/null, so that its listening socket finds no room."""
    os.dup2(out, 1)
    os.dup2(err, 2)
    os.close(0)
    held = [int(name) for name in os.listdir("/proc/self/fd")]
    for fd in held:
        try:
            os.set_inheritable(fd, True)
        except OSError:
            pass
    limit = max(held) + 2
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    try:
        while True:
            os.set_inheritable(os.open("/dev/null", os.O_RDONLY), True)
    except OSError:
        pass
    os.close(0)
    os.execv(BINARY, [BINARY, *args])


def run_with_one_free_descriptor(*args):
    """Runs the proxy so; returns its exit status, standard output and standard error. A proxy
    that has not ended after WAIT is killed, so that a hang fails the case."""
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            exec_with_one_free_descriptor(args, out_w, err_w)
        finally:
            os._exit(127)
    os.close(out_w)
    os.close(err_w)
    deadline = threading.Timer(WAIT, os.kill, (pid, signal.SIGKILL))
    deadline.start()
    try:
        with os.fdopen(out_r, "rb") as out, os.fdopen(err_r, "rb") as err:
            output, errors = out.read(), err.read()
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), output, errors
    finally:
        deadline.cancel()


class ClosedDescriptorsTest(unittest.TestCase):
    def setUp(self):
        self.origin = FakeOrigin()
        self.addCleanup(self.origin.close)

    def test_no_console_text_reaches_a_client_and_requests_are_served(self):
        cases = [((1,), ()), ((0, 1), ("127.0.0.1", "255.255.255.255")),
                 ((0, 1, 2), ("127.0.0.1", "255.255.255.255"))]
        for closed, filter_args in cases:
            with self.subTest(closed=closed):
                port = free_port()
                process = start_without(closed, port, *filter_args)
                self.addCleanup(stop, process)
                request = path_request(self.origin.port)
                if filter_args:
                    self.assertEqual(fetch_from("127.0.0.2", port, request), b"")
                for _ in range(3):
                    self.assertEqual(fetch(port, request), self.origin.reply)
                self.assertIsNone(process.poll())

    def test_a_console_reader_that_has_gone_does_not_end_the_server(self):
        port = free_port()
        process = subprocess.Popen([BINARY, str(port), "127.0.0.1", "255.255.255.255"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(stop, process)
        process.stdout.readline()  # as `| head -1` does, then the reader is gone
        process.stdout.close()
        self.assertTrue(wait_until(lambda: accepts(port)))
        request = path_request(self.origin.port)
        for i in range(20):
            # A restricted client makes the listener write to the vanished reader.
            if i % 5 == 0:
                fetch_from("127.0.0.2", port, request)
            self.assertEqual(fetch(port, request), self.origin.reply)
        self.assertIsNone(process.poll())


class ExitStatusTest(unittest.TestCase):
    @unittest.skipIf(carries_sanitizer(), "a sanitizer runtime cannot start without descriptors")
    def test_a_listener_without_a_socket_ends_with_status_1(self):
        status, out, err = run_with_one_free_descriptor(str(free_port()))
        self.assertEqual(status, 1)
        self.assertEqual(out, BANNER)
        self.assertEqual(err, b"server (tcp): unable to open stream socket: Too many open files\n")

    def test_a_first_argument_without_digits_is_a_usage_error(self):
        for first in ["--help", "--version", "abc", "-x", "", "+"]:
            with self.subTest(first=first):
                run = subprocess.run([BINARY, first], stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=WAIT)
                self.assertEqual(run.returncode, 255)
                self.assertEqual(run.stdout, BANNER)
                self.assertEqual(run.stderr, usage(BINARY))


class RestartTest(unittest.TestCase):
    def test_a_restart_right_after_serving_binds_at_once(self):
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        proxy, port = start_proxy()
        for _ in range(5):
            fetch(port, path_request(origin.port))
        proxy.wait_done(5)
        proxy.stop()
        again = Proxy(port)
        self.addCleanup(again.stop)
        self.assertNotIn(b"unable to bind", again.stdout())
        self.assertEqual(fetch(port, path_request(origin.port)),
                         origin.reply)


class AppendedTraceTest(unittest.TestCase):
    def test_the_trace_lands_in_a_descriptor_0_opened_for_appending(self):
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        folder = tempfile.mkdtemp(prefix="quillan-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "trace.txt")
        with open(path, "wb") as f:
            f.write(b"earlier\n")
        port = free_port()
        with open(path, "ab") as trace:
            process = subprocess.Popen([BINARY, str(port)], stdin=trace, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
        self.addCleanup(stop, process)
        self.addCleanup(process.stdout.close)
        while not process.stdout.readline().startswith(b"[P] Proxy ready on port"):
            self.assertIsNone(process.poll())
        fetch(port, path_request(origin.port))
        expected = b"earlier\n[0] 127.0.0.1 => 127.0.0.1:%d\n[0] done: 200 OK\n" % origin.port
        self.assertTrue(wait_until(lambda: read(path) == expected), read(path))


REFUSED_WITHIN = 0.5  # seconds from SIGTERM to a refused connection
REPLY = b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 1000


class GatedOrigin(FakeOrigin):
    """An origin that holds every reply until release() is called."""

    def __init__(self):
        self.gate = threading.Event()
        super().__init__(respond=self._respond)

    def _respond(self, conn, request):
        self.gate.wait(WAIT * 3)
        conn.sendall(REPLY)

    def release(self):
        self.gate.set()


def refused_now(port):
    """Whether a connection to port is refused now. One that the stop finds in the listen queue
    is reset instead, and the next is asked."""
    try:
        socket.create_connection((LOOPBACK, port), timeout=WAIT).close()
        return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        return False


def fetch_in_background(port, request):
    """Starts a fetch on a thread; returns a function that waits for its reply (or error)."""
    outcome = {}

    def run():
        try:
            outcome["reply"] = fetch(port, request, timeout=WAIT * 3)
        except OSError as error:
            outcome["reply"] = error
    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def result():
        thread.join(WAIT * 3)
        return outcome.get("reply")
    return result


class StopTest(unittest.TestCase):
    """What comes at once in a stop comes within WAIT; timed in test_prompt_long, within the
    bounds the cases name."""

    def setUp(self):
        self.origin = GatedOrigin()
        self.addCleanup(self.origin.close)
        # Replies that are still held when a case ends must not keep the origin's threads.
        self.addCleanup(self.origin.release)

    def start(self, threads):
        proxy, port = start_proxy(str(threads))
        self.addCleanup(proxy.stop)
        return proxy, port

    def in_flight(self, port, count):
        """count requests whose replies the origin holds; the functions that wait for them."""
        results = [fetch_in_background(port, path_request(self.origin.port))
                   for _ in range(count)]
        self.origin.wait_requests(count)
        self.assertEqual(len(self.origin.requests), count)
        return results

    def test_requests_in_progress_and_the_held_one_finish_whole(self):
        proxy, port = self.start(3)
        replies = self.in_flight(port, 3)
        # The fourth is accepted and held while every slot is busy: one descriptor more.
        before = proxy.open_fds()
        replies.append(fetch_in_background(port, path_request(self.origin.port)))
        self.assertTrue(wait_until(lambda: proxy.open_fds() == before + 1))
        sent = time.monotonic()
        proxy.process.send_signal(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: refused_now(port), bound(self, REFUSED_WITHIN)))
        check_within(self, time.monotonic() - sent, REFUSED_WITHIN)
        proxy.wait_stdout(b"[P] stopping")
        self.assertTrue(proxy.alive())
        self.origin.release()
        self.assertEqual([r() for r in replies], [REPLY] * 4)
        self.assertEqual(proxy.wait_exit(), 0)
        self.assertTrue(proxy.stdout().endswith(
            b"[P] Proxy ready on port %d\n"
            b"[P] stopping: 4 connections to finish\n"
            b"[P] stopped\n" % port))
        self.assertEqual(proxy.outcomes(), [b"200 OK"] * 4)
        self.assertEqual(len(self.origin.requests), 4)

    def test_connections_without_a_whole_request_line_are_closed_at_once(self):
        proxy, port = self.start(4)
        replies = self.in_flight(port, 1)
        before = proxy.open_fds()
        silent = proxy.connect(port)
        partial = proxy.connect(port)
        partial.sendall(b"GET http://127.0.0.1:%d/ HT" % self.origin.port)
        # Both are accepted and wait in a worker for the rest of their lines.
        self.assertTrue(wait_until(lambda: proxy.open_fds() == before + 2))
        proxy.process.send_signal(signal.SIGTERM)
        proxy.wait_stdout(b"[P] stopping")
        for conn in (silent, partial):
            with self.subTest(sent=conn is partial), conn:
                started = time.monotonic()
                self.assertEqual(recv_all(conn, bound(self, 1.0)), b"")
                check_within(self, time.monotonic() - started, 1.0)
        self.assertEqual(sorted(proxy.wait_done(2)), [b"[1] done: 400 Bad request",
                                                      b"[2] done: 400 Bad request"])
        self.assertTrue(proxy.alive())
        self.origin.release()
        self.assertEqual(replies[0](), REPLY)
        self.assertEqual(proxy.wait_exit(), 0)
        self.assertTrue(proxy.stdout().endswith(
            b"[P] stopping: 1 connections to finish\n[P] stopped\n"))
        self.assertEqual(len(self.origin.requests), 1)

    def test_nothing_in_flight_stops_at_once(self):
        proxy, port = self.start(2)
        self.assertEqual(fetch(port, b"x\n"), error_page(400, b"Bad request", b"x\n"))
        proxy.wait_done(1)
        sent = time.monotonic()
        proxy.process.send_signal(signal.SIGTERM)
        proxy.wait_stdout(b"[P] stopped\n", bound(self, 1.0))
        check_within(self, time.monotonic() - sent, 1.0)
        self.assertEqual(proxy.wait_exit(), 0)
        # The worker writes its done line a moment before it frees its slot, and a stop in
        # that moment counts the connection as one to finish.
        self.assertRegex(proxy.stdout(),
                         rb"\[P\] stopping: [01] connections to finish\n\[P\] stopped\n\Z")

    def test_second_sigterm_and_sigint_end_it_by_the_signal_at_once(self):
        cases = [("second SIGTERM", True, signal.SIGTERM),
                 ("SIGINT in a stop", True, signal.SIGINT),
                 ("SIGINT", False, signal.SIGINT)]
        for name, stopping, sig in cases:
            with self.subTest(name):
                proxy, port = self.start(2)
                self.origin.requests.clear()
                replies = self.in_flight(port, 1)
                if stopping:
                    proxy.process.send_signal(signal.SIGTERM)
                    proxy.wait_stdout(b"[P] stopping")
                proxy.process.send_signal(sig)
                self.assertEqual(proxy.wait_exit(bound(self, 1.0)), -sig)
                # The reply in flight is cut: the client sees its connection end without it.
                self.assertNotEqual(replies[0](), REPLY)
                self.assertNotIn(b"[P] stopped", proxy.stdout())


# A reply without a length, of which the server has sent a part and then waits: a clean end of the
# stream would look to the client like the reply's end.
HALF_SENT = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nthe first part of the body"
HALF_RELAYED = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
                b"the first part of the body")


class StopAtOnceTest(unittest.TestCase):
    """A stop at once resets every connection that it cuts, and the program still ends by the
    signal."""

    def setUp(self):
        self.origin = StallingOrigin(HALF_SENT)
        self.addCleanup(self.origin.close)

    def half_relayed(self, proxy, port):
        """A client whose reply is half relayed, and one held for the only slot behind it."""
        relayed = proxy.connect(port)
        relayed.sendall(path_request(self.origin.port))
        self.assertEqual(read_until(relayed, lambda data: data == HALF_RELAYED), HALF_RELAYED)
        before = proxy.open_fds()
        held = proxy.connect(port)
        held.sendall(path_request(self.origin.port))
        self.assertTrue(wait_until(lambda: proxy.open_fds() == before + 1))
        return relayed, held

    def test_a_reply_in_flight_and_the_held_client_are_reset(self):
        cases = [("SIGINT", None, signal.SIGINT),
                 ("SIGHUP", None, signal.SIGHUP),
                 ("second SIGTERM", signal.SIGTERM, signal.SIGTERM),
                 ("SIGINT in a stop", signal.SIGTERM, signal.SIGINT),
                 ("SIGHUP in a stop", signal.SIGTERM, signal.SIGHUP)]
        for name, first, sig in cases:
            with self.subTest(name):
                proxy, port = start_proxy("1")
                self.addCleanup(proxy.stop)
                relayed, held = self.half_relayed(proxy, port)
                last_line = b"[P] Proxy ready on port %d\n" % port
                if first is not None:
                    proxy.process.send_signal(first)
                    last_line = b"[P] stopping: 2 connections to finish\n"
                    proxy.wait_stdout(last_line)
                proxy.process.send_signal(sig)
                self.assertEqual(proxy.wait_exit(), -sig)
                for conn in (relayed, held):
                    with conn:
                        self.assertEqual(read_reply(conn), (b"", True))
                self.assertTrue(proxy.stdout().endswith(last_line), proxy.stdout())
                self.assertEqual(len(self.origin.requests), 1)
                self.origin.requests.clear()

    def test_the_cut_meets_slots_being_handed_on(self):
        # Short requests come and go in the other slot as the signal comes, so that the cut
        # meets slots being freed and filled again (the sanitizer build watches that).
        proxy, port = start_proxy("2")
        self.addCleanup(proxy.stop)
        relayed = proxy.connect(port)
        relayed.sendall(path_request(self.origin.port))
        self.assertEqual(read_until(relayed, lambda data: data == HALF_RELAYED), HALF_RELAYED)
        replies = []

        def refused_until_the_end():
            while True:
                try:
                    replies.append(fetch(port, b"x\n"))
                except OSError:
                    return
        clients = threading.Thread(target=refused_until_the_end, daemon=True)
        clients.start()
        self.assertTrue(wait_until(lambda: len(replies) >= 20))
        proxy.process.send_signal(signal.SIGINT)
        self.assertEqual(proxy.wait_exit(), -signal.SIGINT)
        clients.join(WAIT)
        with relayed:
            self.assertEqual(read_reply(relayed), (b"", True))
        # A client that the stop turned away before its request was read gets nothing.
        page = error_page(400, b"Bad request", b"x\n")
        self.assertEqual(set(replies) - {b""}, {page})

    def test_signals_ignored_from_the_start_stay_ignored(self):
        # As a program started in the background by a script, or by nohup, gets them.
        ignoring = ["sh", "-c", 'trap "" HUP INT; exec "$0" "$@"', BINARY]
        port = free_port()
        proxy = Proxy(port, "1", command=ignoring)
        self.addCleanup(proxy.stop)
        proxy.process.send_signal(signal.SIGHUP)
        proxy.process.send_signal(signal.SIGINT)
        self.assertEqual(fetch(port, b"x\n"), error_page(400, b"Bad request", b"x\n"))
        # SIGTERM comes last, so a stop at once by either of the two would have come first.
        proxy.process.send_signal(signal.SIGTERM)
        self.assertEqual(proxy.wait_exit(), 0)
        self.assertTrue(proxy.stdout().endswith(b"[P] stopped\n"), proxy.stdout())


class UninterruptedWaitTest(unittest.TestCase):
    """SIGTERM while a worker waits in the middle of a request does not cut that wait short."""

    def setUp(self):
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.origin_port = self.listener.getsockname()[1]
        self.addCleanup(self.listener.close)

    def serve_one(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(WAIT)
            request = read_until(conn, lambda data: b"\r\n\r\n" in data)
            conn.sendall(REPLY)
        return request

    def test_a_header_read_goes_on(self):
        self.listener.listen(8)
        proxy, port = start_proxy("2")
        self.addCleanup(proxy.stop)
        with proxy.connect(port) as client:
            client.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.0\r\nAccept: */*\r\n"
                           % self.origin_port)
            proxy.wait_trace(b"=> 127.0.0.1:%d" % self.origin_port)
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(WAIT)
                head = read_until(conn, lambda data: b"Accept: */*\r\n" in data)
                self.assertEqual(head, b"GET / HTTP/1.0\r\nAccept: */*\r\n")
                proxy.process.send_signal(signal.SIGTERM)
                proxy.wait_stdout(b"[P] stopping: 1 connections to finish\n")
                client.sendall(b"User-Agent: test\r\n\r\n")
                rest = read_until(conn, lambda data: data.endswith(b"\r\n\r\n"))
                self.assertEqual(rest, b"User-Agent: test\r\nConnection: close\r\n\r\n")
                conn.sendall(REPLY)
            self.assertEqual(recv_all(client), REPLY)
        self.assertEqual(proxy.wait_exit(), 0)
        self.assertEqual(proxy.outcomes(), [b"200 OK"])

    def test_a_connect_goes_on(self):
        # A listen queue of one that is full: the system drops the proxy's connection attempts,
        # and its connect waits for the next attempt, about a second later.
        self.listener.listen(0)
        filler = socket.create_connection((LOOPBACK, self.origin_port), timeout=WAIT)
        self.addCleanup(filler.close)
        proxy, port = start_proxy("2")
        self.addCleanup(proxy.stop)
        reply = fetch_in_background(port, path_request(self.origin_port))
        self.assertTrue(wait_until(lambda: syn_sent_to(self.origin_port)))
        proxy.process.send_signal(signal.SIGTERM)
        proxy.wait_stdout(b"[P] stopping: 1 connections to finish\n")
        # The filler leaves the queue, and the proxy's next attempt gets through.
        self.listener.accept()[0].close()
        self.assertEqual(self.serve_one(), b"GET / HTTP/1.0\r\nConnection: close\r\n\r\n")
        self.assertEqual(reply(), REPLY)
        self.assertEqual(proxy.wait_exit(), 0)
        self.assertEqual(proxy.outcomes(), [b"200 OK"])


class ServiceManagerNoticeTest(unittest.TestCase):
    """With NOTIFY_SOCKET set, as systemd sets it for Type=notify, the proxy sends READY=1 once its
    port takes clients and STOPPING=1 once a stop has closed it; without it, nothing changes."""

    def setUp(self):
        self.origin = FakeOrigin()
        self.addCleanup(self.origin.close)

    def manager(self, abstract):
        manager = ServiceManager(abstract)
        self.addCleanup(manager.close)
        return manager

    def start(self, port, env, wait_ready=True):
        proxy = Proxy(port, wait_ready=wait_ready, env=env)
        self.addCleanup(proxy.stop)
        return proxy

    def test_ready_once_the_port_takes_clients_and_stopping_once_it_is_closed(self):
        for abstract in (False, True):
            with self.subTest(abstract=abstract):
                manager = self.manager(abstract)
                port = free_port()
                # The port is taken, as by a stopped instance's successor that came too early:
                # the proxy is not ready while it waits to bind.
                holder = socket.create_server((LOOPBACK, port))
                self.addCleanup(holder.close)
                proxy = self.start(port, {"NOTIFY_SOCKET": manager.name}, wait_ready=False)
                proxy.wait_stdout(b"[P] unable to bind")
                self.assertTrue(manager.nothing_waits())
                holder.close()
                self.assertEqual(manager.received(), (b"READY=1", proxy.process.pid))
                self.assertEqual(fetch(port, path_request(self.origin.port)), self.origin.reply)
                self.assertIn(b"[P] Proxy ready on port %d\n" % port,
                              proxy.wait_stdout(b"[P] Proxy ready"))
                proxy.process.send_signal(signal.SIGTERM)
                self.assertEqual(manager.received(), (b"STOPPING=1", proxy.process.pid))
                self.assertTrue(refused_now(port))
                self.assertEqual(proxy.wait_exit(), 0)
                self.assertTrue(manager.nothing_waits())
                self.assertEqual(proxy.stderr, b"")

    def test_without_the_variable_nothing_is_sent_and_nothing_changes(self):
        for env in ({}, {"NOTIFY_SOCKET": ""}):
            with self.subTest(env=env):
                manager = self.manager(False)
                port = free_port()
                proxy = self.start(port, env)
                self.assertEqual(fetch(port, path_request(self.origin.port)), self.origin.reply)
                proxy.process.send_signal(signal.SIGTERM)
                self.assertEqual(proxy.wait_exit(), 0)
                # A stop right after the reply may find the worker still freeing its slot.
                self.assertRegex(proxy.stdout(), re.escape(BANNER + (
                    b"[P] preparing 4 threads\n[P] Proxy ready on port %d\n" % port)) +
                    rb"\[P\] stopping: [01] connections to finish\n\[P\] stopped\n\Z")
                self.assertEqual(proxy.stderr, b"")
                self.assertTrue(manager.nothing_waits())

    def test_a_socket_that_is_not_there_is_reported_and_the_proxy_serves(self):
        for abstract, reason in ((False, b"No such file or directory"),
                                 (True, b"Connection refused")):
            with self.subTest(abstract=abstract):
                manager = self.manager(abstract)
                name = manager.name
                manager.close()
                port = free_port()
                proxy = self.start(port, {"NOTIFY_SOCKET": name})
                self.assertEqual(fetch(port, path_request(self.origin.port)), self.origin.reply)
                proxy.process.send_signal(signal.SIGTERM)
                self.assertEqual(proxy.wait_exit(), 0)
                self.assertEqual(proxy.stderr,
                                 b"service manager: unable to send READY=1: %s\n" % reason)


def syn_sent_to(port):
    """Whether a connection to port on 127.0.0.1 waits for its handshake (state SYN_SENT)."""
    remote = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if fields[2] == remote and fields[3] == "02":
                return True
    return False


if __name__ == "__main__":
    unittest.main()
