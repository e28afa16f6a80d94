"""The Debian package as an operator uses it: built with cpack in a build tree of its own,
installed with apt-get, the installed program and units at work, then removed and purged.

It needs root and dpkg, and a machine without Quillan on it: where a package or files of another
install are there already it says so and skips, since its purge would take them. It leaves the
machine as it found it, the package's user included: the package keeps that user on a purge, as
Debian keeps the system users that packages make, so the test removes the one it made itself."""

import grp
import gzip
import os
import pwd
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import BANNER, WAIT, FakeOrigin, Proxy, fetch, free_port
from real_origin import find_tool, require_tools
from contrib_files import EXAMPLES, SOURCE_DIR, SYSTEM_FILES, UNITS, check_verify

PACKAGE = "quillan"
USER = "quillan"
BUILD_JOBS = 4
# A build, a cpack run, an apt-get or a lintian run takes seconds; this is their limit.
STEP_LIMIT = 600
VERSION = re.search(rb"Quillan (\S+)\n", BANNER).group(1).decode()
DOC = "/usr/share/doc/quillan"
# Each file of the package and its mode; all are root's.
FILES = {"/usr/bin/quillan": 0o755, "/usr/share/man/man1/quillan.1.gz": 0o644,
         "/etc/logrotate.d/quillan": 0o644, DOC + "/copyright": 0o644,
         DOC + "/changelog.gz": 0o644}
FILES.update({"/usr/lib/systemd/system/" + unit: 0o644 for unit in UNITS})
FILES.update({"/usr/" + name: 0o644 for name in SYSTEM_FILES})
FILES.update({DOC + "/examples/" + name: 0o644 for name in EXAMPLES})
# What the maintainer scripts make, with mode, owner and group; a purge takes them.
DATA_DIRS = {"/var/log/quillan": (0o2750, USER, "adm"),
             "/var/lib/quillan": (0o750, USER, USER)}
UNIT_DIR = "/usr/lib/systemd/system"
REPLY = b"HTTP/1.0 200 OK\r\n\r\nhello"


def run(*command, **options):
    """A command that must succeed; its standard output."""
    done = subprocess.run(command, capture_output=True, text=True, timeout=STEP_LIMIT, **options)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d): %s%s" % (" ".join(command), done.returncode,
                                                        done.stdout[-3000:], done.stderr[-3000:]))
    return done.stdout


def package_status():
    """dpkg's status of the package, such as "install ok installed", or None."""
    query = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True,
                           text=True, timeout=WAIT * 3)
    known = query.returncode == 0 and query.stdout and "not-installed" not in query.stdout
    return query.stdout if known else None


def own_dirs():
    """The directories of the package's files, up to the root."""
    dirs = set()
    for path in list(FILES) + list(DATA_DIRS):
        while path != "/":
            path = os.path.dirname(path)
            dirs.add(path)
    return dirs


def exists(name, lookup):
    """Whether the user or group database that lookup reads has name."""
    try:
        lookup(name)
        return True
    except KeyError:
        return False


def check_machine():
    """Skips where the test cannot install the package or would change what it finds."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("installing a package needs root")
    if not (shutil.which("dpkg") and shutil.which("apt-get")):
        raise unittest.SkipTest("no dpkg and apt-get to install the package with")
    status = package_status()
    if status:
        raise unittest.SkipTest("the package is installed already (%s): the test leaves it "
                                "alone" % status)
    found = [p for p in list(FILES) + list(DATA_DIRS) if os.path.lexists(p)]
    if found:
        raise unittest.SkipTest("files of another install are there, which the purge would "
                                "take: %s" % ", ".join(found))
    # man: systemd-analyze verify looks up the units' man: link with it.
    require_tools("dpkg-shlibdeps", "lintian", "systemd-analyze", "man", "unshare")


class Machine:
    """What the package's scripts change beside its files, as the test found it."""

    def __init__(self):
        self.dirs = {d for d in own_dirs() if os.path.isdir(d)}
        self.user = exists(USER, pwd.getpwnam)
        self.group = exists(USER, grp.getgrnam)


