"""Hosts of their own on this machine: network namespaces joined by a bridge, with addresses from
198.18.0.0/15 (the range kept for network benchmarks), for the suites that run Quillan on
several hosts behind haproxy. The bridge lives in a namespace of its own too, so that nothing of
the machine's own network is touched; every name starts with a prefix of this run ("q<pid>n<k>")
and all of it is removed when the test ends, also when it fails or its process ends early.

Two client hosts, a balancer host, three Quillan hosts and an origin host. The origin host's
sites sit behind a relay that holds each byte 25 ms each way, since this kernel has no netem. A
host is cut off by taking its link off the bridge.
"""

import atexit
import collections
import contextlib
import ctypes
import errno
import itertools
import os
import re
import socket
import subprocess
import sys
import threading
import unittest

from balancer import Haproxy
from harness import BINARY, WAIT, Proxy, wait_until
from real_origin import Nginx, end_with_parent, find_tool, require_tools

NETWORK = "198.18.0.%d"
PREFIX_LENGTH = 23  # the hosts in 198.18.0.0/24, the origin's sites in 198.18.1.0/24
HOSTS = {"client1": 11, "client2": 12, "balancer": 2, "q1": 21, "q2": 22, "q3": 23, "origin": 30}
# The origin host's sites: each of these addresses on port 80 is a site of its own behind the
# delaying relay, enough that 1,000 clients spread over them stay below the HTTP part's mark for
# one site; and one address has a listener that takes connections and never answers.
SITES = ["198.18.1.%d" % n for n in range(1, 129)]
HUNG_SITE = NETWORK % 40
SITE_PORT = 80
DELAY_MS = 25
NGINX_PORT = 8000
BALANCER_PORT = 8080
QUILLAN_PORT = 8081
INSTANCES = ("q1", "q2", "q3")
WORKERS = 10
CLONE_NEWNET = 0x40000000
HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "delay_relay.py")
WRK_SCRIPT = os.path.join(HERE, "sites.lua")
_libc = ctypes.CDLL(None, use_errno=True)
_runs = itertools.count()


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check,
                          timeout=WAIT)


def require_namespaces():
    """Skips the calling suite where network namespaces cannot be made: not root, or no ip."""
    require_tools("ip", "haproxy", "nginx")
    if os.geteuid() != 0:
        raise unittest.SkipTest("the host suites make network namespaces, which needs root")
    probe = "q%dprobe" % os.getpid()
    made = ip("netns", "add", probe, check=False)
    ip("netns", "del", probe, check=False)
    if made.returncode != 0:
        raise unittest.SkipTest("no network namespace can be made here: %s" % made.stderr.strip())


