# WebSocket attacks on pexhost binaries, one fresh process per row and binary: a deeply nested
# message (its echo, or a publication nobody holds), a client taking a great many topics, clients
# holding half-sent large messages. Per row: the resident set at rest, its growth at the peak
# of the attack and 10 s after the attacker left, and the console's slowest answer to a probe
# every 0.25 s during the attack; a process past --cap-mib is killed. With several binaries the
# rows alternate between them and a table of all ends the output.
#   /usr/bin/python3 bench/cmd/pexhost/ws_attacks.py <pexhost> [<another pexhost>]
#       [--only nest,topics,halfsent] [--cores 0,1] [--cap-mib 4096]
import argparse
import asyncio
import base64
import glob
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory import free_port, memory  # noqa: E402  (the memory benchmark's helpers)

SERVICES = {"v2023": ("/ws/v2023", False), "service": ("/ws/service", True), "serv": ("/ws/serv", True)}
CONF = ('{"list":['
        '{"id":"wsa","type":"net.ws.serv.v2023","conf":{"serviceurl":"/ws/v2023"}},'
        '{"id":"wsb","type":"net.ws.service","conf":{"serviceurl":"/ws/service"}},'
        '{"id":"wsc","type":"net.ws.serv","conf":{"wsurl":"/ws/serv"}}]}')


def rss_mib(pid):
    """0 once the process is gone."""
    try:
        return memory(pid).get("VmRSS", 0) / 1024
    except OSError:
        return 0.0


class Watch:
    """Samples the resident set every 0.1 s, killing the process past `cap` MiB (the machine is
    shared), and probes the console every 0.25 s."""

    def __init__(self, pid, port, password, cap):
        self.pid, self.port, self.cap = pid, port, cap
        self.auth = "Basic " + base64.b64encode(b"admin:" + password.encode()).decode()
        self.peak, self.slowest, self.failed, self.capped, self.on = 0.0, 0.0, 0, False, True
        self.threads = [threading.Thread(target=self.sample), threading.Thread(target=self.probe)]
        for t in self.threads:
            t.start()

    def sample(self):
        while self.on:
            rss = rss_mib(self.pid)
            self.peak = max(self.peak, rss)
            if rss > self.cap and not self.capped:
                self.capped = True
                os.kill(self.pid, signal.SIGKILL)
            time.sleep(0.1)

    def probe(self):
        while self.on:
            req = urllib.request.Request(f"http://127.0.0.1:{self.port}/plug/status",
                                         headers={"Authorization": self.auth})
            t0 = time.monotonic()
            try:
                urllib.request.urlopen(req, timeout=30).read()
            except Exception:
                self.failed += 1
            self.slowest = max(self.slowest, time.monotonic() - t0)
            time.sleep(0.25)

    def stop(self):
        self.on = False
        for t in self.threads:
            t.join()


def nested(topic, size, depth):
    head = '{"__topic":"%s","d":%s' % (topic, "[" * depth)
    tail = "]" * depth + "}"
    n = max(0, (size - len(head) - len(tail)) // 2)
    return head + ",".join(["0"] * n) + tail


async def attack_nest(url, echo, depth, size):
    """Sends the nested message, then a small echo; the largest frame read until that echo."""
    async with websockets.connect(url, origin=url.replace("ws://", "http://").rsplit("/", 2)[0],
                                  max_size=None, ping_timeout=None, close_timeout=5) as ws:
        largest = 0
        try:
            await ws.send(nested("__ECHO" if echo else "t", size, depth))
            await ws.send('{"__topic":"__ECHO","ok":1}')
            while True:
                reply = await asyncio.wait_for(ws.recv(), 300)
                largest = max(largest, len(reply))
                if '"ok"' in reply:
                    return f"largest frame {largest} B"
        except websockets.ConnectionClosed:
            return f"closed {ws.close_code}, largest frame {largest} B"
        except asyncio.TimeoutError:
            return "no reply"


async def attack_topics(url, topics, messages):
    async with websockets.connect(url, origin=url.replace("ws://", "http://").rsplit("/", 2)[0],
                                  max_size=None, ping_timeout=None) as ws:
        per = topics // messages
        codes = []
        for m in range(messages):
            channels = ",".join("x%d" % i for i in range(m * per, (m + 1) * per))
            await ws.send('{"__topic":"/cmd","cmd":"subscribe","channels":"%s"}' % channels)
            reply = await asyncio.wait_for(ws.recv(), 300)
            codes.append('"code":-1' in reply.replace(" ", ""))
        return f"{sum(codes)} of {messages} replies refused some"


def attack_halfsent(port, path, clients, size, source="127.0.0.1"):
    socks, refused = [], 0
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                   f"Origin: http://127.0.0.1:{port}\r\n\r\n").encode())
        got = b""
        while not got.endswith(b"\r\n\r\n"):
            b = s.recv(1)
            if not b:
                break
            got += b
        head = bytes([0x81, 0xFF]) + size.to_bytes(8, "big") + b"\0\0\0\0"  # zero mask
        try:
            s.sendall(head)
            chunk = b"x" * (1 << 20)
            left = size - 1
            while left > 0:
                n = s.send(chunk[:min(left, len(chunk))])
                left -= n
        except OSError:
            refused += 1
        socks.append(s)
    return socks, refused


