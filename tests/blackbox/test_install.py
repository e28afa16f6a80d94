"""cmake --install into a fresh prefix: the installed program and its manual page work as installed,
and so do the service units, the rotation of the trace and the balancer's configuration."""

import grp
import itertools
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from harness import (BANNER, BINARY, WAIT, FakeOrigin, Proxy, ServiceManager, fetch, free_port,
                     usage, wait_until)
from balancer import HOST_CONFIG, STOCK_CONFIG
from contrib_files import EXAMPLES, SOURCE_DIR, SYSTEM_FILES, UNITS, check_verify
from real_origin import find_tool, require_tools

BUILD_DIR = os.path.dirname(BINARY)
SOURCE_PAGE = os.path.join(os.path.dirname(__file__), "../../quillan.1")

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "ARGUMENTS", "OUTPUT", "FILES", "EXIT STATUS",
            "EXAMPLES", "SECURITY", "LIMITATIONS"]


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise AssertionError("%s is not installed; ./test installs it on Debian" % name)
    return path


def install_into(prefix, *options):
    """cmake --install of the build under test into prefix, with options such as --strip."""
    # A DESTDIR in the caller's environment would put the files somewhere else.
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    install = subprocess.run([tool("cmake"), "--install", BUILD_DIR, "--prefix", prefix, *options],
                             capture_output=True, timeout=WAIT * 6, env=env)
    if install.returncode != 0:
        raise AssertionError("cmake --install failed: %r" % install.stderr)


class InstalledCase(unittest.TestCase):
    """Cases on one install into a fresh prefix of their own."""

    @classmethod
    def setUpClass(cls):
        cls.prefix_dir = tempfile.TemporaryDirectory(prefix="quillan-prefix-")
        cls.prefix = cls.prefix_dir.name
        install_into(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls.prefix_dir.cleanup()


class InstallTest(InstalledCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.binary = os.path.join(cls.prefix, "bin", "quillan")
        cls.page = os.path.join(cls.prefix, "share", "man", "man1", "quillan.1")

    def test_install_puts_program_and_page_under_prefix(self):
        self.assertTrue(os.access(self.binary, os.X_OK), self.binary)
        with open(self.page, "rb") as installed, open(SOURCE_PAGE, "rb") as source:
            self.assertEqual(installed.read(), source.read())

    def test_wrong_argument_count_prints_banner_and_usage(self):
        for args in ([], ["1", "2", "3", "4", "5"]):
            with self.subTest(args=args), tempfile.TemporaryFile() as console:
                run = subprocess.run([self.binary, *args], stdin=console, capture_output=True,
                                     timeout=WAIT)
                self.assertEqual(run.stdout, BANNER)
                self.assertEqual(run.stderr, usage(self.binary))
                self.assertEqual(run.returncode, 255)
                console.seek(0)
                self.assertEqual(console.read(), b"")

    def test_installed_page_renders_without_warnings(self):
        check = subprocess.run([tool("groff"), "-man", "-ww", "-z", self.page],
                               capture_output=True, timeout=WAIT)
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, b"", b""))

    def test_installed_page_has_the_expected_sections(self):
        text = subprocess.run([tool("groff"), "-man", "-Tascii", "-P-cbou", self.page],
                              capture_output=True, timeout=WAIT, check=True).stdout.decode()
        headings = [line for line in text.splitlines() if line in SECTIONS]
        self.assertEqual(headings, SECTIONS)

    @unittest.skipIf(shutil.which("man") is None, "man is not installed")
    def test_man_finds_the_page_under_the_prefix(self):
        run = subprocess.run([tool("man"), "-M", os.path.join(self.prefix, "share", "man"),
                              "quillan"], capture_output=True, timeout=WAIT,
                             env={**os.environ, "MANPAGER": "cat", "MANWIDTH": "80"})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"forwarding proxy", run.stdout)

    def test_a_stripped_install_runs(self):
        with tempfile.TemporaryDirectory(prefix="quillan-prefix-") as prefix:
            install_into(prefix, "--strip")
            binary = os.path.join(prefix, "bin", "quillan")
            self.assertLess(os.path.getsize(binary), os.path.getsize(self.binary))
            run = subprocess.run([binary], stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=WAIT)
            self.assertEqual(run.returncode, 255)
            self.assertEqual(run.stdout, BANNER)
            self.assertEqual(run.stderr, usage(binary))


