# Two attacks on the console of the pexhost binary, with the admin asking for a console page
# every 0.25 s from 127.0.0.1 meanwhile (answers, slowest):
#   heads: 1,100 requests with 1 MiB heads to distinct paths, no login; VmRSS at rest, highest,
#          and 20 s after the last request.
#   flood: anonymous requests from 127.0.0.2 on paths of other plug-ins and unknown paths for
#          10 s, beside a declared console on its default limits; a file server's client
#          (127.0.0.3) fetches a file every second.
#   python3 bench/cmd/pexhost/console_attacks.py <pexhost> [<another pexhost>] [--runs 1]
# Each binary runs pinned to --cores (default 0,1) in a fresh folder.
import argparse
import base64
import contextlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from memory import free_port, memory, status_of

PASSWORD = "pw-bench"


def rss_mib(pid):
    return memory(pid)["VmRSS"] / 1024


def request(port, head, source="127.0.0.1", timeout=30):
    """Sends one request head; the status of the answer (0 when none came)."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                     source_address=(source, 0))
    except OSError:
        return 0
    try:
        s.sendall(head)
        return status_of(s, timeout)
    except OSError:
        return 0
    finally:
        s.close()


def get(path, auth=False):
    head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    if auth:
        creds = base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
        head += f"Authorization: Basic {creds}\r\n"
    return (head + "\r\n").encode()


class Probe(threading.Thread):
    """The admin: a console page every `every` seconds, the paths in turn, until stopped."""

    def __init__(self, port, paths=("/plug/status",), every=0.25):
        super().__init__(daemon=True)
        self.port, self.paths, self.every = port, paths, every
        self.stop = threading.Event()
        self.statuses, self.slowest = [], 0.0

    def run(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            path = self.paths[len(self.statuses) % len(self.paths)]
            self.statuses.append(request(self.port, get(path, auth=True)))
            took = time.monotonic() - t0
            self.slowest = max(self.slowest, took)
            self.stop.wait(max(0.0, self.every - took))

    def summary(self):
        ok = sum(1 for s in self.statuses if s == 200)
        return f"admin {ok}/{len(self.statuses)} answered 200, slowest {self.slowest * 1000:.0f} ms"


@contextlib.contextmanager
def pexhost(exe, cores, conf, files=(), prepare=None, nofile=None):
    """The binary running in a fresh folder with the declarations and files (and what
    prepare(folder) makes there), under a descriptor limit when `nofile` is given; (pid, port)."""
    work = tempfile.mkdtemp(prefix="pex_console_")
    port = free_port()
    for name, text in [("appvars.json", '{"webctrl.auth-password":"%s"}' % PASSWORD),
                       ("appconf.json", conf), *files]:
        os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    if prepare:
        prepare(work)
    limit = ["prlimit", f"--nofile={nofile}:{nofile}"] if nofile else []
    with open(os.path.join(work, "out.log"), "w") as log:
        proc = subprocess.Popen(["taskset", "-c", cores, *limit, exe, "-configfile",
                                 "appconf.json", "-ewsaddr", f"127.0.0.1:{port}"], cwd=work,
                                stdout=log, stderr=log)
        try:
            until = time.time() + 60
            while request(port, get("/echo"), timeout=1) == 0:
                if time.time() > until:
                    sys.exit(f"{exe}: the console did not answer")
                time.sleep(0.1)
            time.sleep(3)  # settles after its start
            yield proc.pid, port
        finally:
            proc.terminate()
            proc.wait()
            shutil.rmtree(work, ignore_errors=True)


def heads(exe, cores):
    with pexhost(exe, cores, "[]") as (pid, port):
        rest = rss_mib(pid)
        probe = Probe(port)
        probe.start()
        # 32 fields of 32 KiB: a head of 1 MiB within the server's bounds.
        pad = "".join(f"X-Pad-{i}: {'a' * 32000}\r\n" for i in range(32))
        highest = rest
        lock = threading.Lock()
        statuses = {}

        def send(first, n):
            nonlocal highest
            for i in range(first, first + n):
                status = request(port, (f"GET /h5/{i} HTTP/1.1\r\nHost: 127.0.0.1\r\n{pad}"
                                        "Connection: close\r\n\r\n").encode())
                with lock:
                    statuses[status] = statuses.get(status, 0) + 1
                    highest = max(highest, rss_mib(pid))

        senders = [threading.Thread(target=send, args=(k * 275, 275)) for k in range(4)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        probe.stop.set()
        probe.join()
        time.sleep(20)  # what stays
        after = rss_mib(pid)
        print(f"  heads: VmRSS at rest {rest:.0f} MiB, highest {highest:.0f} (+{highest - rest:.0f}),"
              f" 20 s later {after:.0f} (+{after - rest:.0f}); answers {statuses}; {probe.summary()}")


def flood(exe, cores):
    conf = ('[{"id":"ctrl2","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:%d"}},'
            '{"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/files/","path":"pub"}}]'
            % free_port())
    # The file server's own folder: the working folder holds the host's files.
    with pexhost(exe, cores, conf, [("pub/a.txt", "file")]) as (pid, port):
        rest = rss_mib(pid)
        stop = threading.Event()
        counts = {}
        lock = threading.Lock()

        def attacker(k):
            n = 0
            while not stop.is_set():
                path = "/files/a.txt" if n % 2 else f"/nowhere/{k}-{n}"
                status = request(port, get(path), source="127.0.0.2", timeout=5)
                with lock:
                    counts[status] = counts.get(status, 0) + 1
                n += 1

        attackers = [threading.Thread(target=attacker, args=(k,)) for k in range(4)]
        for t in attackers:
            t.start()
        # Five pages in turn: each comes every 1.25 s, within the admin's own 2/s a path.
        probe = Probe(port, ("/plug/status", "/plug/statuslist", "/plug/warning",
                             "/plug/changed", "/echo"))
        probe.start()
        files = []
        t0 = time.monotonic()
        for _ in range(8):
            files.append(request(port, get("/files/a.txt"), source="127.0.0.3"))
            time.sleep(1)
        stop.set()
        probe.stop.set()
        for t in attackers:
            t.join()
        probe.join()
        secs = time.monotonic() - t0
        highest = rss_mib(pid)
        total = sum(counts.values())
        print(f"  flood: {total / secs:.0f} req/s from the attacker, answers {counts};"
              f" file client {sum(1 for s in files if s == 200)}/8 answered 200;"
              f" {probe.summary()}; VmRSS {rest:.0f} -> {highest:.0f} MiB")


def main():
    ap = argparse.ArgumentParser(description="the console's head and flood attacks")
    ap.add_argument("--cores", default="0,1", help="CPUs the binary runs on")
    ap.add_argument("--runs", type=int, default=1, help="rounds over the binaries")
    ap.add_argument("binaries", nargs="+", help="pexhost binaries, run in turn")
    args = ap.parse_args()
    for _ in range(args.runs):
        for exe in map(os.path.abspath, args.binaries):
            print(exe)
            heads(exe, args.cores)
            flood(exe, args.cores)


if __name__ == "__main__":
    main()
