"""The inputs of the real clients' stage, each made in the stage's work directory: the origin
handler that counts the bodies of the form and the upload, the Java client, a git repository
served as files and a flat apt repository."""

import datetime
import gzip
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
from real_origin import client_env, find_tool  # noqa: E402
from harness import BodyHandler  # noqa: E402

from contenders import KIB, MIB  # noqa: E402

GIT_COMMITS = 4
GIT_FILES = 5
APT_PACKAGES = 3
# What the origin of the form and the upload keeps of each body; the rest it only counts.
KEPT_BYTES = 4 * KIB
SINK_CHUNK = 1 * MIB

JAVA_SOURCE = """
import java.net.InetSocketAddress;
import java.net.ProxySelector;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.security.MessageDigest;
import java.time.Duration;

// Fetches each URL in turn with one HttpClient, as an application does: the status and the
// SHA-256 of each body, then the milliseconds the requests took.
public class Fetch {
    public static void main(String[] args) throws Exception {
        HttpClient.Builder builder = HttpClient.newBuilder();
        if (!args[0].equals("-")) {
            String[] hostPort = args[0].split(":");
            builder.proxy(ProxySelector.of(
                new InetSocketAddress(hostPort[0], Integer.parseInt(hostPort[1]))));
        }
        HttpClient client = builder.build();
        long started = System.nanoTime();
        for (int i = 1; i < args.length; i++) {
            HttpRequest request = HttpRequest.newBuilder(URI.create(args[i]))
                .timeout(Duration.ofSeconds(%d)).build();
            HttpResponse<byte[]> reply =
                client.send(request, HttpResponse.BodyHandlers.ofByteArray());
            StringBuilder hex = new StringBuilder();
            for (byte b : MessageDigest.getInstance("SHA-256").digest(reply.body()))
                hex.append(String.format("%%02x", b));
            System.out.println(reply.statusCode() + " " + hex);
        }
        System.out.println("ms " + (System.nanoTime() - started) / 1000000);
    }
}
"""


class SinkHandler(BodyHandler):
    """Reads each body by its length into one buffer, as fast as Python's sockets go, keeps its
    size and first bytes, and answers with the size; no digest, so that the origin keeps up with
    an upload."""

    def answer(self):
        left = int(self.headers.get("Content-Length", "0"))
        view = memoryview(bytearray(SINK_CHUNK))
        kept, count = b"", 0
        while left:
            got = self.rfile.readinto(view[:min(left, SINK_CHUNK)])
            if not got:
                break
            if len(kept) < KEPT_BYTES:
                kept += bytes(view[:min(got, KEPT_BYTES - len(kept))])
            count, left = count + got, left - got
        self.server.received.append((count, kept))
        reply = b"%d\n" % count
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_POST = do_PUT = answer


def compile_java(work, timeout):
    """Fetch.class in a folder of its own, each of its requests limited to timeout seconds."""
    folder = os.path.join(work, "java")
    os.mkdir(folder)
    with open(os.path.join(folder, "Fetch.java"), "w") as source:
        source.write(JAVA_SOURCE % timeout)
    subprocess.run([find_tool("javac"), "-d", folder, os.path.join(folder, "Fetch.java")],
                   check=True, capture_output=True)
    return folder


def git_env(work):
    """No system or user configuration, so that no setting of the machine's takes part."""
    return client_env(GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull, HOME=work,
                      GIT_TERMINAL_PROMPT="0", GIT_AUTHOR_NAME="bench",
                      GIT_AUTHOR_EMAIL="bench@example.invalid", GIT_COMMITTER_NAME="bench",
                      GIT_COMMITTER_EMAIL="bench@example.invalid")


def git(work, *args, cwd=None):
    return subprocess.run([find_tool("git"), *args], cwd=cwd, env=git_env(work), check=True,
                          capture_output=True, text=True).stdout.strip()


def make_git_repo(work, bare):
    """A bare repository of a few commits at bare, its objects loose, to be served as files (dumb
    HTTP); returns the commit of its HEAD."""
    source = os.path.join(work, "git-source")
    git(work, "init", "-q", source)
    for commit in range(GIT_COMMITS):
        for n in range(GIT_FILES):
            with open(os.path.join(source, "file-%d.txt" % n), "w") as out:
                out.write(("commit %d file %d\n" % (commit, n)) * 200)
        git(work, "add", ".", cwd=source)
        git(work, "commit", "-q", "-m", "commit %d" % commit, cwd=source)
    git(work, "clone", "-q", "--bare", source, bare)
    git(work, "update-server-info", cwd=bare)
    return git(work, "rev-parse", "HEAD", cwd=source)


def make_apt_repo(work, repo, url):
    """A flat apt repository of a few small packages at repo, with an unsigned Release file, to be
    served at url; returns the sources list that names it and an empty folder of source parts."""
    os.mkdir(repo)
    for n in range(APT_PACKAGES):
        package = os.path.join(work, "deb-%d" % n)
        os.makedirs(os.path.join(package, "DEBIAN"))
        with open(os.path.join(package, "DEBIAN", "control"), "w") as control:
            control.write("Package: bench-sample-%d\nVersion: 1.0\nArchitecture: all\n"
                          "Maintainer: Bench <bench@example.invalid>\n"
                          "Description: sample package %d\n" % (n, n))
        subprocess.run([find_tool("dpkg-deb"), "-Zgzip", "--build", package,
                        os.path.join(repo, "bench-sample-%d_1.0_all.deb" % n)],
                       check=True, capture_output=True)
    packages = subprocess.run([find_tool("dpkg-scanpackages"), "-m", ".", "/dev/null"],
                              cwd=repo, check=True, capture_output=True).stdout
    write_release(repo, packages)
    sources = os.path.join(work, "sources.list")
    with open(sources, "w") as out:
        out.write("deb [trusted=yes] %s ./\n" % url)
    parts = os.path.join(work, "sources.list.d")
    os.mkdir(parts)
    return sources, parts


def write_release(repo, packages):
    """Packages, Packages.gz and the Release file that lists their digests."""
    files = {"Packages": packages, "Packages.gz": gzip.compress(packages)}
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%a, %d %b %Y %H:%M:%S UTC")
    lines = ["Origin: bench", "Label: bench", "Date: " + date, "SHA256:"]
    for name, data in files.items():
        with open(os.path.join(repo, name), "wb") as out:
            out.write(data)
        lines.append(" %s %d %s" % (hashlib.sha256(data).hexdigest(), len(data), name))
    with open(os.path.join(repo, "Release"), "w") as release:
        release.write("\n".join(lines) + "\n")
