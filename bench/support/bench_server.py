"""A server of the build's quillon_backend in a process of its own, as the Python benchmarks run
it: started on a free loopback port and ready once it answers HTTP, with its CPU time and memory
read from /proc, and stopped when its standard input closes."""
import os
import resource
import socket
import subprocess
import sys

# The server process: writes to the descriptor it is given once it answers HTTP, then serves until
# its standard input closes.
SCRIPT = """
import os, sys
sys.path.insert(0, sys.argv[1])
import quillon_backend
server = quillon_backend.Server(("127.0.0.1", int(sys.argv[3])), sys.argv[2])
server.start()
os.write(int(sys.argv[4]), b"ready")
os.close(int(sys.argv[4]))
sys.stdin.read()
server.stop()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    def __init__(self, module_dir, root, address_space=None):
        """`module_dir`: where quillon_backend is built; `address_space`: a limit on the process's
        address space from its start, as `prlimit --as` sets it."""
        self.port = free_port()
        ready_r, ready_w = os.pipe()

        def limit():
            if address_space is not None:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

        self.process = subprocess.Popen(
            [sys.executable, "-c", SCRIPT, module_dir, root, str(self.port), str(ready_w)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(ready_w,),
            preexec_fn=limit)
        os.close(ready_w)
        with os.fdopen(ready_r, "rb") as ready:
            if ready.read() != b"ready":
                raise RuntimeError(f"the server on {root} did not start")

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def memory(self, key):
        """A figure of /proc/PID/status in bytes ("VmRSS", "VmHWM")."""
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def reset_peak(self):
        """The peak resident size starts again from the size now; returns that size."""
        with open(f"/proc/{self.process.pid}/clear_refs", "w") as clear:
            clear.write("5")
        return self.memory("VmRSS")

    def alive(self):
        return self.process.poll() is None

    def close(self):
        if self.alive():
            self.process.stdin.close()
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.process.wait()
