"""Runs the real quillan binary and talks to it over sockets on 127.0.0.1.

The proxy gets descriptor 0 open on a writable file, where its trace lines land, and its standard
output is read until the ready line. FakeOrigin plays the server with a scripted behaviour;
BodyOrigin is an HTTP/1.1 server that takes request bodies.
"""

import fcntl
import hashlib
import http.server
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time

BINARY = os.path.abspath(os.environ.get(
    "QUILLAN_BINARY", os.path.join(os.path.dirname(__file__), "../../build-test/quillan")))
LOOPBACK = "127.0.0.1"
WAIT = 10.0  # seconds to wait for an event that should come at once
# The two trace lines of a connection, as the proxy writes them whole.
CONNECT_LINE = re.compile(rb"\[\d\] \d+\.\d+\.\d+\.\d+ => \d+\.\d+\.\d+\.\d+:\d+")
DONE_LINE = re.compile(rb"\[\d\] done: \d+ [A-Za-z ]*")

# What the program writes to standard output first, and to standard error after a usage error.
BANNER = b"\nQuillan 1.2\nA very small, multi-threaded HTTP/1.0 proxy server.\n\n"
_USAGE = (
    "Quillan: a very simple, multi-threaded HTTP proxy server.\n"
    "Usage:\n"
    "  {0} port\n"
    "  {0} port threads\n"
    "  {0} port address mask  (for firewalling clients)\n"
    "  {0} port threads address mask  (for firewalling clients)\n"
    "  <threads> are the maximum number of threads to multitask (10 max)\n"
    "  <address> and <mask> are used for firewalling local hosts.  These\n"
    "     are in standard IP dot notation: X.X.X.X\n"
    "     Only hosts matching the address and mask are permitted to connect.\n")


def carries_sanitizer():
    """True for a build with a sanitizer runtime: that runtime opens files of its own before main
    and waits for ever where no descriptor above 2 is free."""
    with open(BINARY, "rb") as binary:
        return b"__sanitizer" in binary.read()


def usage(program):
    """The usage text, naming the program as it was started."""
    return _USAGE.format(program).encode()


# The status codes that the proxy sends, with their reason texts.
REASONS = {200: b"OK", 400: b"Bad request", 403: b"Forbidden", 404: b"Not found",
           500: b"Internal server error", 502: b"Bad gateway", 503: b"Service unavailable",
           504: b"Gateway timeout"}


def error_page(code, message, detail=None):
    """The whole response by which the proxy refuses a request; the detail as the page shows it,
    with its markup characters already written as references."""
    body = b"<H1>Proxy error %d</H1>%s" % (code, message)
    if detail is not None:
        body += b": " + detail
    return (b"HTTP/1.0 %d %s\r\nContent-Type: text/html\r\n\r\n"
            b"<html><head><title>Proxy Error</title></head><body>\n%s\n</body></html>\n"
            % (code, REASONS[code], body))


def path_request(port, path=b"/", line_end=b"\r\n"):
    """A GET without header lines whose first path segment names 127.0.0.1:port."""
    return b"GET /127.0.0.1:%d%s HTTP/1.0%s%s" % (port, path, line_end, line_end)


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = f.read().split()
            return int(low), int(high)
    except OSError:
        return 32768, 60999


def free_port():
    """A port that is free on every interface now and that the system does not hand out as a
    client's own port, so that no test's connections can take it before the proxy binds it."""
    low, high = _ephemeral_range()
    candidates = [p for p in range(10000, 65536) if not low <= p <= high]
    while True:
        port = random.choice(candidates)
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port


