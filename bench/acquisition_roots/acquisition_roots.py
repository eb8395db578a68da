"""The server's cost of large acquisition roots: GET /acq/show-all and GET /acq/list of roots of
--largest / 20, --largest / 5 and --largest acquisitions (5,000, 20,000 and 100,000 by default),
and requests at once under a limit on address space.

    acquisition_roots [--largest N] [--baseline DIR]

Each server runs as a user runs it: a Python process of its own that starts
quillon_backend.Server on the root (its log lines go to /dev/null, its log files to a scratch
directory), one server per root, asked over HTTP/1.1 one request at a time. For each request the
figures are the server process's CPU time (user and system, all of its threads), the time until
the whole answer has come, the answer's size, and how far the server's resident memory rose
above what it held before the request (its peak, reset before each request). The CPU time per
acquisition shows whether a request's work grows with the root in proportion.

The baseline, measured in the same run on the same root, is what any listing must do: a plain
Python listing of the root (os.scandir, and a stat of each entry's metadata.yml); the ratio is
the request's CPU time over the baseline's.

The last lines start a server with its address space limited (as `prlimit --as` does) and tell
whether it lived and how many of its answers were 200, whole: on the smallest root under 2 GB, ten GET
/acq/show-all at once, then a choice of output and a UDP connect (each needs a thread of its
own); on the largest root under 4 GB, a hundred GET /acq/list at once.

--baseline DIR runs the same with the quillon_backend module found in DIR (another build's
build/python), in the same run, after this build's.
"""

import http.client
import os
import sys
import tempfile
import threading
import time

import bench_cli
import bench_server

METADATA = "params:\n  model: mavik\n  channels: 8\n  windows: 4\n  samples: 64\nregisters: {}\n"


def make_root(path, count):
    os.makedirs(path)
    for i in range(count):
        directory = os.path.join(path, f"acquisition_{i:06d}")
        os.mkdir(directory)
        with open(os.path.join(directory, "metadata.yml"), "w") as out:
            out.write(METADATA)


class Server(bench_server.ServerProcess):
    def get(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        connection.request("GET", path)
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        return answer.status, len(body)

    def request(self, method, path):
        """The status of one request without a body."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        connection.request(method, path)
        answer = connection.getresponse()
        answer.read()
        connection.close()
        return answer.status

    def measure(self, path):
        """CPU seconds, wall seconds, answer bytes and resident memory risen, of one request."""
        held = self.reset_peak()
        cpu = self.cpu_seconds()
        start = time.perf_counter()
        status, size = self.get(path)
        wall = time.perf_counter() - start
        if status != 200:
            raise RuntimeError(f"{path}: status {status}")
        return self.cpu_seconds() - cpu, wall, size, max(0, self.memory("VmHWM") - held)


def requests_under_a_limit(module_dir, root, limit, count, path, then=()):
    """Whether a server started under `limit` bytes of address space lived through `count` GET
    `path` at once, followed by the PUT requests `then` one after another; and how many answers
    were 200 (for the GETs, whole: as long as the answer to the same request alone)."""
    server = Server(module_dir, root, limit)
    try:
        whole = server.get(path)[1]
        answers = []

        def ask():
            try:
                answers.append(server.get(path))
            except (OSError, http.client.HTTPException):
                answers.append(None)

        threads = [threading.Thread(target=ask) for _ in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        good = sum(1 for a in answers if a == (200, whole))
        for request in then:
            try:
                good += server.request("PUT", request) == 200
            except (OSError, http.client.HTTPException):
                pass
        return server.alive(), good
    finally:
        server.close()


def plain_listing(root):
    """CPU seconds of the least a listing does: the root's entries and a stat of each metadata.yml."""
    start = time.process_time()
    found = 0
    with os.scandir(root) as entries:
        for entry in entries:
            try:
                os.stat(os.path.join(entry.path, "metadata.yml"))
                found += 1
            except OSError:
                pass
    return time.process_time() - start


def run(label, module_dir, roots):
    print(f"{label} ({module_dir})")
    for count, root in roots:
        server = Server(module_dir, root)
        try:
            for path in ("/acq/show-all", "/acq/list"):
                cpu, wall, size, risen = server.measure(path)
                plain = plain_listing(root)
                print(f"GET {path}, {count} acquisitions: CPU {cpu:.2f} s ({cpu / count * 1e6:.1f} us each), "
                      f"wall {wall:.2f} s, answer {size / 1e6:.2f} MB, memory risen {risen / 1e6:.1f} MB")
                print(f"    baseline: plain Python listing of the root (scandir, stat of each metadata.yml): "
                      f"CPU {plain:.3f} s; ratio {cpu / max(plain, 1e-6):.1f}", flush=True)
        finally:
            server.close()
    count, root = roots[0]
    # The board's address takes nothing: a UDP link opens without a peer.
    then = ("/server/data-format?model=mavik&events=fa5a&answers=eb0b", "/acq/output?name=acquisition_000000",
            f"/connection/udp?board=127.0.0.1:{bench_server.free_port()}&receiver=127.0.0.1:{bench_server.free_port()}")
    alive, good = requests_under_a_limit(module_dir, root, 2_000_000_000, 10, "/acq/show-all", then)
    print(f"10 GET /acq/show-all of {count} at once under a 2 GB address-space limit, then a choice of output "
          f"and a UDP connect: server {'lived' if alive else 'ENDED'}, {good} of {10 + len(then)} answers 200",
          flush=True)
    count, root = roots[-1]
    alive, good = requests_under_a_limit(module_dir, root, 4_000_000_000, 100, "/acq/list")
    print(f"100 GET /acq/list of {count} at once under a 4 GB address-space limit: server "
          f"{'lived' if alive else 'ENDED'}, {good} of 100 answers 200", flush=True)


def main():
    cli = bench_cli.parser(__doc__.split("\n\n")[0])
    cli.add_argument("--largest", type=bench_cli.positive_int, default=100_000, metavar="N",
                     help="acquisitions of the largest root; the others hold 1/20 and 1/5 of it (default: 100000)")
    cli.add_argument("--baseline", metavar="DIR",
                     help="a directory holding another build's quillon_backend module, run after this one")
    args = bench_cli.parse(cli)
    if args.baseline and not os.path.isdir(args.baseline):
        cli.error(f"argument --baseline: {args.baseline} is not a directory")
    this_build = os.path.dirname(__import__("quillon_backend").__file__)
    sizes = sorted({max(1, args.largest // 20), max(1, args.largest // 5), args.largest})
    with tempfile.TemporaryDirectory(prefix="acquisition_roots_") as scratch:
        os.environ["XDG_DATA_HOME"] = os.path.join(scratch, "logs")  # the servers' log files
        roots = []
        for count in sizes:
            root = os.path.join(scratch, f"root{count}")
            make_root(root, count)
            roots.append((count, root))
        run("this build", this_build, roots)
        if args.baseline:
            run("baseline", os.path.abspath(args.baseline), roots)


if __name__ == "__main__":
    main()
