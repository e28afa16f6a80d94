"""Checks that the files and functions that the tables of docs/internals.md name are where the
tables say: every file or folder a row names exists, and every function, type or constant a row
names is declared in one of the files that the row names.

Run from anywhere: python3 tools/check_docs.py [source root]. Prints each name that a table gets
wrong and exits 1, or exits 0 in silence.

The tables read are those with a "Path" or a "file" column (the layout and the life of one
request). In each row, every name in backticks is one of these:

- Text, left alone: a name with a blank or another character that no file or identifier holds
  (`Connection: close`, `READY=1`, `./test --full`), and the names of the system's own that
  SYSTEM_NAMES lists.
- A file or a folder: every name in a "Path" column (from the repository's root) or a "file"
  column; elsewhere a name that ends in "/" or in an extension (`main.cpp`, `debian/stage.cmake`),
  or a bare word that names a unit, a .cpp or .hpp of that name in the folder the word stands in
  (`listener` in the server/ row).
- An identifier: any other word (`recv_line`, `REFUSALS`), or a qualified one (`Refused::LOOP`,
  `Settings::limits`: the type is declared, and the member's name stands in the same file).

Where a file name is looked for: each row has a folder, the one its "Path" cell names when that
cell is a single folder (`server/`), else the repository's root. A name with a folder in it
(`connection/relay.cpp`, `tests/support/`) is looked for in the row's folder and then from the
repository's root, and the folder it lies in becomes the folder of the bare names behind it in
the row. A bare name (`line_reader.cpp`, `systemd/`, `listener`) lies in the folder of the last
name with a folder before it in the row, or in the row's folder when none came before. So
"`connection/request_line.cpp`, `line_reader.cpp`" names connection/line_reader.cpp, and a file of
another folder further on is written with its folder. A Markdown link's target in a row must
exist too, relative to the document.

An identifier is declared in a file when, with the comments left out, a line of it declares or
defines it: a function (a return type, then the name and "("), a struct, class, union or enum,
a using alias, a #define, or a constant, variable or member (a type, then the name and "=", ";",
"[", "{" or ","). The files of a row are the files it names, each with its other half (a .cpp's
.hpp, a .hpp's .cpp) and, for a unit, both.
"""

import re
import sys

from breaches import report

DOCUMENT = "docs/internals.md"
# Names of the system's and the C library's that the tables may show in backticks.
SYSTEM_NAMES = {"MSG_MORE", "MSG_PEEK", "MSG_DONTWAIT", "getaddrinfo", "freeaddrinfo", "poll",
                "splice", "inet_aton"}
FILE_COLUMNS = {"path", "file"}
KEYWORDS = {"return", "else", "case", "if", "while", "for", "switch", "throw", "delete", "new",
            "sizeof", "goto", "do", "co_return", "co_await", "co_yield", "static_assert"}

IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
QUALIFIED = re.compile(r"([A-Za-z_]\w*)::([A-Za-z_]\w*)")
FILE_NAME = re.compile(r"[\w.+-]+(/[\w.+-]+)*/?")
EXTENSION = re.compile(r"\.[A-Za-z0-9]+$")
LINK = re.compile(r"\]\(([^)\s]+)\)")
COMMENTS = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)
TYPE_PREFIX = r"^[ \t]*((?:[\w:<>,*&~]+[ \t*&]+)+)"


def split_cells(line):
    """The cells of a table row, split at the bars that stand outside backticks."""
    cells, cell, quoted = [], "", False
    for c in line.strip().strip("|"):
        if c == "`":
            quoted = not quoted
        if c == "|" and not quoted:
            cells.append(cell)
            cell = ""
        else:
            cell += c
    cells.append(cell)
    return [c.strip() for c in cells]