def wait_until(predicate, timeout=WAIT, step=0.01):
    """Polls predicate until it is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def timed(test):
    """Whether the case checks how long things take: only where its suite runs alone, in
    test_prompt_long, whose classes set TIMED. Beside other work a bound on seconds proves
    nothing, so the everyday run checks what happened, not how soon."""
    return getattr(test, "TIMED", False)


def check_within(test, taken, seconds):
    """In a timed case, that what took taken seconds took less than seconds."""
    if timed(test):
        test.assertLess(taken, seconds)


def bound(test, seconds):
    """How long a timed case waits for what must come within seconds; WAIT otherwise."""
    return seconds if timed(test) else WAIT


def run_clients(count, work):
    """Runs work(i) for i in range(count) on that many threads, started together; returns the
    results, or the exception where one was raised."""
    results = [None] * count
    start = threading.Barrier(count)

    def client(i):
        start.wait()
        try:
            results[i] = work(i)
        except OSError as error:
            results[i] = error
    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def accepts(port):
    """Whether something on 127.0.0.1 takes connections on port now."""
    try:
        socket.create_connection((LOOPBACK, port), timeout=WAIT).close()
        return True
    except OSError:
        return False


def proxy_environment(extra=None):
    """The test's environment with extra added, but without a service manager's socket that the
    test may have been started with: each proxy is told of one only when a case gives it one."""
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    env.update(extra or {})
    return env


class Proxy:
    """One running proxy. args are the command-line arguments; None port picks a free one.
    command is what runs before them: another build, or the binary under a tool. env adds to
    the environment it runs with."""

    def __init__(self, *args, cwd=None, wait_ready=True, command=None, ready_wait=WAIT,
                 env=None):
        self._own_dir = cwd is None
        self.dir = cwd or tempfile.mkdtemp(prefix="quillan-")
        self.trace_path = os.path.join(self.dir, "trace.txt")
        self.trace_file = open(self.trace_path, "w+b")
        self.stdout_lines = []
        self.stderr = b""
        self.process = subprocess.Popen(
            [*(command or [BINARY]), *[str(a) for a in args]], cwd=self.dir, stdin=self.trace_file,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=proxy_environment(env))
        self._ready = threading.Event()
        self._stdout_thread = threading.Thread(target=self._read_stdout, daemon=True)
        self._stdout_thread.start()
        self._stderr_thread = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_thread.start()
        if wait_ready and not self._ready.wait(ready_wait):
            self.stop()
            raise AssertionError("no ready line; stdout: %r" % self.stdout())

    def _read_stdout(self):
        for line in self.process.stdout:
            self.stdout_lines.append(line)
            if line.startswith(b"[P] Proxy ready on port"):
                self._ready.set()

    def _read_stderr(self):
        self.stderr = self.process.stderr.read()

    def stdout(self):
        return b"".join(self.stdout_lines)

    def trace(self):
        with open(self.trace_path, "rb") as f:
            return f.read()

    def wait_trace(self, text, timeout=WAIT):
        """Waits until the trace holds text (bytes) and returns the trace."""
        wait_until(lambda: text in self.trace(), timeout)
        return self.trace()

    def wait_stdout(self, text, timeout=WAIT):
        wait_until(lambda: text in self.stdout(), timeout)
        return self.stdout()

    def trace_lines(self):
        """The trace's lines without their line feeds. Each line is written whole, so the
        trace never ends in a part of a line."""
        return self.trace().split(b"\n")[:-1]

    def done_lines(self):
        return [l for l in self.trace_lines() if DONE_LINE.fullmatch(l)]

    def outcomes(self):
        """The status and reason of each done line, such as b"200 OK"."""
        return [line.split(b" ", 2)[2] for line in self.done_lines()]

    def wait_done(self, count, timeout=WAIT):
        """Waits for count done lines; returns all of them."""
        wait_until(lambda: len(self.done_lines()) >= count, timeout)
        return self.done_lines()

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def alive(self):
        return self.process.poll() is None

    def connect(self, port):
        return socket.create_connection((LOOPBACK, port), timeout=WAIT)

    def wait_exit(self, timeout=WAIT):
        code = self.process.wait(timeout)
        self._stdout_thread.join(WAIT)
        self._stderr_thread.join(WAIT)
        return code

    def stop(self):
        if self.alive():
            self.process.kill()
        self.process.wait()
        self._stdout_thread.join(WAIT)
        self._stderr_thread.join(WAIT)
        self.process.stdout.close()
        self.process.stderr.close()
        self.trace_file.close()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def log(self, number):
        with open(os.path.join(self.dir, "ql%06d.log" % number), "rb") as f:
            return f.read()


class ServiceManager:
    """systemd's side of a Type=notify service: a datagram socket on a path, or on a name in the
    abstract namespace (written with a leading @), that takes the states the service sends and
    who sent them."""

    def __init__(self, abstract):
        self.dir = tempfile.mkdtemp(prefix="quillan-notify-")
        self.name = ("@quillan-notify-%d-%s" % (os.getpid(), os.path.basename(self.dir))
                     if abstract else os.path.join(self.dir, "notify"))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name[1:] if abstract else self.name)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)

    def received(self, timeout=WAIT):
        """The next state and the process ID of its sender; None when none comes in time."""
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
        except (socket.timeout, BlockingIOError):
            return None
        credentials = [d for level, kind, d in ancillary
                       if (level, kind) == (socket.SOL_SOCKET, socket.SCM_CREDENTIALS)]
        return data, struct.unpack("3i", credentials[0])[0]

    def nothing_waits(self):
        self.sock.setblocking(False)
        try:
            self.sock.recv(4096)
            return False
        except BlockingIOError:
            return True

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def start_proxy(*extra, port=None, logging=False, cwd=None):
    """Starts a proxy on a free port; returns (proxy, port)."""
    port = port or free_port()
    proxy = Proxy(-port if logging else port, *extra, cwd=cwd)
    return proxy, port


def stored(data):
    """The bytes as a log file stores them: each line feed as CR LF."""
    return data.replace(b"\n", b"\r\n")


def unstored(log):
    """The bytes that a log file stores: every CR LF in it is a line feed that was stored so."""
    return log.replace(b"\r\n", b"\n")


def connect_from(source, port):
    """A connection to the proxy on 127.0.0.1 from the given loopback address."""
    sock = socket.socket()
    try:
        sock.bind((source, 0))
        sock.settimeout(WAIT)
        sock.connect((LOOPBACK, port))
    except OSError:
        sock.close()
        raise
    return sock


def reset_on_close(sock):
    """SO_LINGER with a zero timeout: close sends a reset instead of ending the stream."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def reset_once_sent(sock):
    """Resets the connection once the peer has taken all that was sent on it: a reset throws
    away what the sender's own queue still holds."""
    def queued():
        return struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0" * 4))[0]
    wait_until(lambda: queued() == 0)
    reset_on_close(sock)


