# Uploads held before their closing boundary on the pexhost binary: N clients each send a large
# file part and stop; the resident set at rest, at the peak and 10 s after they left, the
# console's slowest answer meanwhile, and then one upload of the same size finished and checked.
#   /usr/bin/python3 bench/cmd/pexhost/upload_hold.py <pexhost> [--clients 6] [--mib 190] [--cores 0,1]
import argparse
import glob
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory import free_port  # noqa: E402
from ws_attacks import Watch, rss_mib  # noqa: E402  (the WebSocket load script's probes)

TOKEN = "bench-token"
CONF = ('{"list":[{"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up/",'
        '"root":"%s","auth-token":"' + TOKEN + '"}}]}')
BLOCK = bytes(range(256)) * 4096  # 1 MiB


def head(port, size):
    part = (b"--BnD\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"u\"\r\n\r\n")
    tail = b"\r\n--BnD--\r\n"
    req = (f"POST /up/?filename=big.bin HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           f"Authorization: Bearer {TOKEN}\r\nContent-Type: multipart/form-data; boundary=BnD\r\n"
           f"Content-Length: {len(part) + size + len(tail)}\r\nConnection: close\r\n\r\n")
    return req.encode() + part, tail


def send_part(port, mib):
    s = socket.create_connection(("127.0.0.1", port))
    first, tail = head(port, mib << 20)
    s.sendall(first)
    for _ in range(mib):
        s.sendall(BLOCK)
    return s, tail


def held(port, clients, mib):
    socks = [send_part(port, mib)[0] for _ in range(clients)]
    time.sleep(3)  # they hold what they sent
    for s in socks:
        s.close()
    return f"{clients} x {mib} MiB held"


def finished(port, mib, root):
    s, tail = send_part(port, mib)
    s.sendall(tail)
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    s.close()
    path = os.path.join(root, "big.bin")
    whole = os.path.exists(path) and os.path.getsize(path) == mib << 20
    if whole:
        with open(path, "rb") as f:
            whole = all(f.read(len(BLOCK)) == BLOCK for _ in range(mib))
    return f"{reply.split(b' ', 2)[1].decode()} stored whole {whole}"


def run(exe, cores, name, attack):
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="pex_upload_") as work:
        root = os.path.join(work, "pub")
        conf = os.path.join(work, "conf.json")
        with open(conf, "w") as f:
            f.write(CONF % root)
        with open(os.path.join(work, "out.log"), "w") as log, subprocess.Popen(
                ["taskset", "-c", cores, exe, "-configfile", conf, "-ewsaddr",
                 f"127.0.0.1:{port}"], cwd=work, stdout=log, stderr=log) as proc:
            try:
                until = time.time() + 30
                while not glob.glob(os.path.join(work, "*.password")) and time.time() < until:
                    time.sleep(0.1)
                time.sleep(3)  # settles after its start
                password = open(glob.glob(os.path.join(work, "*.password"))[0]).read().strip()
                rest = rss_mib(proc.pid)
                watch = Watch(proc.pid, port, password)
                outcome = attack(port, root)
                time.sleep(10)
                after = rss_mib(proc.pid)
                watch.stop()
                print(f"{name:28s} rest {rest:7.1f} MiB  peak +{watch.peak - rest:8.1f} MiB"
                      f"  10 s after +{after - rest:8.1f} MiB  slowest probe"
                      f" {watch.slowest * 1000:7.0f} ms  probes failed {watch.failed}"
                      f"  alive {proc.poll() is None}  ({outcome})", flush=True)
            finally:
                proc.terminate()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--clients", type=int, default=6)
    ap.add_argument("--mib", type=int, default=190)
    ap.add_argument("--cores", default="0,1")
    a = ap.parse_args()
    exe = os.path.abspath(a.exe)
    run(exe, a.cores, f"held {a.clients} x {a.mib} MiB",
        lambda port, root: held(port, a.clients, a.mib))
    run(exe, a.cores, f"finished 1 x {a.mib} MiB", lambda port, root: finished(port, a.mib, root))


if __name__ == "__main__":
    main()