# The program's and the manual pages' paths in the units as they stand in the source tree.
SOURCE_PROGRAM = "/usr/bin/quillan"
SOURCE_PAGES = "/usr/share/man/"
# Where the units keep the trace files.
LOGS = "/var/log/quillan"
# systemd-analyze security's exposure, 0 to 10; the units scored 1.2 when they were written, and
# again with their static user and the trace readable by group adm.
EXPOSURE_LIMIT = 2.0
REQUEST = b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n"
REPLY = b"HTTP/1.0 200 OK\r\n\r\nhello"


def service_settings(path):
    """The settings of a unit's [Service] section as (key, value) pairs, in order."""
    settings, section = [], None
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and line and not line.startswith("#"):
                key, _, value = line.partition("=")
                settings.append((key, value))
    return settings


def installed_unit(source_text, prefix):
    """A unit as an install into prefix writes it."""
    return source_text.replace(SOURCE_PROGRAM, os.path.join(prefix, "bin", "quillan")).replace(
        SOURCE_PAGES, os.path.join(prefix, "share", "man") + "/")


def expand(text, instance):
    """What systemd makes of a setting: %i is the instance, %% and $$ a lone % and $. Anything else
    that systemd would fill in itself fails the test, since this stand-in cannot."""
    def one(match):
        token = match.group(0)
        if token == "%i" and instance is not None:
            return instance
        if token in ("%%", "$$"):
            return token[0]
        raise AssertionError("the unit uses %r, which the test does not expand" % token)
    return re.sub(r"%.|\$\$|\$", one, text)


class UnitCommand:
    """A unit's ExecStart and ExecStopPost run the way systemd runs them: with the unit's
    Environment=, what the test adds to it, its UMask=, and the directories of StateDirectory= and
    of the trace in a temporary place."""

    def __init__(self, path, instance=None, **environment):
        self.settings = service_settings(path)
        self.instance = instance
        self.root = tempfile.mkdtemp(prefix="quillan-unit-")
        self.state_dir = os.path.join(self.root, "state")
        self.logs_dir = os.path.join(self.root, "logs")
        os.mkdir(self.state_dir)
        os.mkdir(self.logs_dir)
        self.environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                            "STATE_DIRECTORY": self.state_dir}
        # A sanitizer build of the suite has its reports written to files; systemd would not
        # pass these on, but the test does, so that a report still fails the run.
        self.environment.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        for value in self.values("Environment"):
            for assignment in shlex.split(value):
                name, _, setting = assignment.partition("=")
                self.environment[name] = setting
        self.environment.update(environment)

    def values(self, key):
        return [expand(value, self.instance) for k, value in self.settings if k == key]

    def command(self, key):
        """The unit's single command line for key, as env and the program's arguments."""
        lines = self.values(key)
        if len(lines) != 1:
            raise AssertionError("%s: %d lines" % (key, len(lines)))
        argv = [arg.replace(LOGS + "/", self.logs_dir + "/")
                for arg in shlex.split(lines[0].lstrip("-"))]
        return ["env", "-i"] + ["%s=%s" % item for item in self.environment.items()] + argv

    def umask(self):
        return int(self.values("UMask")[-1], 8)

    def start(self):
        """The service's process, once it says it is ready."""
        return Proxy(command=["sh", "-c", 'umask %o && exec "$@"' % self.umask(), "sh",
                              *self.command("ExecStart")])

    def stop_post(self):
        subprocess.run(self.command("ExecStopPost"), timeout=WAIT, check=False)

    def run_dirs(self):
        return sorted(os.listdir(self.state_dir))

    def trace(self, name):
        with open(os.path.join(self.logs_dir, name), "rb") as trace:
            return trace.read()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def served(port, origin, count=1):
    """count requests through the proxy, each answered in full."""
    for _ in range(count):
        if fetch(port, REQUEST % origin.port) != REPLY:
            raise AssertionError("a request through the service was not answered in full")


