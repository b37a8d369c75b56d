"""Whether a Wayland compositor serves clients yet: globals() speaks the
protocol's first exchange itself (the registry, then a sync whose done
event ends the list), as every client's start does. A socket that exists,
or a compositor window on the X display, proves less: weston makes both
before it answers a client, and a client that connects meanwhile waits in
the middle of that exchange.
"""
import socket
import struct
import time

_DISPLAY, _REGISTRY, _CALLBACK = 1, 2, 3


def _request(target, opcode, *words):
    body = b"".join(struct.pack("=I", w) for w in words)
    return struct.pack("=II", target, ((8 + len(body)) << 16) | opcode) + body


def globals_of(path, timeout=1.0):
    """The interface names the compositor at socket `path` announces, once
    its whole list has come; None when it does not answer it in `timeout`
    seconds (or cannot be reached)."""
    deadline = time.monotonic() + timeout
    try:
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    except OSError:
        return None
    with conn:
        try:
            conn.settimeout(timeout)
            conn.connect(path)
            conn.sendall(_request(_DISPLAY, 1, _REGISTRY) + _request(_DISPLAY, 0, _CALLBACK))
            data = b""
            names = set()
            while True:
                while len(data) >= 8:
                    target, word = struct.unpack_from("=II", data)
                    size, opcode = word >> 16, word & 0xFFFF
                    if size < 8 or len(data) < size:
                        break
                    body, data = data[8:size], data[size:]
                    if target == _REGISTRY and opcode == 0:
                        length = struct.unpack_from("=I", body, 4)[0]
                        names.add(body[8:8 + length - 1].decode(errors="replace"))
                    elif target == _CALLBACK and opcode == 0:
                        return names
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                conn.settimeout(left)
                chunk = conn.recv(65536)
                if not chunk:
                    return None
                data += chunk
        except OSError:
            return None


def serves(path, interfaces):
    """True once the compositor at `path` answers the first exchange in
    full and announces every one of `interfaces`."""
    names = globals_of(path)
    return names is not None and set(interfaces) <= names