def setUpModule():
    global BUILT, MACHINE
    check_machine()
    MACHINE = Machine()
    BUILT = tempfile.mkdtemp(prefix="quillan-package-")
    unittest.addModuleCleanup(shutil.rmtree, BUILT, ignore_errors=True)
    build = os.path.join(BUILT, "build")
    run(find_tool("cmake"), "-S", SOURCE_DIR, "-B", build)
    run(find_tool("cmake"), "--build", build, "-j", str(BUILD_JOBS))
    run(find_tool("cpack"), "-G", "DEB", cwd=build)


def deb():
    """The package file that cpack made in the build tree."""
    arch = run("dpkg", "--print-architecture").strip()
    return os.path.join(BUILT, "build", "%s_%s_%s.deb" % (PACKAGE, VERSION, arch))


def apt_get(*args):
    """apt-get as an operator runs it, waiting for another run's lock of the package database."""
    return run("apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=%d" % STEP_LIMIT, *args,
               env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def install():
    apt_get("install", deb())


def uninstall():
    """Purges the package where it is there, and the user and group that it made."""
    if package_status():
        apt_get("purge", PACKAGE)
    if not MACHINE.user and exists(USER, pwd.getpwnam):
        run(find_tool("userdel"), USER)
    if not MACHINE.group and exists(USER, grp.getgrnam):
        run(find_tool("groupdel"), USER)


def source(path):
    with open(os.path.join(SOURCE_DIR, path), "rb") as f:
        return f.read()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class PackageFileTest(unittest.TestCase):
    """The package file as cpack leaves it, before anything is installed."""

    def field(self, name):
        return run("dpkg-deb", "-f", deb(), name).strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), PACKAGE)
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), run("dpkg", "--print-architecture").strip())
        # What dpkg-shlibdeps found the program to link.
        depends = [d.split()[0] for d in self.field("Depends").split(", ")]
        self.assertIn("libc6", depends)
        self.assertIn("libstdc++6", depends)

    def test_lintian_reports_no_error(self):
        check = subprocess.run([find_tool("lintian"), deb()], capture_output=True, text=True,
                               timeout=STEP_LIMIT)
        errors = [line for line in check.stdout.splitlines() if line.startswith("E: ")]
        self.assertEqual((check.returncode, errors), (0, []), check.stdout + check.stderr)

    def test_only_the_logrotate_file_is_a_conffile(self):
        with tempfile.TemporaryDirectory(prefix="quillan-control-") as control:
            run("dpkg-deb", "-e", deb(), control)
            self.assertEqual(read(os.path.join(control, "conffiles")),
                             b"/etc/logrotate.d/quillan\n")


