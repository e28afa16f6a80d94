"""Debian's haproxy in front of Quillan instances on 127.0.0.1, with a part from contrib/haproxy
(the TCP file or the HTTP file) rewritten for the ports of a test or a benchmark and added to a
host configuration of the stock file's kind."""

import os
import re
import shutil
import socket
import subprocess
import tempfile

from harness import LOOPBACK, WAIT, accepts, free_port, recv_all, wait_until
from real_origin import end_with_parent, find_tool

CONTRIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contrib",
                       "haproxy")
TCP_PART = os.path.join(CONTRIB, "quillan.cfg")
HTTP_PART = os.path.join(CONTRIB, "quillan-http.cfg")
# Debian's stock /etc/haproxy/haproxy.cfg, which the parts are checked against where it is.
STOCK_CONFIG = "/etc/haproxy/haproxy.cfg"
# The host's own file as Debian ships it, less what needs root or the system log: the admin
# socket in the test's directory, and defaults in HTTP mode with 50 s time-outs, which the part
# must not inherit.
HOST_CONFIG = """global
    stats socket %s mode 600 level admin
    stats timeout 30s

defaults
    mode http
    option httplog
    option dontlognull
    timeout connect 5000
    timeout client 50000
    timeout server 50000

"""


def part_config(part, port, instances, changes=(), address=LOOPBACK):
    """The part with the frontend on address:port, the instances q1, q2, ... at the given ports
    of 127.0.0.1 or (address, port) pairs, and the further (pattern, replacement) changes. Every
    line it changes must be there exactly once."""
    with open(part) as config:
        text = config.read()
    servers = "".join("    server q%d %s:%d\n" % ((i + 1,) + instance_address(instance))
                      for i, instance in enumerate(instances))
    changes = [(r"\n    bind :8080\n", "\n    bind %s:%d\n" % (address, port)),
               (r"\n    server q1 127\.0\.0\.1:8081\n    server q2 127\.0\.0\.1:8082\n"
                r"    server q3 127\.0\.0\.1:8083\n", "\n" + servers), *changes]
    for pattern, replacement in changes:
        text, count = re.subn(pattern, replacement, text)
        if count != 1:
            raise AssertionError("%r is %d times in %s" % (pattern, count, part))
    return text


def instance_address(instance):
    return instance if isinstance(instance, tuple) else (LOOPBACK, instance)


class Haproxy:
    """haproxy in the foreground with the host configuration and the rewritten part; what it
    writes, its log included, goes to one file. host, where given, is a host of hosts.py on whose
    address haproxy listens, in its namespace, at port."""

    def __init__(self, instance_ports, part=TCP_PART, changes=(), host=None, port=None):
        self.dir = tempfile.mkdtemp(prefix="quillan-haproxy-")
        self.socket = os.path.join(self.dir, "admin.sock")
        self.port = port or free_port()
        with open(os.path.join(self.dir, "haproxy.cfg"), "w") as out:
            out.write(HOST_CONFIG % self.socket)
        added = os.path.join(self.dir, "quillan.cfg")
        with open(added, "w") as out:
            out.write(part_config(part, self.port, instance_ports, changes,
                                  host.address if host else LOOPBACK))
        self.output_path = os.path.join(self.dir, "output.txt")
        self.output = open(self.output_path, "w+b")
        self.process = subprocess.Popen(
            [*(host.command() if host else []), find_tool("haproxy"), "-db", "-f",
             os.path.join(self.dir, "haproxy.cfg"), "-f", added],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=self.output,
            preexec_fn=end_with_parent)
        reachable = host.accepts if host else accepts
        if not wait_until(lambda: self.process.poll() is not None or reachable(self.port)) or \
                self.process.poll() is not None:
            raise AssertionError("haproxy did not start: %r" % self.messages())

    def messages(self):
        with open(self.output_path, "rb") as output:
            return output.read()

    def log_lines(self):
        """haproxy's log lines, without the priority in front that the journal takes."""
        return [re.sub(rb"^<\d+>", b"", line) for line in self.messages().splitlines()
                if line.startswith(b"<")]

    def admin(self, command):
        """One command on the admin socket; returns its answer."""
        with socket.socket(socket.AF_UNIX) as admin:
            admin.settimeout(WAIT)
            admin.connect(self.socket)
            admin.sendall(command.encode() + b"\n")
            return recv_all(admin).decode()

    def servers(self):
        """The backend's servers by name, each a dict of `show stat`'s columns."""
        lines = self.admin("show stat").splitlines()
        columns = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(columns, line.split(","))) for line in lines[1:] if line]
        return {r["svname"]: r for r in rows if r["pxname"] == "quillan"
                and r["svname"] not in ("FRONTEND", "BACKEND")}

    def current_connections(self, server):
        """scur of one instance, read as an operator reads it: the fifth field of its line in
        "show stat quillan 4 -1" (the backend's servers alone)."""
        lines = self.admin("show stat quillan 4 -1").splitlines()
        if lines[0].lstrip("# ").split(",")[4] != "scur":
            raise AssertionError("the fifth field is not scur: %r" % lines[0])
        return next(int(line.split(",")[4]) for line in lines[1:]
                    if line.split(",")[1] == server)

    def wait_status(self, server, prefix, timeout=WAIT * 3):
        """Waits until the server's status begins with prefix (UP, DOWN, DRAIN). The admin socket
        may not be there yet while haproxy starts."""
        def has_status():
            try:
                return self.servers()[server]["status"].startswith(prefix)
            except OSError:
                return False
        return wait_until(has_status, timeout)

    def answers(self):
        """Whether the admin socket answers now. Its file appears when haproxy binds it, a
        moment before haproxy listens on it."""
        try:
            return bool(self.admin("show info"))
        except OSError:
            return False

    def wait_all_up(self):
        """Waits until every instance is up; whether they all came."""
        if not wait_until(self.answers):
            return False
        return all(self.wait_status(name, "UP") for name in self.servers())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(WAIT)
        self.output.close()
        shutil.rmtree(self.dir, ignore_errors=True)
