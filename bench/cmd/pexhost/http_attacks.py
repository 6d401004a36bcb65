# HTTP attacks on pexhost binaries without credentials, one fresh process per row and binary:
# chunked bodies whose chunk line never ends, bodies for the object pool's API without its token,
# multipart uploads held before their last boundary, and a Redis peer that resets connections
# a relay publishes to. Per row, as in ws_attacks.py: the resident set at rest, its growth at the
# peak and 10 s after the attacker left, the console's slowest answer to a probe every 0.25 s,
# and whether the process lives; a table of all binaries ends the output.
#   /usr/bin/python3 bench/cmd/pexhost/http_attacks.py <pexhost> [<another pexhost>]
#       [--only chunked,pool,upload,reset] [--cores 0,1] [--cap-mib 4096]
import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory import free_port, status_of  # noqa: E402  (the memory benchmark's helpers)
from ws_attacks import run_rows  # noqa: E402  (rows, table)

POOL = ('{"list":[{"id":"pool","type":"utils.objstorage","conf":{"api-prefix":"/pool",'
        '"api-token":"pool-secret","trace-debug":1}}]}')
UPLOAD = ('{"list":[{"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up",'
          '"root":"pub","allow-anonymous":1}}]}')
RELAY = ('{"list":[{"id":"relay","type":"plgs.zavvrs.cellpull","conf":{'
         '"subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},'
         '"pubconf":{"conntype":"redis","connstr":"127.0.0.1:%d","pass":"pw-redis",'
         '"topic":"relay-out"}}}]}')
REDIS_AUTH = b"$4\r\nAUTH\r\n$8\r\npw-redis\r\n"


