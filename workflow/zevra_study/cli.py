"""What the job programs (detect, train) share on their command line."""
import argparse
import sys

from . import StudyError


def job_parser(prog, description, required):
    """A parser with the required --NAME=VALUE arguments, --threads and repeated --option."""
    p = argparse.ArgumentParser(prog=prog, description=description)
    for name in required:
        p.add_argument(f"--{name}", required=True)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--option", action="append", default=[], help="a program option, given as --option=-NAME=VALUE")
    return p


def run_job(run, args, context, status):
    """run(args)'s exit status; a StudyError or OSError becomes one line and status."""
    try:
        return run(args)
    except (StudyError, OSError) as e:
        print(f"Error: {context}{e}", file=sys.stderr)
        return status