def refusing_socket():
    """A socket bound to a port of 127.0.0.1 and never listening, so that connections to its
    port are refused for as long as it stays open."""
    sock = socket.socket()
    sock.bind((LOOPBACK, 0))
    return sock


def recv_all(sock, timeout=WAIT):
    """Reads until the peer closes; returns the bytes."""
    sock.settimeout(timeout)
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


class Taken:
    """How many bytes a client has taken so far, for an origin that must not reset before the
    client holds some of its reply: a reset can reach the proxy before bytes sent ahead of it have
    been relayed, and the proxy then tells a reply that never began."""

    def __init__(self):
        self.count = 0
        self._changed = threading.Condition()

    def add(self, count):
        with self._changed:
            self.count += count
            self._changed.notify_all()

    def wait(self, at_least=1, timeout=WAIT):
        with self._changed:
            return self._changed.wait_for(lambda: self.count >= at_least, timeout)


def reset_once_taken(conn, taken, at_least=1):
    """Resets the origin's connection once the client has taken at_least bytes of the reply
    through the proxy."""
    taken.wait(at_least)
    reset_once_sent(conn)


def read_reply(sock, timeout=WAIT, taken=None):
    """Reads until the peer closes; returns the bytes and whether the end was a reset. taken, a
    Taken, counts the bytes as they come."""
    sock.settimeout(timeout)
    chunks = []
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return b"".join(chunks), False
            chunks.append(data)
            if taken is not None:
                taken.add(len(data))
    except ConnectionResetError:
        return b"".join(chunks), True


