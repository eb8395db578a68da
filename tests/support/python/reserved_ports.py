"""Loopback ports for the servers the Python tests start."""
import socket

_reserved = []  # the sockets that keep the TCP ports given out bound


def free_port(family=socket.AF_INET, host="127.0.0.1", kind=socket.SOCK_STREAM):
    """A loopback port for a test's server. A TCP port stays bound here while this process
    lives (SO_REUSEADDR, never listening): the kernel gives it to no other socket meanwhile,
    while the server, which binds with SO_REUSEADDR, binds and listens on it. A port only found
    free and closed again could be taken by a test running in parallel before the server binds
    it, or after the server stopped while the test still connects to it.
    A UDP port is only found free: a socket kept bound beside a UDP receiver could take its
    datagrams."""
    s = socket.socket(family, kind)
    if kind != socket.SOCK_STREAM:
        with s:
            s.bind((host, 0))
            return s.getsockname()[1]
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0))
    _reserved.append(s)
    return s.getsockname()[1]