def tables(text):
    """Each table of the text as (header cells, [(line number, row cells)])."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if not lines[i].startswith("|"):
            i += 1
            continue
        header = [c.lower() for c in split_cells(lines[i])]
        rows = []
        i += 2  # the header and the line of dashes
        while i < len(lines) and lines[i].startswith("|"):
            rows.append((i + 1, split_cells(lines[i])))
            i += 1
        yield header, rows


def source_text(path, cache={}):
    if path not in cache:
        text = path.read_text(errors="replace") if path.is_file() else ""
        cache[path] = COMMENTS.sub("", text)
    return cache[path]


def declares(text, name):
    n = re.escape(name)
    if re.search(rf"\b(?:struct|class|union|enum(?:\s+class)?)\s+{n}\b", text):
        return True
    if re.search(rf"\busing\s+{n}\s*=|^[ \t]*#[ \t]*define[ \t]+{n}\b", text, re.MULTILINE):
        return True
    forms = [rf"{TYPE_PREFIX}{n}[ \t]*\(", rf"{TYPE_PREFIX}{n}[ \t]*(?:\[[^\]\n]*\])?[ \t]*[=;{{,]"]
    for form in forms:
        for match in re.finditer(form, text, re.MULTILINE):
            if match.group(1).split()[0] not in KEYWORDS:
                return True
    return False


def halves(path):
    if path.suffix in (".cpp", ".hpp"):
        return [path.with_suffix(".cpp"), path.with_suffix(".hpp")]
    return [path]


class Row:
    def __init__(self, root, folder, where):
        self.root, self.folder, self.where = root, folder, where
        self.last_folder = None  # the folder of the last name with a folder in it
        self.sources = []
        self.breaches = []

    def breach(self, message):
        self.breaches.append(f"{DOCUMENT}:{self.where}: {message}")

    def find(self, name, from_root):
        """The path that a file or folder name stands for, or None when it is not there."""
        has_folder = "/" in name.rstrip("/")
        if from_root:
            bases = [self.root]
        elif has_folder:
            bases = [self.folder, self.root]
        else:
            bases = [self.last_folder or self.folder]
        for base in bases:
            path = base / name
            if path.exists() and (path.is_dir() or not name.endswith("/")):
                if has_folder:
                    self.last_folder = path.parent
                return path
        return None

    def unit(self, word):
        base = self.last_folder or self.folder
        found = [p for p in halves(base / f"{word}.cpp") if p.is_file()]
        return found[0] if found else None

    def add_file(self, name, from_root=False):
        path = self.find(name, from_root)
        if path is None:
            self.breach(f"no file or folder {name}")
        elif path.is_file():
            self.sources.extend(halves(path))

    def check_identifier(self, token):
        qualified = QUALIFIED.fullmatch(token)
        name, member = qualified.groups() if qualified else (token, None)
        for path in self.sources:
            text = source_text(path)
            if declares(text, name) and (member is None or re.search(rf"\b{member}\b", text)):
                return
        named = sorted({str(p.relative_to(self.root)) for p in self.sources if p.is_file()})
        shown = ", ".join(named[:4]) + (f" and {len(named) - 4} more" if len(named) > 4 else "")
        self.breach(f"{token} is declared in none of the row's files ({shown or 'none'})")


def row_folder(root, header, cells):
    if "path" not in header:
        return root
    names = re.findall(r"`([^`]*)`", cells[header.index("path")])
    if len(names) == 1 and names[0].endswith("/") and (root / names[0]).is_dir():
        return root / names[0].rstrip("/")
    return root


def check_row(root, header, where, cells):
    row = Row(root, row_folder(root, header, cells), where)
    identifiers = []
    for column, cell in enumerate(cells):
        file_column = column < len(header) and header[column] in FILE_COLUMNS
        for token in re.findall(r"`([^`]*)`", cell):
            if token in SYSTEM_NAMES:
                continue
            if file_column and column < len(header) and header[column] == "path":
                row.add_file(token, from_root=True)
            elif file_column or (FILE_NAME.fullmatch(token) and
                                 (token.endswith("/") or EXTENSION.search(token))):
                row.add_file(token)
            elif IDENTIFIER.fullmatch(token) and row.unit(token) is not None:
                row.sources.extend(halves(row.unit(token)))
            elif IDENTIFIER.fullmatch(token) or QUALIFIED.fullmatch(token):
                identifiers.append(token)
        for target in LINK.findall(cell):
            if "://" not in target and not (root / "docs" / target.split("#")[0]).exists():
                row.breach(f"no file {target} for a link")
    for token in identifiers:
        row.check_identifier(token)
    return row.breaches


def breaches(root):
    text = (root / DOCUMENT).read_text()
    for header, rows in tables(text):
        if not FILE_COLUMNS & set(header):
            continue
        for where, cells in rows:
            yield from check_row(root, header, where, cells)


if __name__ == "__main__":
    sys.exit(report(breaches))