def run(exe, cores, cap, name, attack, conf=CONF, dirs=()):
    """One row on a fresh process in a folder of its own with `dirs`; its figures, printed."""
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="pex_wsatk_") as work:
        for d in dirs:
            os.makedirs(os.path.join(work, d))
        path = os.path.join(work, "conf.json")
        with open(path, "w") as f:
            f.write(conf)
        with open(os.path.join(work, "out.log"), "w") as log, subprocess.Popen(
                ["taskset", "-c", cores, exe, "-configfile", path, "-ewsaddr",
                 f"127.0.0.1:{port}"], cwd=work, stdout=log, stderr=log) as proc:
            try:
                row = measure(proc, work, port, cap, attack)
                print(f"{name:34s} {exe}: {row_text(row)}", flush=True)
                return row
            finally:
                proc.terminate()


def measure(proc, work, port, cap, attack):
    until = time.time() + 30
    while not glob.glob(os.path.join(work, "*.password")) and time.time() < until:
        time.sleep(0.1)
    time.sleep(3)  # settles after its start
    password = open(glob.glob(os.path.join(work, "*.password"))[0]).read().strip()
    rest = rss_mib(proc.pid)
    watch = Watch(proc.pid, port, password, cap)
    try:
        outcome = attack(port)
        peak = watch.peak
        time.sleep(10)
        after = rss_mib(proc.pid)
    finally:
        watch.stop()
    alive = proc.poll() is None
    return {"rest": rest, "peak": max(peak, watch.peak) - rest,
            "after": after - rest if alive else None, "slowest": watch.slowest * 1000,
            "failed": watch.failed, "capped": watch.capped, "alive": alive,
            "code": proc.returncode, "outcome": outcome}


def row_text(r):
    after = "gone" if r["after"] is None else f"+{r['after']:8.1f} MiB"
    return (f"rest {r['rest']:7.1f} MiB  peak +{r['peak']:8.1f} MiB  10 s after {after}"
            f"  slowest probe {r['slowest']:7.0f} ms  probes failed {r['failed']}"
            f"  alive {fate(r)}  ({r['outcome']})")


def fate(r):
    if r["capped"]:
        return "killed at the cap"
    return "yes" if r["alive"] else f"no (exit {r['code']})"  # -N: ended by signal N


def print_table(exes, rows):
    """rows: (name, [figures per binary]); a markdown table, a column per binary."""
    print("\n| attack | " + " | ".join(f"{e}: peak / 10 s after / slowest probe / alive"
                                     for e in exes) + " |")
    print("|---" * (len(exes) + 1) + "|")
    for name, figures in rows:
        cells = []
        for r in figures:
            after = "gone" if r["after"] is None else f"+{r['after']:.1f} MiB"
            cells.append(f"+{r['peak']:.1f} MiB / {after} / {r['slowest']:.0f} ms / {fate(r)}")
        print(f"| {name} | " + " | ".join(cells) + " |")


def run_rows(exes, cores, cap, attacks):
    """Each attack (name, run[, conf, dirs]) on every binary in turn, then the table."""
    rows = []
    for name, *how in attacks:
        rows.append((name, [run(exe, cores, cap, name, *how) for exe in exes]))
    print_table(exes, rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="+")
    ap.add_argument("--only", default="nest,topics,halfsent")
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--cap-mib", type=float, default=4096)
    a = ap.parse_args()
    only = a.only.split(",")
    attacks = []
    for svc, (path, echo) in SERVICES.items():
        url = lambda port, p=path: f"ws://127.0.0.1:{port}{p}"
        if "nest" in only:
            for depth, size in ((500, 256 << 10), (120, 512 << 10), (500, 2 << 20)):
                attacks.append((f"nest {depth} levels {size >> 10} KiB {svc}",
                              lambda port, depth=depth, size=size, u=url, e=echo:
                                  asyncio.run(attack_nest(u(port), e, depth, size))))
        if "topics" in only:
            attacks.append((f"topics 200000 in 8 messages {svc}",
                          lambda port, u=url: asyncio.run(attack_topics(u(port), 200000, 8))))
    if "halfsent" in only:
        for clients, size in ((30, 16 << 20), (60, 1 << 20)):
            def hold(port, clients=clients, size=size):
                socks, refused = attack_halfsent(port, "/ws/v2023", clients, size)
                time.sleep(3)  # they hold what they sent
                for s in socks:
                    s.close()
                return f"{refused} of {clients} refused while sending"
            attacks.append((f"halfsent {clients} x {size >> 20} MiB v2023", hold))
    run_rows([os.path.abspath(e) for e in a.exe], a.cores, a.cap_mib, attacks)


if __name__ == "__main__":
    main()