@contextlib.contextmanager
def inside(namespace):
    """This thread in the named namespace for the block: sockets made there stay in it."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + namespace, os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
        yield
    finally:
        if _libc.setns(own, CLONE_NEWNET) != 0:
            raise OSError(errno.EPERM, "cannot return to this test's own namespace")
        os.close(own)
        os.close(target)


class Host:
    """One namespace with one link to the bridge, named eth0 inside it."""

    def __init__(self, network, name, number):
        self.network = network
        self.name = name
        self.namespace = "%s-%s" % (network.prefix, name)
        self.address = NETWORK % number
        self.port_name = "v" + name  # its end of the link, in the bridge's namespace

    def command(self):
        return ["ip", "netns", "exec", self.namespace]

    def connect(self, address, port, timeout=WAIT):
        with inside(self.namespace):
            sock = socket.socket()
        sock.settimeout(timeout)
        try:
            sock.connect((address, port))
        except OSError:
            sock.close()
            raise
        return sock

    def accepts(self, port, address=None):
        try:
            self.connect(address or self.address, port).close()
            return True
        except OSError:
            return False

    def listener(self, address, port):
        """A listening socket in this host, never accepted from: it takes connections and never
        answers."""
        with inside(self.namespace):
            sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address, port))
        sock.listen(1024)
        return sock


class Network:
    """The namespaces, the bridge and the links; close() removes them all."""

    def __init__(self):
        remove_orphans()
        self.prefix = "q%dn%d" % (os.getpid(), next(_runs))
        self.switch = self.prefix + "-switch"
        self.hosts = {}
        self.closers = []
        atexit.register(self.close)
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self):
        ip("netns", "add", self.switch)
        ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        ip("-n", self.switch, "link", "set", "br0", "up")
        for name, number in HOSTS.items():
            host = Host(self, name, number)
            ip("netns", "add", host.namespace)
            self.hosts[name] = host
            ip("link", "add", host.port_name, "netns", self.switch, "type", "veth", "peer",
               "name", "eth0", "netns", host.namespace)
            ip("-n", host.namespace, "addr", "add", "%s/%d" % (host.address, PREFIX_LENGTH),
               "dev", "eth0")
            ip("-n", host.namespace, "link", "set", "lo", "up")
            ip("-n", host.namespace, "link", "set", "eth0", "up")
            self.heal(name)
        origin = self.hosts["origin"].namespace
        for address in SITES + [HUNG_SITE]:
            ip("-n", origin, "addr", "add", "%s/32" % address, "dev", "eth0")

    def __getitem__(self, name):
        return self.hosts[name]

    def cut(self, name):
        """Takes the host's link off the bridge: its packets go nowhere, and nobody is told."""
        ip("-n", self.switch, "link", "set", self.hosts[name].port_name, "nomaster")

    def heal(self, name):
        ip("-n", self.switch, "link", "set", self.hosts[name].port_name, "master", "br0", "up")

    def on_close(self, closer):
        """closer runs at close(), the last registered first."""
        self.closers.append(closer)
        return closer

    def close(self):
        while self.closers:
            closer = self.closers.pop()
            try:
                closer()
            except Exception as error:  # the namespaces go all the same
                print("while closing: %r" % error, file=sys.stderr)
        for host in list(self.hosts.values()) + [None]:
            ip("netns", "del", host.namespace if host else self.switch, check=False)
        self.hosts = {}
        atexit.unregister(self.close)


def remove_orphans():
    """Removes the namespaces of runs whose process is gone (killed at a time limit): only names
    of this harness's form whose process id no longer runs."""
    listed = ip("netns", "list", check=False).stdout.split()
    for name in listed:
        head = name.split("-")[0]
        if head.startswith("q") and "n" in head[1:] and head[1:].split("n")[0].isdigit():
            if not os.path.exists("/proc/%s" % head[1:].split("n")[0]):
                ip("netns", "del", name, check=False)


def start_quillan(network, name, workers=WORKERS, client=None, cwd=None):
    """Quillan on the host's address, QUILLAN_PORT, admitting the client host (the balancer
    unless told) alone."""
    host = network[name]
    admitted = client or network["balancer"].address
    proxy = Proxy(QUILLAN_PORT, workers, admitted, "255.255.255.255", cwd=cwd,
                  command=host.command() + [BINARY], ready_wait=WAIT * 3)
    return proxy


def start_origin(network):
    """nginx on the origin host's own address, and the relay that puts every site 25 ms away
    each way in front of it; returns the nginx."""
    origin = network["origin"]
    nginx = Nginx(host=origin, access_log=False, sendfile=True)
    network.on_close(nginx.stop)
    relay = subprocess.Popen(
        origin.command() + [sys.executable, RELAY, str(DELAY_MS), origin.address, str(nginx.port)]
        + ["%s:%d" % (site, SITE_PORT) for site in SITES],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=end_with_parent)
    network.on_close(lambda: (relay.kill(), relay.wait(), relay.stdout.close()))
    if relay.stdout.readline() != b"ready\n":
        raise AssertionError("the delaying relay did not start")
    return nginx


def busy_slots(proxy, target=None):
    """The slots whose last trace line is a connect line (to the target address, where given):
    requests in flight."""
    last = {}
    for line in proxy.trace_lines():
        if line.startswith(b"[") and line[1:2].isdigit():
            last[line[1:2]] = b" => " in line and (
                target is None or b" => %s:" % target.encode() in line)
    return sum(last.values())