class InstalledPackageTest(unittest.TestCase):
    """The package installed with apt-get, as an operator installs it."""

    @classmethod
    def setUpClass(cls):
        cls.addClassCleanup(uninstall)
        install()

    def test_files_their_modes_and_owners(self):
        listed = run("dpkg-query", "-L", PACKAGE).split()
        self.assertEqual(sorted(p for p in listed if not os.path.isdir(p)), sorted(FILES))
        for path, mode in FILES.items():
            with self.subTest(path=path):
                info = os.lstat(path)
                self.assertTrue(stat.S_ISREG(info.st_mode))
                self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid),
                                 (mode, 0, 0))
        for path in filter(os.path.isdir, listed):
            with self.subTest(path=path):
                info = os.lstat(path)
                self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid),
                                 (0o755, 0, 0))

    def test_files_are_those_of_the_source_tree(self):
        copies = {"/etc/logrotate.d/quillan": "contrib/logrotate/quillan",
                  DOC + "/copyright": "contrib/debian/copyright"}
        copies.update({"/usr/" + name: path for name, path in SYSTEM_FILES.items()})
        copies.update({DOC + "/examples/" + name: path for name, path in EXAMPLES.items()})
        for installed, path in copies.items():
            with self.subTest(path=installed):
                self.assertEqual(read(installed), source(path))
        with gzip.open("/usr/share/man/man1/quillan.1.gz") as page:
            self.assertEqual(page.read(), source("quillan.1"))
        with gzip.open(DOC + "/changelog.gz") as changelog:
            self.assertTrue(changelog.read().startswith(b"quillan (%s) " % VERSION.encode()))

    def test_units_name_the_page_on_the_manual_path(self):
        """The units of the source tree, but for the page, which is compressed here."""
        for unit in UNITS:
            with self.subTest(unit=unit):
                installed = read(os.path.join(UNIT_DIR, unit)).decode()
                self.assertIn("\nDocumentation=man:quillan(1)\n", installed)
                settings = [l for l in installed.splitlines() if not l.startswith("#")]
                expected = [l for l in source("contrib/systemd/" + unit).decode().splitlines()
                            if not l.startswith("#")]
                self.assertEqual(settings, [l if not l.startswith("Documentation=") else
                                            "Documentation=man:quillan(1)" for l in expected])

    def test_units_pass_systemd_analyze_verify(self):
        # It runs man for the man: link, which finds the installed page.
        check_verify(self, UNIT_DIR)

    def test_install_makes_the_user_and_the_directories(self):
        user = pwd.getpwnam(USER)
        self.assertLess(user.pw_uid, 1000)
        self.assertEqual((grp.getgrgid(user.pw_gid).gr_name, user.pw_dir, user.pw_shell),
                         (USER, "/var/lib/quillan", "/usr/sbin/nologin"))
        for path, (mode, owner, group) in DATA_DIRS.items():
            with self.subTest(path=path):
                info = os.stat(path)
                self.assertEqual((stat.S_IMODE(info.st_mode), pwd.getpwuid(info.st_uid).pw_name,
                                  grp.getgrgid(info.st_gid).gr_name), (mode, owner, group))

    def test_install_enables_nothing(self):
        found = []
        for top, _, names in os.walk("/etc/systemd"):
            found += [os.path.join(top, n) for n in names if n.startswith("quillan")]
        self.assertEqual(found, [])

    def test_installed_program_serves(self):
        origin = FakeOrigin(reply=REPLY)
        self.addCleanup(origin.close)
        port = free_port()
        proxy = Proxy(port, "127.0.0.1", "255.255.255.255", command=["/usr/bin/quillan"])
        self.addCleanup(proxy.stop)
        self.assertTrue(proxy.stdout().startswith(BANNER))
        self.assertEqual(fetch(port, b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % origin.port),
                         REPLY)
        self.assertEqual(origin.requests, [b"GET / HTTP/1.0\r\nConnection: close\r\n\r\n"])
        self.assertEqual(proxy.wait_done(1), [b"[0] done: 200 OK"])
        self.assertEqual(proxy.trace(), b"[0] 127.0.0.1 => 127.0.0.1:%d\n[0] done: 200 OK\n"
                         % origin.port)

    def test_man_and_logrotate_take_the_installed_files(self):
        require_tools("man", "logrotate")
        self.assertEqual(run(find_tool("man"), "-w", "quillan").strip(),
                         "/usr/share/man/man1/quillan.1.gz")
        with tempfile.TemporaryDirectory(prefix="quillan-logrotate-") as state:
            check = subprocess.run([find_tool("logrotate"), "--debug", "--state",
                                    os.path.join(state, "status"), "/etc/logrotate.d/quillan"],
                                   capture_output=True, text=True, timeout=WAIT * 3)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertNotIn("error", check.stderr)


