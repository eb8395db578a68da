"""The command line of a Python benchmark, as the C++ benchmarks take theirs: named options,
--help with the usage (exit status 0), and a bad command line answered with the usage and what is
wrong (exit status 2), both before anything runs. Numbers must be positive. SIGTERM, like Ctrl+C,
ends the program through its usual way out, so that temporary directories are removed then too."""
import argparse
import signal
import sys


def parser(about):
    """An argument parser for a benchmark that measures what `about` says (kept as written)."""
    return argparse.ArgumentParser(description=about, formatter_class=argparse.RawDescriptionHelpFormatter)


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise argparse.ArgumentTypeError(f"'{text}' is not a positive whole number")
    return value


def parse(argument_parser):
    """The parsed arguments; ends the program after --help or a bad command line."""
    args = argument_parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    return args
