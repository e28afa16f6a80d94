"""Measures Quillan beside the origin direct and tinyproxy and writes bench/results.md; started
by bench/run, which builds what it names."""

import argparse
import os

import measure
import report


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quillan", required=True, help="the Quillan binary to measure")
    parser.add_argument("--baseline", help="an older Quillan binary, measured as well")
    parser.add_argument("--baseline-name", default="baseline")
    parser.add_argument("--micro", help="the quillan_micro binary, run as well")
    parser.add_argument("--bench-dir", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--quick", action="store_true", help="fewer requests, a few minutes")
    parser.add_argument("--reps", type=int, default=5, help="repetitions (at least 5)")
    parser.add_argument("--out", help="the results file (default bench/results.md)")
    args = parser.parse_args()
    if args.reps < 5:
        parser.error("--reps must be at least 5")
    if args.out is None:
        args.out = os.path.join(args.bench_dir, "results.md")
    return args


def main():
    args = parse_args()
    report.write(measure.run(args), args.out)
    print("wrote %s" % args.out)


if __name__ == "__main__":
    main()
