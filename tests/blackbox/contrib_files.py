"""The files that an install puts in place from contrib/, for the suites of cmake --install and
of the Debian package, and the check of the units that both make."""

import os
import subprocess

from harness import WAIT
from real_origin import find_tool, require_tools

SOURCE_DIR = os.path.join(os.path.dirname(__file__), "../..")
UNITS = ("quillan.service", "quillan@.service")
# Installed path under share/doc/quillan/examples, and the source it is a copy of.
EXAMPLES = {"haproxy/quillan.cfg": "contrib/haproxy/quillan.cfg",
            "haproxy/quillan-http.cfg": "contrib/haproxy/quillan-http.cfg",
            "systemd/low-port.conf": "contrib/systemd/low-port.conf",
            "logrotate/quillan": "contrib/logrotate/quillan"}
# The files that systemd's own tools read, under the prefix, and the source of each.
SYSTEM_FILES = {"lib/sysusers.d/quillan.conf": "contrib/sysusers.d/quillan.conf",
                "lib/tmpfiles.d/quillan.conf": "contrib/tmpfiles.d/quillan.conf"}


def check_verify(test, unit_dir):
    """systemd-analyze verify on the units in unit_dir and an instance of the template: silent,
    with the environment of the run, where no manual path names the install's pages."""
    require_tools("systemd-analyze")
    units = [os.path.join(unit_dir, u) for u in UNITS + ("quillan@8081.service",)]
    env = {k: v for k, v in os.environ.items() if k != "MANPATH"}
    check = subprocess.run([find_tool("systemd-analyze"), "verify", *units], env=env,
                           capture_output=True, timeout=WAIT * 3)
    test.assertEqual((check.returncode, check.stdout, check.stderr), (0, b"", b""))
