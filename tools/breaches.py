"""What the source checks of tools/ share: each reads the tree from the root given on its command
line (or the one it stands in), prints every breach it finds and exits 1, or exits 0 in silence."""

import pathlib
import sys


def report(breaches):
    """Runs breaches(root) over the source root and prints what it yields; the exit status."""
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent
    found = list(breaches(root.resolve()))
    for line in found:
        print(line)
    return 1 if found else 0
