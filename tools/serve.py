"""Runs a quillon_backend Server until Ctrl+C (the main job of scripts/serve)."""
import argparse
import os
import signal
import threading

import quillon_backend


def main():
    default_output = os.path.join(os.environ.get("XDG_DATA_HOME") or
                                  os.path.expanduser("~/.local/share"), "Corvane", "acquisitions")
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--output", default=default_output, help="acquisition root directory")
    args = parser.parse_args()

    if not hasattr(quillon_backend, "Server"):
        print(f"quillon_backend {quillon_backend.__version__} has no Server yet; nothing to run.")
        return
    os.makedirs(args.output, exist_ok=True)
    host = f"[{args.host}]" if ":" in args.host else args.host
    server = quillon_backend.Server((host, args.port), args.output)
    server.start()
    print(f"Serving on http://{host}:{args.port} (acquisitions in {args.output}); Ctrl+C stops.")
    stopped = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stopped.set())
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    while not stopped.wait(0.5):
        pass
    server.stop()


if __name__ == "__main__":
    main()
