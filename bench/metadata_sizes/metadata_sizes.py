"""Metadata as users and hostile senders write it, created with POST /acq and opened with
quillstore: PyYAML's dump of 2,048 channels sharing one block of 200 named registers; 621 bytes
of nested anchors (10^8 values were each alias written out); 150 KB of a list of 50,000 numbers
and 16 aliases of it; --numbers numbers (900,000 by default, 1.8 MB) in a flow list.

    metadata_sizes [--numbers N] [--rounds N]

The server runs as a user runs it: a Python process of its own that starts
quillon_backend.Server (its log lines go to /dev/null, its log files to a scratch directory).
For each text the figures are the size of the metadata.yml stored, against the text sent; how
far the server's resident memory rose during the request (its peak, reset before it), per byte
sent; and the time quillstore.Acquisition takes to open the acquisition (best of the rounds),
against the baseline measured in the same run: yaml.safe_load of the text sent, what Python
pays to read what was sent.
"""

import json
import os
import tempfile
import time
import http.client

import yaml

import bench_cli
import bench_server
import quillstore


PARAMS = {"model": "sondrelv1_evalr2", "channels": 2048, "windows": 4, "samples": 64}
SHORT = "params: {model: mavik, channels: 8, windows: 4, samples: 64}\n"


def cases(count):
    block = {f"reg_{k:03}": (37 * k) % 4096 for k in range(200)}
    board = yaml.safe_dump({"params": PARAMS, "registers": {f"ch{c}": block for c in range(2048)}})
    nested = [SHORT + "registers:", "  a0: &a0 [" + ", ".join(["lol"] * 10) + "]"]
    nested += [f"  a{k}: &a{k} [" + ", ".join([f"*a{k - 1}"] * 10) + "]" for k in range(1, 9)]
    aliased = SHORT + "registers:\n  anchor: &x [" + ", ".join(["1"] * 50_000) + "]\n  uses: [" + ", ".join(["*x"] * 16) + "]\n"
    numbers = SHORT + "registers: {numbers: [" + ",".join(["1"] * count) + "]}\n"
    return [("2,048 channels sharing 200 named registers (yaml.safe_dump)", board),
            ("nested anchors, 8 levels of 10 aliases", "\n".join(nested) + "\n"),
            ("a list of 50,000 numbers and 16 aliases of it", aliased),
            (f"{count:,} numbers in a flow list", numbers)]


class Server(bench_server.ServerProcess):
    def __init__(self, root):
        super().__init__(os.path.dirname(quillstore.__file__), root)  # quillon_backend is built beside it

    def create(self, name, metadata):
        """The status of POST /acq, and how far the server's resident memory rose meanwhile."""
        body = json.dumps({"metadata": metadata}).encode()
        held = self.reset_peak()
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        connection.request("POST", f"/acq?name={name}", body, {"Content-Type": "application/json"})
        status = connection.getresponse().status
        connection.close()
        return status, max(0, self.memory("VmHWM") - held)


def best(rounds, call):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    cli = bench_cli.parser(__doc__.split("\n\n")[0])
    cli.add_argument("--numbers", type=bench_cli.positive_int, default=900_000, metavar="N",
                     help="numbers in the flow list (default: 900000)")
    cli.add_argument("--rounds", type=bench_cli.positive_int, default=1, metavar="N",
                     help="opens of each acquisition, and reads of each text (best is shown; default: 1)")
    args = bench_cli.parse(cli)
    with tempfile.TemporaryDirectory(prefix="metadata_sizes_") as scratch:
        os.environ["XDG_DATA_HOME"] = os.path.join(scratch, "logs")  # the server's log files
        root = os.path.join(scratch, "root")
        os.mkdir(root)
        server = Server(root)
        try:
            for n, (name, text) in enumerate(cases(args.numbers)):
                status, risen = server.create(f"run{n}", text)
                if status != 200:
                    print(f"{name}: POST /acq answered {status}", flush=True)
                    continue
                path = os.path.join(root, f"run{n}")
                stored = os.path.getsize(os.path.join(path, "metadata.yml"))
                opened = best(args.rounds, lambda: quillstore.Acquisition(path))
                loaded = best(args.rounds, lambda: yaml.safe_load(text))
                print(f"{name}: {len(text)} bytes sent, {stored} stored ({stored / len(text):.2f} times), "
                      f"server memory risen {risen / 2**20:.1f} MiB ({risen / len(text):.1f} bytes a byte sent), "
                      f"opened in {opened:.3f} s", flush=True)
                print(f"    baseline: yaml.safe_load of the text sent {loaded:.3f} s; ratio {opened / loaded:.2f}",
                      flush=True)
        finally:
            server.close()


if __name__ == "__main__":
    main()
