"""cmake --install into a fresh prefix: the installed program and its manual page work as installed."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BANNER, BINARY, WAIT, usage

BUILD_DIR = os.path.dirname(BINARY)
SOURCE_PAGE = os.path.join(os.path.dirname(__file__), "../../quillan.1")

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "ARGUMENTS", "OUTPUT", "FILES", "EXIT STATUS",
            "EXAMPLES", "SECURITY", "LIMITATIONS"]


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise AssertionError("%s is not installed; ./test installs it on Debian" % name)
    return path


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix_dir = tempfile.TemporaryDirectory(prefix="quillan-prefix-")
        cls.prefix = cls.prefix_dir.name
        # A DESTDIR in the caller's environment would put the files somewhere else.
        env = cls.env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
        cls.install = subprocess.run(
            [tool("cmake"), "--install", BUILD_DIR, "--prefix", cls.prefix],
            capture_output=True, timeout=WAIT * 6, env=env)
        if cls.install.returncode != 0:
            raise AssertionError("cmake --install failed: %r" % cls.install.stderr)
        cls.binary = os.path.join(cls.prefix, "bin", "quillan")
        cls.page = os.path.join(cls.prefix, "share", "man", "man1", "quillan.1")

    @classmethod
    def tearDownClass(cls):
        cls.prefix_dir.cleanup()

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
            subprocess.run([tool("cmake"), "--install", BUILD_DIR, "--prefix", prefix, "--strip"],
                           capture_output=True, timeout=WAIT * 6, check=True, env=self.env)
            binary = os.path.join(prefix, "bin", "quillan")
            self.assertLess(os.path.getsize(binary), os.path.getsize(self.binary))
            run = subprocess.run([binary], stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=WAIT)
            self.assertEqual(run.returncode, 255)
            self.assertEqual(run.stdout, BANNER)
            self.assertEqual(run.stderr, usage(binary))


if __name__ == "__main__":
    unittest.main()
