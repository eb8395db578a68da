"""Runs a quillon_backend Server until Ctrl+C (the main job of scripts/serve).

Ctrl+C goes to the server, which logs that it was interrupted, stops its workers, answers the
requests in flight and ends; SIGTERM stops it at once."""
import argparse
import ipaddress
import os
import signal
import sys
import tempfile
import threading

# With --check (scripts/serve runs it before building), the status that says the help was shown
# and nothing is to be run.
HELP_SHOWN = 3
# The name a user typed: scripts/serve runs this file.
PROG = "scripts/serve"


class Parser(argparse.ArgumentParser):
    """Answers a wrong option in one line (its usage is one --help away)."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def host_argument(text):
    """A literal IPv4 or IPv6 address, IPv6 with or without brackets, in the form Server takes."""
    bare = text[1:-1] if text.startswith("[") and text.endswith("]") else text
    try:
        address = ipaddress.ip_address(bare)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a literal IP address (host names such as localhost are not resolved)")
    return f"[{address}]" if address.version == 6 else str(address)


def port_argument(text):
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number")
    if not 1 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"{port} is out of range: a port is from 1 to 65535")
    return port


def check_root(parser, root):
    """Creates the acquisition root when missing and makes sure acquisitions can be created in
    it; otherwise ends with one line that says why."""
    try:
        os.makedirs(root, exist_ok=True)
    except OSError as e:
        parser.exit(1, f"{parser.prog}: the acquisition root {root} cannot be created: {e.strerror or e}\n")
    try:
        os.rmdir(tempfile.mkdtemp(prefix=".serve-check-", dir=root))
    except OSError as e:
        parser.exit(1, f"{parser.prog}: no acquisition can be created in the root {root}: {e.strerror or e}\n")


def main():
    # As the server's log folder: XDG_DATA_HOME when it is an absolute path, ~/.local/share otherwise.
    data_home = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(data_home):
        data_home = os.path.expanduser("~/.local/share")
    default_output = os.path.join(data_home, "Corvane", "acquisitions")
    parser = Parser(prog=PROG, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", type=host_argument, default="127.0.0.1",
                        help="address to listen on, as Server takes it: a literal IPv4 address (0.0.0.0 for "
                             "every interface) or IPv6 address, with or without brackets (::1, [::1]); host "
                             "names are not resolved (default: 127.0.0.1)")
    parser.add_argument("--port", type=port_argument, default=8000, help="TCP port, 1 to 65535 (default: 8000)")
    parser.add_argument("--output", default=default_output,
                        help=f"acquisition root directory, created when missing (default: {default_output})")
    parser.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    if "--check" in sys.argv[1:]:
        # Only the options and the root, before anything is built: help shown means nothing to run.
        try:
            args = parser.parse_args()
        except SystemExit as e:
            sys.exit(HELP_SHOWN if e.code in (0, None) else e.code)
        check_root(parser, args.output)
        return
    args = parser.parse_args()
    check_root(parser, args.output)

    import quillon_backend  # built by scripts/serve after the check above
    if not hasattr(quillon_backend, "Server"):
        print(f"quillon_backend {quillon_backend.__version__} has no Server yet; nothing to run.")
        return
    server = quillon_backend.Server((args.host, args.port), args.output)
    try:
        server.start()
    except (OSError, TimeoutError) as e:
        parser.exit(1, f"{parser.prog}: the server did not start on {args.host}:{args.port}: {e}\n")
    print(f"Serving on http://{args.host}:{args.port} (acquisitions in {args.output}); Ctrl+C stops.", flush=True)
    # SIGINT is the server's own: it drains and ends. SIGTERM stops it from here.
    terminated = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: terminated.set())
    try:
        while server.is_running() and not terminated.wait(0.5):
            pass
    except KeyboardInterrupt:  # a second Ctrl+C, once the server has given the signal back
        pass
    server.stop()


if __name__ == "__main__":
    main()