class RemovalTest(unittest.TestCase):
    """apt-get remove, then purge: what Debian keeps at each step and what it takes."""

    def setUp(self):
        self.addCleanup(uninstall)
        install()

    def test_remove_keeps_the_conffile_and_purge_takes_the_rest(self):
        apt_get("remove", PACKAGE)
        self.assertEqual(package_status(), "deinstall ok config-files")
        left = [p for p in FILES if os.path.lexists(p)]
        self.assertEqual(left, ["/etc/logrotate.d/quillan"])
        self.assertEqual([d for d in DATA_DIRS if os.path.isdir(d)], list(DATA_DIRS))
        apt_get("purge", PACKAGE)
        self.assertIsNone(package_status())
        left = [p for p in list(FILES) + list(DATA_DIRS) if os.path.lexists(p)]
        self.assertEqual(left, [])
        self.assertEqual(sorted(d for d in own_dirs() if os.path.isdir(d)), sorted(MACHINE.dirs))
        # The user and its group stay, by design: Debian keeps the system users that a package
        # made, since files of theirs may be left elsewhere. uninstall() removes them after.
        self.assertTrue(exists(USER, pwd.getpwnam))
        self.assertTrue(exists(USER, grp.getgrnam))


class MaintainerScriptTest(unittest.TestCase):
    """The scripts' calls of systemd's tools, with systemd running and without, and without the
    tools: each script runs in a mount namespace whose /run is its own, with stand-ins for the
    tools that write down how they were called."""

    TOOLS = ("systemctl", "deb-systemd-invoke", "systemd-sysusers", "systemd-tmpfiles")
    RELOAD = ["systemctl --system daemon-reload"]
    # script, its arguments, whether systemd runs, whether its tools are there, the calls.
    CASES = [
        ("postinst", ["configure", ""], True, True,
         ["systemd-sysusers quillan.conf", "systemd-tmpfiles --create quillan.conf"] + RELOAD),
        # An upgrade restarts nothing: behind haproxy the instances restart one at a time.
        ("postinst", ["configure", "1.1"], True, True,
         ["systemd-sysusers quillan.conf", "systemd-tmpfiles --create quillan.conf"] + RELOAD),
        ("postinst", ["configure", ""], False, True,
         ["systemd-sysusers quillan.conf", "systemd-tmpfiles --create quillan.conf"]),
        ("postinst", ["configure", ""], False, False, []),
        ("prerm", ["remove"], True, True,
         ["deb-systemd-invoke stop quillan.service quillan@*.service"]),
        ("prerm", ["remove"], False, True, []),
        ("prerm", ["upgrade", "1.3"], True, True, []),
        ("postrm", ["remove"], True, True, RELOAD),
        ("postrm", ["remove"], False, True, []),
        ("postrm", ["upgrade", "1.3"], True, True, []),
    ]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quillan-scripts-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.control = os.path.join(cls.dir, "control")
        run("dpkg-deb", "-e", deb(), cls.control)
        cls.bin = os.path.join(cls.dir, "bin")
        os.mkdir(cls.bin)
        for tool in cls.TOOLS:
            path = os.path.join(cls.bin, tool)
            with open(path, "w") as out:
                out.write('#!/bin/sh\necho "${0##*/} $*" >>"$CALLS"\n')
            os.chmod(path, 0o755)

    def calls(self, script, args, systemd, tools):
        log = os.path.join(self.dir, "calls")
        open(log, "w").close()
        inside = ("mount -t tmpfs tmpfs /run && " + "mkdir -p /run/systemd/system && " * systemd +
                  'export PATH="$TOOLS" && exec /bin/sh "$0" "$@"')
        run(find_tool("unshare"), "--mount", "/bin/sh", "-c", inside,
            os.path.join(self.control, script), *args,
            env={"PATH": os.environ["PATH"], "CALLS": log,
                 "TOOLS": self.bin if tools else os.path.join(self.dir, "none")})
        with open(log) as calls:
            return calls.read().splitlines()

    def test_scripts_call_systemd_only_where_it_runs(self):
        for script, args, systemd, tools, expected in self.CASES:
            with self.subTest(script=script, args=args, systemd=systemd, tools=tools):
                self.assertEqual(self.calls(script, args, systemd, tools), expected)


if __name__ == "__main__":
    unittest.main()
