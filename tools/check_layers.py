"""Checks the includes of the request's steps: no step's files include another step's header, the
connection context includes none, and only the worker, which runs them in order, includes them.

Run from anywhere: python3 tools/check_layers.py [source root]. Prints each include that breaks
a rule and exits 1, or exits 0 in silence."""

import re
import sys

from breaches import report

# The steps of one request, in the order the worker runs them.
STEPS = ["request_line", "loop_guard", "header_block", "relay"]
CONDUCTOR = "worker"
CONTEXT = "connection/context.hpp"
PRODUCTION = ["connection", "server", "output", "platform"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"connection/([a-z_]+)\.hpp"', re.MULTILINE)


def breaches(root):
    for folder in PRODUCTION:
        for path in sorted((root / folder).glob("*.[ch]pp")):
            name = f"{folder}/{path.name}"
            unit = path.stem if folder == "connection" else None
            for included in INCLUDE.findall(path.read_text()):
                if included not in STEPS or included == unit:
                    continue
                if name == CONTEXT:
                    yield f"{name}: the context includes the step {included}"
                elif unit in STEPS:
                    yield f"{name}: the step {unit} includes the step {included}"
                elif unit != CONDUCTOR:
                    yield f"{name}: only the {CONDUCTOR} includes a step, here {included}"


if __name__ == "__main__":
    sys.exit(report(breaches))