def fetch(port, request, timeout=WAIT, end_input=False):
    """Sends request bytes to the proxy and returns everything it answers until it closes.
    end_input also ends the client's side of the stream after the request."""
    with socket.create_connection((LOOPBACK, port), timeout=timeout) as sock:
        sock.sendall(request)
        if end_input:
            sock.shutdown(socket.SHUT_WR)
        return recv_all(sock, timeout)


def fetch_digest(port, request, timeout=WAIT):
    """fetch for a reply too big to keep: returns its size and the hex SHA-256 of its bytes."""
    digest, size = hashlib.sha256(), 0
    with socket.create_connection((LOOPBACK, port), timeout=timeout) as sock:
        sock.sendall(request)
        while True:
            data = sock.recv(1 << 20)
            if not data:
                return size, digest.hexdigest()
            digest.update(data)
            size += len(data)


def fetch_from(source, port, request):
    """fetch from the given loopback address; b"" when the proxy closed the connection unread,
    which resets it."""
    with connect_from(source, port) as sock:
        sock.sendall(request)
        try:
            return recv_all(sock)
        except ConnectionResetError:
            return b""


def read_until(conn, done, timeout=WAIT):
    """Reads from the connection until done(what came) holds, the peer closes or timeout seconds
    pass without a byte; returns what came."""
    data = b""
    conn.settimeout(timeout)
    while not done(data):
        try:
            chunk = conn.recv(4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


class FakeOrigin:
    """A one-port origin server. For each connection it reads the request head (up to the blank
    line, or as far as `read_until` says) and then runs `respond(conn, request_bytes)`."""

    def __init__(self, respond=None, reply=b"HTTP/1.0 200 OK\r\n\r\nhello", read_head=True):
        self.requests = []
        self.respond = respond
        self.reply = reply
        self.read_head = read_head
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self._stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _read_head(self, conn):
        return read_until(conn, lambda data: b"\r\n\r\n" in data or b"\n\n" in data)

    def _handle(self, conn):
        with conn:
            request = self._read_head(conn) if self.read_head else b""
            self.requests.append(request)
            try:
                if self.respond:
                    self.respond(conn, request)
                else:
                    conn.sendall(self.reply)
            except OSError:
                pass

    def wait_requests(self, count, timeout=WAIT):
        wait_until(lambda: len(self.requests) >= count, timeout)
        return self.requests

    def close(self):
        self._stop = True
        self.listener.close()


class StallingOrigin(FakeOrigin):
    """An origin that sends the first part of its reply and then neither sends nor closes, for
    `stall` seconds or until it is closed."""

    def __init__(self, part, stall=WAIT * 3):
        self.part = part
        self.stall = stall
        self.closed = threading.Event()
        super().__init__(respond=self._respond)

    def _respond(self, conn, request):
        conn.sendall(self.part)
        self.closed.wait(self.stall)

    def close(self):
        self.closed.set()
        super().close()


class BodyOrigin(http.server.ThreadingHTTPServer):
    """An HTTP/1.1 origin that reads each request's body, by its length or chunk by chunk, keeps
    it, and answers with its size and SHA-256. It sends 100 Continue to a client that waits for
    it, as HTTP/1.1 servers do. A handler of another kind may take the bodies instead."""

    daemon_threads = True

    def __init__(self, handler=None):
        self.received = []
        super().__init__((LOOPBACK, 0), handler or BodyHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class BodyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_chunked(self):
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += self.rfile.read(size)
            self.rfile.readline()

    def answer(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = self.read_chunked()
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.received.append((self.command, self.path, self.headers, body))
        reply = b"%d %s" % (len(body), hashlib.sha256(body).hexdigest().encode())
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_POST = do_PUT = answer


CLOSE_LINE = b"Connection: close"


def told_to_close(head):
    """The header block as the origin gets it: the proxy's own "Connection: close", with the
    blank line's line end, just before the blank line that ends the block."""
    blank = b"\r\n" if head.endswith(b"\r\n") else b"\n"
    if not head.endswith(blank + blank) and head != blank and not head.endswith(b"\n" + blank):
        raise ValueError("no blank line at the end of %r" % head)
    return head[:-len(blank)] + CLOSE_LINE + blank + blank
