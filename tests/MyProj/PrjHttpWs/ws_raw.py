# Raw WebSocket clients of the tests, for what a library client cannot be made to do: stop
# reading (with a tiny receive buffer, so the server's writes stall soon) or answer nothing,
# not even a ping; and whether the server has closed such a socket, seen from the kernel
# without reading what waits before the close. Imported by the tests' client scripts.
import asyncio
import base64
import json
import os
import socket
import time

TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8


def connect(host, port, path, origin=None, rcvbuf=4096):
    """Opens a socket with its handshake done; raises ConnectionError with the status."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect((host, port))
    key = base64.b64encode(os.urandom(16)).decode()
    head = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
    if origin:
        head += f"Origin: {origin}\r\n"
    s.sendall((head + "\r\n").encode())
    got = b""
    while not got.endswith(b"\r\n\r\n"):  # byte by byte: nothing of a frame is taken
        b = s.recv(1)
        if not b:
            raise ConnectionError("closed during the handshake")
        got += b
    status = int(got.split(b" ")[1])
    if status != 101:
        s.close()
        raise ConnectionError(f"status {status}")
    return s


def send_text(s, text):
    data = text.encode()
    mask = os.urandom(4)
    n = len(data)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 65536:
        head = bytes([0x81, 0xFE]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x81, 0xFF]) + n.to_bytes(8, "big")
    s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def _recv_exact(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise ConnectionError("closed")
        out += b
    return out


def read_text(s):
    """The payload of the next frame (unfragmented, unmasked, as servers send)."""
    _, b1 = _recv_exact(s, 2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(_recv_exact(s, 2), "big")
    elif n == 127:
        n = int.from_bytes(_recv_exact(s, 8), "big")
    return _recv_exact(s, n).decode()


def command(s, doc):
    """Sends a command and reads its reply; nothing else may be on the way to this socket."""
    send_text(s, json.dumps(doc))
    return json.loads(read_text(s))


def closed_by_server(s):
    """The server's FIN or RST has arrived (unread data before it does not matter)."""
    return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] in (TCP_CLOSE, TCP_CLOSE_WAIT)


async def wait_closed(socks, limit=60):
    """Whether the server closed every socket within `limit` seconds (polled every 50 ms)."""
    end = time.monotonic() + limit
    while not all(closed_by_server(s) for s in socks):
        if time.monotonic() > end:
            return False
        await asyncio.sleep(0.05)
    return True