def in_parallel(fn, args):
    """fn(*a) for each a in args, each on a thread of its own; their results."""
    out = [None] * len(args)

    def one(i):
        out[i] = fn(*args[i])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(args))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def endless(port, lead, fill, secs):
    """A chunked POST sending `lead` and then `fill` without end for `secs`; True when the
    server closed the connection first."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(1)
    block = fill * (64 << 10)
    until = time.monotonic() + secs
    try:
        s.sendall((f"POST /plug/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n").encode() + lead)
        while time.monotonic() < until:
            try:
                s.send(block)
            except socket.timeout:
                continue  # the server reads no more; the connection stays held
        return False
    except OSError:
        return True
    finally:
        s.close()


def attack_chunked(port, lead, fill, conns=4, secs=20):
    closed = in_parallel(endless, [(port, lead, fill, secs)] * conns)
    return f"{sum(closed)} of {conns} closed by the server"


def post(port, path, body, secs=120):
    """The status of the answer to a POST of body (0 when none came)."""
    try:
        s = socket.create_connection(("127.0.0.1", port))
    except OSError:
        return 0
    try:
        s.settimeout(secs)
        s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   "Content-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode())
        s.sendall(body)
        return status_of(s, secs)
    except OSError:
        return status_of(s, 1)  # an answer before the whole body
    finally:
        s.close()


def zeros(size):
    n = size // 2
    return b"[" + b"0," * (n - 1) + b"0]"


def attack_pool(port):
    big, mid = zeros(30 << 20), zeros(20 << 20)
    statuses = in_parallel(post, [(port, "/pool/get", big)] * 6)
    statuses += [post(port, "/pool/get", mid) for _ in range(20)]
    counts = {}
    for st in statuses:
        counts[st] = counts.get(st, 0) + 1
    return f"answers {counts}"


def held_upload(port, size, secs, all_sent):
    """A multipart upload of a `size` file part whose closing boundary never comes, held for
    `secs` once every upload is sent; the status of an answer the server gave (0 when none)."""
    part = (b"--XyZbound\r\nContent-Disposition: form-data; name=\"upfile\"; "
            b"filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n")
    tail = b"\r\n--XyZbound--\r\n"
    s = socket.create_connection(("127.0.0.1", port))
    try:
        try:
            s.sendall(("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: multipart/form-data; boundary=XyZbound\r\n"
                       f"Content-Length: {len(part) + size + len(tail)}\r\n\r\n").encode() + part)
            chunk = b"u" * (1 << 20)
            left = size
            while left > 0:
                left -= s.send(chunk[:min(left, len(chunk))])
        except OSError:
            pass  # the server answered or closed before the whole part
        all_sent.wait(600)
        time.sleep(secs)  # they hold what they sent
        return status_of(s, 0.5)
    finally:
        s.close()


def attack_upload(port, clients=6, size=190 << 20, secs=5):
    all_sent = threading.Barrier(clients)
    statuses = in_parallel(held_upload, [(port, size, secs, all_sent)] * clients)
    return f"answers before the last boundary {statuses}"


def bound_listener(port):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(16)
    ls.settimeout(0.1)
    return ls


def resetting_redis(ls, resets, stop):
    """Answers each client's AUTH, then half-closes its connection and resets it: the client's
    next command is a write to a connection its peer has shut and reset."""
    while not stop.is_set():
        try:
            c, _ = ls.accept()
        except socket.timeout:
            continue
        try:
            c.settimeout(5)
            got = b""
            while REDIS_AUTH not in got:
                part = c.recv(4096)
                if not part:
                    break
                got += part
            if REDIS_AUTH in got:
                c.sendall(b"+OK\r\n")
                c.shutdown(socket.SHUT_WR)
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                resets.append(1)
        except OSError:
            pass
        c.close()


def attack_reset(port, source_port, redis_port, wanted=30, secs=120):
    """Feeds the relay's source while the Redis peer resets; until `wanted` resets, the
    relay's connection goes, or `secs`."""
    source, redis = bound_listener(source_port), bound_listener(redis_port)
    resets, stop = [], threading.Event()
    peer = threading.Thread(target=resetting_redis, args=(redis, resets, stop))
    until = time.monotonic() + secs
    fed = None
    try:
        while fed is None and time.monotonic() < until:
            try:
                fed, _ = source.accept()
            except socket.timeout:
                pass
        if fed is None:
            return "the relay did not dial its source"
        peer.start()  # resets while the relay has blocks to publish
        fed.settimeout(1)
        block = b"x" * (256 << 10)
        while len(resets) < wanted and time.monotonic() < until:
            try:
                fed.send(block)
            except socket.timeout:
                continue
            except OSError:
                return f"{len(resets)} resets, then the relay's source connection went"
        return f"{len(resets)} resets"
    finally:
        stop.set()
        if peer.is_alive():
            peer.join()
        if fed is not None:
            fed.close()
        source.close()
        redis.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="+")
    ap.add_argument("--only", default="chunked,pool,upload,reset")
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--cap-mib", type=float, default=4096)
    a = ap.parse_args()
    only = a.only.split(",")
    attacks = []
    if "chunked" in only:
        for name, lead, fill in (("chunk extension without end", b"1;", b"a"),
                                 ("chunk size digits without end", b"", b"0"),
                                 ("trailer line without end", b"0\r\n", b"a")):
            attacks.append((f"{name}, 4 conns",
                          lambda port, lead=lead, fill=fill: attack_chunked(port, lead, fill)))
    if "pool" in only:
        attacks.append(("pool API 6 x 30 + 20 x 20 MiB, no token", attack_pool, POOL))
    if "upload" in only:
        attacks.append(("uploads 6 x 190 MiB held", attack_upload, UPLOAD, ("pub",)))
    if "reset" in only:
        source_port, redis_port = free_port(), free_port()
        attacks.append(("Redis peer resets, relay publishes",
                      lambda port: attack_reset(port, source_port, redis_port),
                      RELAY % (source_port, redis_port)))
    run_rows([os.path.abspath(e) for e in a.exe], a.cores, a.cap_mib, attacks)


if __name__ == "__main__":
    main()