def trace_lines(origin, count):
    """The trace of count requests to origin, with each line's slot as [n]."""
    return (b"[n] 127.0.0.1 => 127.0.0.1:%d\n[n] done: 200 OK\n" % origin.port) * count


def without_slots(trace):
    """The trace with each line's slot as [n]: a client that comes back at once may find the last
    worker's slot not yet free and get the next."""
    return re.sub(rb"(?m)^\[\d\] ", b"[n] ", trace)


class UsrLocalInstallTest(unittest.TestCase):
    """An install for the prefix /usr/local, staged under a DESTDIR: the units land where
    systemd reads them for that prefix, name the program and the page there, and pass
    systemd-analyze verify."""

    def test_units_for_usr_local(self):
        with tempfile.TemporaryDirectory(prefix="quillan-destdir-") as stage:
            env = dict(os.environ, DESTDIR=stage)
            install = subprocess.run([tool("cmake"), "--install", BUILD_DIR, "--prefix",
                                      "/usr/local"], capture_output=True, timeout=WAIT * 6,
                                     env=env)
            self.assertEqual(install.returncode, 0, install.stderr)
            root = os.path.join(stage, "usr", "local")
            unit_dir = os.path.join(root, "lib", "systemd", "system")
            self.assertEqual(sorted(os.listdir(unit_dir)), sorted(UNITS))
            for unit in UNITS:
                with self.subTest(unit=unit), open(os.path.join(unit_dir, unit)) as installed:
                    text = installed.read()
                    self.assertIn(" /usr/local/bin/quillan ", text)
                    self.assertIn("\nDocumentation=file:/usr/local/share/man/man1/quillan.1\n",
                                  text)
            for name in SYSTEM_FILES:
                self.assertTrue(os.path.isfile(os.path.join(root, name)), name)
            check_verify(self, unit_dir)


