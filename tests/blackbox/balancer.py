"""Debian's haproxy in front of Quillan instances on 127.0.0.1, with the configuration from
contrib/haproxy rewritten for the ports of a test or a benchmark."""

import os
import re
import shutil
import socket
import subprocess
import tempfile

from harness import LOOPBACK, WAIT, accepts, free_port, recv_all, wait_until
from real_origin import end_with_parent, find_tool

CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contrib", "haproxy",
                      "quillan.cfg")


def balancer_config(port, instance_ports, socket_path):
    """The configuration from contrib/haproxy with the frontend on 127.0.0.1:port, the instances
    q1, q2, ... on the given ports, the admin socket at socket_path, and without the lines that
    need root or the system log. Every line it changes must be there exactly once."""
    with open(CONFIG) as config:
        text = config.read()
    changes = [(r"\n    bind :8080\n", "\n    bind %s:%d\n" % (LOOPBACK, port)),
               (r"\n    stats socket /run/haproxy/admin\.sock ",
                "\n    stats socket %s " % socket_path),
               (r"\n    log /dev/log local0\n", "\n"),
               (r"\n    chroot /var/lib/haproxy\n", "\n"),
               (r"\n    user haproxy\n", "\n"),
               (r"\n    group haproxy\n", "\n")]
    servers = "".join("    server q%d %s:%d\n" % (i + 1, LOOPBACK, p)
                      for i, p in enumerate(instance_ports))
    changes.append((r"\n    server q1 127\.0\.0\.1:8081\n    server q2 127\.0\.0\.1:8082\n"
                    r"    server q3 127\.0\.0\.1:8083\n", "\n" + servers))
    for pattern, replacement in changes:
        text, count = re.subn(pattern, replacement, text)
        if count != 1:
            raise AssertionError("%r is %d times in %s" % (pattern, count, CONFIG))
    return text


class Haproxy:
    """haproxy in the foreground with the rewritten configuration."""

    def __init__(self, instance_ports):
        self.dir = tempfile.mkdtemp(prefix="quillan-haproxy-")
        self.socket = os.path.join(self.dir, "admin.sock")
        self.port = free_port()
        config = os.path.join(self.dir, "haproxy.cfg")
        with open(config, "w") as out:
            out.write(balancer_config(self.port, instance_ports, self.socket))
        self.output = open(os.path.join(self.dir, "output.txt"), "w+b")
        self.process = subprocess.Popen([find_tool("haproxy"), "-db", "-f", config],
                                        stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=self.output, preexec_fn=end_with_parent)
        if not wait_until(lambda: self.process.poll() is not None or accepts(self.port)) or \
                self.process.poll() is not None:
            raise AssertionError("haproxy did not start: %r" % self.messages())

    def messages(self):
        self.output.seek(0)
        return self.output.read()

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

    def wait_status(self, server, prefix, timeout=WAIT * 3):
        """Waits until the server's status begins with prefix (UP, DOWN, DRAIN). The admin socket
        may not be there yet while haproxy starts."""
        def has_status():
            try:
                return self.servers()[server]["status"].startswith(prefix)
            except OSError:
                return False
        return wait_until(has_status, timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(WAIT)
        self.output.close()
        shutil.rmtree(self.dir, ignore_errors=True)