def start_balancer(network, part, changes=()):
    """haproxy on the balancer host with the part, its server lines naming the three Quillan
    hosts and its client filter naming the two client hosts."""
    clients = " ".join(network[name].address for name in ("client1", "client2"))
    filter_change = (r"\{ src 127\.0\.0\.1 192\.0\.2\.0/24 \}", "{ src %s }" % clients)
    balancer = Haproxy([(network[q].address, QUILLAN_PORT) for q in INSTANCES],
                       part=part, changes=(filter_change, *changes), host=network["balancer"],
                       port=BALANCER_PORT)
    network.on_close(balancer.stop)
    if not balancer.wait_all_up():
        raise AssertionError("haproxy does not take up the instances: %r" % balancer.messages())
    return balancer


def site_url(i, path="/index.html"):
    return "http://%s%s" % (SITES[i % len(SITES)], path)


def wrk(network, clients, seconds, urls):
    """wrk on both client hosts at once, half the clients each, through the balancer; returns
    (requests a second, non-2xx replies, socket errors) summed over the two."""
    require_tools("wrk")
    runs = [subprocess.Popen(
        network[name].command() + [find_tool("wrk"), "-t", "2", "-c", str(clients // 2), "-d",
                                   "%ds" % seconds, "--timeout", "30s", "-s", WRK_SCRIPT,
                                   "http://%s:%d/" % (network["balancer"].address, BALANCER_PORT),
                                   "--", *urls],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, preexec_fn=end_with_parent)
        for name in ("client1", "client2")]
    outputs = [run.communicate(timeout=seconds + 60)[0] for run in runs]
    rate = non_2xx = errors = 0
    for output in outputs:
        rate += float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))
        found = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
        non_2xx += int(found.group(1)) if found else 0
        found = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                          output)
        errors += sum(int(n) for n in found.groups()) if found else 0
    return rate, non_2xx, errors


class Load:
    """Clients on the client hosts through the balancer, each asking for its next URL as soon
    as its last reply ended, until stop(). Each request's outcome is kept: "ok" (a 200 with its
    whole body), "status NNN", "cut" (the reply began and did not end whole), "empty" (closed or
    reset before a byte), "timeout" (nothing for timeout seconds)."""

    def __init__(self, network, clients, urls, timeout=WAIT):
        self.network = network
        self.urls = urls
        self.timeout = timeout
        self.outcomes = []
        self.lock = threading.Lock()
        self.running = True
        self.threads = [threading.Thread(target=self._client, args=(i,), daemon=True)
                        for i in range(clients)]
        for thread in self.threads:
            thread.start()
        network.on_close(self.stop)

    def _client(self, i):
        host = self.network["client1" if i % 2 else "client2"]
        n = i
        while self.running:
            outcome = self._request(host, self.urls[n % len(self.urls)])
            n += len(self.threads)
            with self.lock:
                self.outcomes.append(outcome)

    def _request(self, host, url):
        try:
            sock = host.connect(self.network["balancer"].address, BALANCER_PORT, self.timeout)
        except socket.timeout:
            return "timeout"
        except OSError:
            return "empty"
        with sock:
            reply = b""
            try:
                sock.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
                while True:
                    data = sock.recv(65536)
                    if not data:
                        break
                    reply += data
            except socket.timeout:
                return "timeout" if not reply else "cut"
            except OSError:
                return "empty" if not reply else "cut"
        return judge(reply)

    def count(self):
        with self.lock:
            return len(self.outcomes)

    def count_of(self, outcome):
        with self.lock:
            return self.outcomes.count(outcome)

    def stop(self):
        """Stops the clients after their request under way; returns the outcomes as a Counter."""
        self.running = False
        for thread in self.threads:
            thread.join(self.timeout + WAIT)
        with self.lock:
            return collections.Counter(self.outcomes)


def judge(reply):
    if not reply:
        return "empty"
    head, _, body = reply.partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1:2]
    if status != [b"200"]:
        return "status %s" % b"".join(status).decode()
    length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
    return "ok" if length and int(length.group(1)) == len(body) else "cut"


class HostsCase(unittest.TestCase):
    """A case on the hosts: the network, the origin and the three instances, made anew for each
    case and removed after it."""

    def setUp(self):
        require_namespaces()
        self.network = Network()
        self.addCleanup(self.network.close)
        start_origin(self.network)
        self.instances = {name: self.start_instance(name) for name in INSTANCES}

    def start_instance(self, name, **options):
        proxy = start_quillan(self.network, name, **options)
        self.network.on_close(proxy.stop)
        return proxy