class ServiceFilesTest(InstalledCase):
    """The service units, the trace's rotation and the balancer's configuration as installed."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.unit_dir = os.path.join(cls.prefix, "lib", "systemd", "system")
        cls.examples = os.path.join(cls.prefix, "share", "doc", "quillan", "examples")

    def setUp(self):
        self.origin = FakeOrigin(reply=REPLY)
        self.addCleanup(self.origin.close)

    def unit(self, name, instance=None, **environment):
        command = UnitCommand(os.path.join(self.unit_dir, name), instance, **environment)
        self.addCleanup(command.cleanup)
        return command

    def start(self, command):
        proxy = command.start()
        self.addCleanup(proxy.stop)
        return proxy

    def test_units_and_examples_are_installed(self):
        program = os.path.join(self.prefix, "bin", "quillan")
        for unit in UNITS:
            with self.subTest(unit=unit), open(os.path.join(self.unit_dir, unit)) as installed, \
                    open(os.path.join(SOURCE_DIR, "contrib", "systemd", unit)) as source:
                self.assertEqual(installed.read(), installed_unit(source.read(), self.prefix))
        files = [(os.path.join(self.examples, name), source) for name, source in EXAMPLES.items()]
        files += [(os.path.join(self.prefix, name), source)
                  for name, source in SYSTEM_FILES.items()]
        for path, source_path in files:
            with self.subTest(path=path), open(path, "rb") as a, \
                    open(os.path.join(SOURCE_DIR, source_path), "rb") as b:
                self.assertEqual(a.read(), b.read())

    def test_units_pass_systemd_analyze_verify(self):
        require_tools("systemd-analyze")
        # No manual path for the prefix: the units name their page by its path.
        check_verify(self, self.unit_dir)

    def test_units_keep_their_sandbox(self):
        require_tools("systemd-analyze")
        for unit in ("quillan.service", "quillan@8081.service"):
            with self.subTest(unit=unit):
                check = subprocess.run(
                    [find_tool("systemd-analyze"), "security", "--offline=yes",
                     os.path.join(self.unit_dir, unit)],
                    capture_output=True, text=True, timeout=WAIT * 3)
                level = re.search(r"Overall exposure level for \S+: ([\d.]+)", check.stdout)
                self.assertIsNotNone(level, check.stdout + check.stderr)
                self.assertLessEqual(float(level.group(1)), EXPOSURE_LIMIT, check.stdout)

    def test_the_started_process_tells_systemd_it_is_ready_and_stopping(self):
        """Type=notify with NotifyAccess=main: systemd takes the notices of the process it started
        alone, which the unit's shell becomes by exec. The start's time-out outlasts the bind's
        tries (30, 2 s apart)."""
        for name in UNITS:
            with self.subTest(unit=name):
                manager = ServiceManager(abstract=True)
                self.addCleanup(manager.close)
                port = free_port()
                instance = str(port) if name.startswith("quillan@") else None
                unit = self.unit(name, instance, NOTIFY_SOCKET=manager.name)
                self.assertEqual(unit.values("Type") + unit.values("NotifyAccess"),
                                 ["notify", "main"])
                self.assertGreater(int(unit.values("TimeoutStartSec")[0].rstrip("s")), 60)
                if instance is None:
                    unit.environment["QUILLAN_ARGS"] = "%d 127.0.0.1 255.255.255.255" % port
                proxy = self.start(unit)
                self.assertEqual(manager.received(), (b"READY=1", proxy.process.pid))
                served(port, self.origin)
                proxy.process.send_signal(signal.SIGTERM)
                self.assertEqual(manager.received(), (b"STOPPING=1", proxy.process.pid))
                self.assertEqual(proxy.wait_exit(), 0)
                unit.stop_post()

    def wait_trace(self, unit, name, expected):
        """Waits until the unit's trace file holds expected (done lines come after the reply)."""
        wait_until(lambda: without_slots(unit.trace(name)) == expected)
        self.assertEqual(without_slots(unit.trace(name)), expected)

    def test_service_appends_its_trace_across_restarts(self):
        port = free_port()
        unit = self.unit("quillan.service")
        default = unit.environment["QUILLAN_ARGS"].split()
        self.assertEqual(default, ["8080", "127.0.0.1", "255.255.255.255"])
        unit.environment["QUILLAN_ARGS"] = " ".join([str(port)] + default[1:])
        for run, requests in ((1, 2), (2, 1)):
            proxy = self.start(unit)
            self.assertIn(b"[P] accepting connections from 127.0.0.1 mask: 255.255.255.255\n",
                          proxy.stdout())
            served(port, self.origin, requests)
            self.wait_trace(unit, "trace", trace_lines(self.origin, 2 if run == 1 else 3))
            proxy.stop()
            unit.stop_post()
            # Outside logging mode a start leaves no directory behind.
            self.assertEqual(unit.run_dirs(), [])

    def test_instance_in_logging_mode_keeps_the_logs_of_each_start(self):
        port = free_port()
        unit = self.unit("quillan@.service", str(port))
        self.assertEqual(unit.environment["QUILLAN_ARGS"], "10 127.0.0.1 255.255.255.255")
        unit.environment["QUILLAN_PORT"] = "-%d" % port
        for run in (1, 2):
            proxy = self.start(unit)
            self.assertIn(b"[P] entering logging mode\n", proxy.stdout())
            self.assertIn(b"[P] preparing 10 threads\n", proxy.stdout())
            served(port, self.origin)
            self.wait_trace(unit, "%d.trace" % port, trace_lines(self.origin, run))
            proxy.stop()
            unit.stop_post()
            dirs = unit.run_dirs()
            self.assertEqual(len(dirs), run)
            for name in dirs:
                self.assertTrue(name.startswith("%d-" % port), name)
                self.assertEqual(os.listdir(os.path.join(unit.state_dir, name)), ["ql000000.log"])

    def test_rotation_empties_the_trace_in_place(self):
        require_tools("logrotate")
        port = free_port()
        unit = self.unit("quillan@.service", str(port))
        proxy = self.start(unit)
        served(port, self.origin, 2)
        trace = "%d.trace" % port
        self.wait_trace(unit, trace, trace_lines(self.origin, 2))
        with open(os.path.join(self.examples, "logrotate", "quillan")) as example:
            config = example.read().replace("/var/log/quillan/", unit.logs_dir + "/")
        config_path = os.path.join(unit.root, "logrotate.conf")
        with open(config_path, "w") as out:
            out.write(config)
        rotate = subprocess.run([find_tool("logrotate"), "--force", "--state",
                                 os.path.join(unit.root, "logrotate.state"), config_path],
                                capture_output=True, timeout=WAIT * 3)
        self.assertEqual((rotate.returncode, rotate.stderr), (0, b""))
        self.assertEqual(without_slots(unit.trace(trace + ".1")), trace_lines(self.origin, 2))
        self.assertEqual(unit.trace(trace), b"")
        served(port, self.origin)
        # The next lines start the emptied file afresh: no NUL bytes in front of them.
        self.wait_trace(unit, trace, trace_lines(self.origin, 1))
        self.assertTrue(proxy.alive())

    def test_balancer_parts_are_valid_beside_the_host_configuration(self):
        """Each part, checked together with Debian's stock file where it is installed and with
        a host file of its kind (defaults in HTTP mode) everywhere: valid, without a warning."""
        require_tools("haproxy")
        host = os.path.join(self.prefix, "host.cfg")
        with open(host, "w") as out:
            out.write(HOST_CONFIG % os.path.join(self.prefix, "admin.sock"))
        hosts = [host] + [STOCK_CONFIG] * os.path.isfile(STOCK_CONFIG)
        for part, host in itertools.product(("quillan.cfg", "quillan-http.cfg"), hosts):
            with self.subTest(part=part, host=host):
                check = subprocess.run([find_tool("haproxy"), "-c", "-f", host, "-f",
                                        os.path.join(self.examples, "haproxy", part)],
                                       capture_output=True, timeout=WAIT * 3)
                self.assertEqual((check.returncode, check.stdout, check.stderr),
                                 (0, b"Configuration file is valid\n", b""))

    def test_sysusers_file_makes_the_static_user(self):
        require_tools("systemd-sysusers")
        with tempfile.TemporaryDirectory(prefix="quillan-root-") as root:
            os.mkdir(os.path.join(root, "etc"))
            run = subprocess.run([find_tool("systemd-sysusers"), "--root", root,
                                  os.path.join(self.prefix, "lib", "sysusers.d", "quillan.conf")],
                                 capture_output=True, timeout=WAIT * 3)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(os.path.join(root, "etc", "passwd")) as passwd:
                users = [line.split(":") for line in passwd.read().splitlines()]
            with open(os.path.join(root, "etc", "group")) as group:
                groups = {line.split(":")[0]: line.split(":")[2] for line in group}
            quillan = [u for u in users if u[0] == "quillan"]
            self.assertEqual(len(quillan), 1, users)
            _, _, uid, gid, _, home, shell = quillan[0]
            self.assertLess(int(uid), 1000)
            self.assertEqual((gid, home, shell), (groups["quillan"], "/var/lib/quillan",
                                                  "/usr/sbin/nologin"))

    def tmpfiles_config(self, unit, lines=None, new_age=None):
        """The installed tmpfiles.d file (or those of its lines that lines() picks) with the
        units' directories in the unit's temporary place, root named for the user, which the
        test machine does not have, and the age where one is given."""
        with open(os.path.join(self.prefix, "lib", "tmpfiles.d", "quillan.conf")) as installed:
            entries = [line.split() for line in installed if not line.startswith("#")]
        places = {LOGS: unit.logs_dir, "/var/lib/quillan": unit.state_dir}
        text = ""
        for kind, path, mode, user, group, age in entries:
            if lines is None or lines(path, age):
                age = new_age or age
                text += " ".join([kind, places[path], mode, user.replace("quillan", "root"),
                                  group.replace("quillan", "root"), age]) + "\n"
        config = os.path.join(unit.root, "tmpfiles.conf")
        with open(config, "w") as out:
            out.write(text)
        return config

    @unittest.skipUnless(os.geteuid() == 0, "making a directory the quillan user's needs root")
    def test_trace_is_readable_by_group_adm(self):
        require_tools("systemd-tmpfiles")
        port = free_port()
        unit = self.unit("quillan@.service", str(port))
        os.rmdir(unit.logs_dir)
        config = self.tmpfiles_config(unit)
        create = subprocess.run([find_tool("systemd-tmpfiles"), "--create", config],
                                capture_output=True, timeout=WAIT * 3)
        self.assertEqual(create.returncode, 0, create.stderr)
        adm = grp.getgrnam("adm").gr_gid
        logs = os.stat(unit.logs_dir)
        self.assertEqual((stat.S_IMODE(logs.st_mode), logs.st_gid), (0o2750, adm))
        self.start(unit)
        served(port, self.origin)
        trace = os.stat(os.path.join(unit.logs_dir, "%d.trace" % port))
        self.assertEqual((stat.S_IMODE(trace.st_mode), trace.st_gid), (0o640, adm))

    def test_old_run_directories_age_out_and_a_running_one_stays(self):
        require_tools("systemd-tmpfiles")
        unit = self.unit("quillan@.service", str(free_port()))
        # The run directories are the only ones that age; the test waits out an age of 1 s.
        with open(os.path.join(self.prefix, "lib", "tmpfiles.d", "quillan.conf")) as installed:
            ageing = [line.split()[1] for line in installed
                      if not line.startswith("#") and line.split()[5] != "-"]
        self.assertEqual(ageing, ["/var/lib/quillan"])
        config = self.tmpfiles_config(unit, lambda path, age: age != "-", new_age="1s")
        port = int(unit.instance)
        unit.environment["QUILLAN_PORT"] = "-%d" % port
        proxy = self.start(unit)
        served(port, self.origin)
        running = unit.run_dirs()
        self.assertEqual(len(running), 1)
        # A stopped run's directory, younger than the running one's log: when it has aged out,
        # that log is older than the age too.
        old = os.path.join(unit.state_dir, "%d-20260101-000000.abcd" % port)
        os.mkdir(old)
        with open(os.path.join(old, "ql000000.log"), "wb") as log:
            log.write(b"GET / HTTP/1.0\r\n")

        def clean():
            subprocess.run([find_tool("systemd-tmpfiles"), "--clean", config],
                           capture_output=True, timeout=WAIT * 3, check=True)
            return not os.path.exists(old)
        self.assertTrue(wait_until(clean, timeout=WAIT, step=0.2))
        self.assertEqual(unit.run_dirs(), running)
        self.assertEqual(os.listdir(os.path.join(unit.state_dir, running[0])), ["ql000000.log"])
        # The running instance still writes its logs there.
        served(port, self.origin)
        self.assertTrue(proxy.alive())
        self.assertEqual(sorted(os.listdir(os.path.join(unit.state_dir, running[0]))),
                         ["ql000000.log", "ql000001.log"])


if __name__ == "__main__":
    unittest.main()
