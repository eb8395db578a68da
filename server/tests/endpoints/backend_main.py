"""A quillon_backend Server in a process of its own, beside the fake D2XX library.

The test starts this program with the fake's folder on LD_LIBRARY_PATH (the loader reads it
only at process start) and steers the fake through it: every line on standard input is a
JSON object, {"exec": code} or {"eval": expression}, run with `fake` (the fake's state),
`hold_open` and `server` in scope; each gets one JSON reply line on the file descriptor given
as the second argument ({"value": ...} or {"error": ...}). The first reply line is
{"port": N}. End of input stops the server and ends the program.

Usage: backend_main.py ACQUISITION_ROOT REPLY_FD
"""
import ctypes
import json
import os
import sys

u32 = ctypes.c_uint32


class Node(ctypes.Structure):  # FT_DEVICE_LIST_INFO_NODE
    _fields_ = [("flags", u32), ("type", u32), ("id", u32), ("loc_id", u32),
                ("serial_number", ctypes.c_char * 16), ("description", ctypes.c_char * 64),
                ("handle", ctypes.c_void_p)]


class FakeState(ctypes.Structure):  # FakeD2xxState of server/tests/links/fake_ftd2xx.h
    _fields_ = [("status", u32 * 13), ("purge_rx_status", u32), ("open_serial", ctypes.c_char * 32),
                ("device_count", u32), ("nodes", Node * 8), ("write_limit", u32),
                ("read_data", ctypes.c_uint8 * 64), ("read_length", u32),
                ("info_description", ctypes.c_char * 64), ("close_count", u32),
                ("log", (ctypes.c_char * 80) * 40), ("log_size", u32), ("baud_rate", u32),
                ("flow_control", u32), ("exclusive", u32), ("read_count", u32),
                ("rx_queue", u32)]


# Indices of FakeD2xxState.status
OPEN_EX, SET_DATA, SET_BAUD, SET_TIMEOUTS, SET_FLOW, PURGE, WRITE, READ, GET_DEVICE_INFO = range(9)

# The same library the server loads by this name.
library = ctypes.CDLL("libftd2xx.so")
library.fake_d2xx_state.restype = ctypes.POINTER(FakeState)
fake = library.fake_d2xx_state().contents
hold_open = library.fake_d2xx_hold_open

import quillon_backend  # noqa: E402  (after the fake is in place)
from reserved_ports import free_port  # noqa: E402


def main():
    root, reply_fd = sys.argv[1], int(sys.argv[2])
    replies = os.fdopen(reply_fd, "w", buffering=1)
    port = free_port()
    server = quillon_backend.Server(("127.0.0.1", port), root)
    server.start()
    replies.write(json.dumps({"port": port}) + "\n")
    scope = dict(globals(), server=server)
    for line in sys.stdin:
        request = json.loads(line)
        try:
            if "exec" in request:
                exec(request["exec"], scope)
                reply = {"value": None}
            else:
                reply = {"value": eval(request["eval"], scope)}
        except Exception as failure:  # reported to the test, which raises it
            reply = {"error": f"{type(failure).__name__}: {failure}"}
        replies.write(json.dumps(reply) + "\n")
    hold_open(0)
    server.stop()


if __name__ == "__main__":
    main()
