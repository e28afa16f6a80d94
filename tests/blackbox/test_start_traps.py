"""What a new user trips over: closed standard descriptors, a console reader that goes away, exit
statuses, a restart right after serving, a first argument that is no number, targets without a
path, and a trace file opened for appending."""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from harness import (BANNER, BINARY, WAIT, FakeOrigin, Proxy, accepts, carries_sanitizer, fetch,
                     fetch_from, free_port, path_request, start_proxy, stored, told_to_close, usage,
                     wait_until)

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


class TargetWithoutPathTest(unittest.TestCase):
    def test_the_server_gets_the_root_path_and_the_version(self):
        origin = FakeOrigin()
        self.addCleanup(origin.close)
        proxy, port = start_proxy(logging=True)
        self.addCleanup(proxy.stop)
        h = b"127.0.0.1:%d" % origin.port
        cases = [
            (b"GET http://%s HTTP/1.0\r\n" % h, b"GET / HTTP/1.0\r\n"),
            (b"GET http://%s?q=1 HTTP/1.0\r\n" % h, b"GET /?q=1 HTTP/1.0\r\n"),
            (b"GET http://%s\r\n" % h, b"GET /\r\n"),
            (b"GET /%s HTTP/1.0\r\n" % h, b"GET / HTTP/1.0\r\n"),
            (b"GET http://%s/x HTTP/1.0\r\n" % h, b"GET /x HTTP/1.0\r\n"),
            (b"GET http://%sx/q HTTP/1.0\r\n" % h, b"GET /q HTTP/1.0\r\n"),
        ]
        for number, (line, at_origin) in enumerate(cases):
            with self.subTest(line=line):
                self.assertEqual(fetch(port, line + b"\r\n"), origin.reply)
                self.assertEqual(origin.wait_requests(number + 1)[number],
                                 told_to_close(at_origin + b"\r\n"))
                proxy.wait_done(number + 1)
                connect = b"127.0.0.1 => %s\n" % h
                self.assertEqual(proxy.log(number), stored(line + connect +
                                                           told_to_close(at_origin + b"\r\n") +
                                                           origin.reply))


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


if __name__ == "__main__":
    unittest.main()
