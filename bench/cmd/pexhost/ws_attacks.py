# WebSocket attacks on the pexhost binary, one fresh process per row: a deeply nested message
# (its echo, or a publication nobody holds), a client taking a great many topics, clients
# holding half-sent large messages. Per row: the resident set at rest, its growth at the peak
# of the attack and 10 s after the attacker left, and the console's slowest answer to a probe
# every 0.25 s during the attack.
#   /usr/bin/python3 bench/cmd/pexhost/ws_attacks.py <pexhost> [--only nest,topics,halfsent] [--cores 0,1]
import argparse
import asyncio
import base64
import glob
import os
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
    return memory(pid)["VmRSS"] / 1024


class Watch:
    """Samples the resident set every 0.1 s and probes the console every 0.25 s."""

    def __init__(self, pid, port, password):
        self.pid, self.port = pid, port
        self.auth = "Basic " + base64.b64encode(b"admin:" + password.encode()).decode()
        self.peak, self.slowest, self.failed, self.on = 0.0, 0.0, 0, True
        self.threads = [threading.Thread(target=self.sample), threading.Thread(target=self.probe)]
        for t in self.threads:
            t.start()

    def sample(self):
        while self.on:
            self.peak = max(self.peak, rss_mib(self.pid))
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
        await ws.send(nested("__ECHO" if echo else "t", size, depth))
        await ws.send('{"__topic":"__ECHO","ok":1}')
        largest = 0
        try:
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


def attack_halfsent(port, path, clients, size):
    socks, refused = [], 0
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", port))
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


def run(exe, cores, name, attack):
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="pex_wsatk_") as work:
        conf = os.path.join(work, "conf.json")
        with open(conf, "w") as f:
            f.write(CONF)
        with open(os.path.join(work, "out.log"), "w") as log, subprocess.Popen(
                ["taskset", "-c", cores, exe, "-configfile", conf, "-ewsaddr",
                 f"127.0.0.1:{port}"], cwd=work, stdout=log, stderr=log) as proc:
            try:
                print(f"{name:34s} {measure(proc, work, port, attack)}", flush=True)
            finally:
                proc.terminate()


def measure(proc, work, port, attack):
    until = time.time() + 30
    while not glob.glob(os.path.join(work, "*.password")) and time.time() < until:
        time.sleep(0.1)
    time.sleep(3)  # settles after its start
    password = open(glob.glob(os.path.join(work, "*.password"))[0]).read().strip()
    rest = rss_mib(proc.pid)
    watch = Watch(proc.pid, port, password)
    outcome = attack(port)
    peak = watch.peak
    time.sleep(10)
    after = rss_mib(proc.pid)
    watch.stop()
    return (f"rest {rest:7.1f} MiB  peak +{max(peak, watch.peak) - rest:8.1f} MiB"
            f"  10 s after +{after - rest:8.1f} MiB  slowest probe {watch.slowest * 1000:7.0f} ms"
            f"  probes failed {watch.failed}  alive {proc.poll() is None}  ({outcome})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--only", default="nest,topics,halfsent")
    ap.add_argument("--cores", default="0,1")
    a = ap.parse_args()
    exe = os.path.abspath(a.exe)
    only = a.only.split(",")
    for svc, (path, echo) in SERVICES.items():
        url = lambda port, p=path: f"ws://127.0.0.1:{port}{p}"
        if "nest" in only:
            for depth, size in ((500, 256 << 10), (120, 512 << 10)):
                run(exe, a.cores, f"nest {depth} levels {size >> 10} KiB {svc}",
                    lambda port, depth=depth, size=size, u=url, e=echo:
                        asyncio.run(attack_nest(u(port), e, depth, size)))
        if "topics" in only:
            run(exe, a.cores, f"topics 200000 in 8 messages {svc}",
                lambda port, u=url: asyncio.run(attack_topics(u(port), 200000, 8)))
    if "halfsent" in only:
        for clients, size in ((30, 16 << 20), (60, 1 << 20)):
            def hold(port, clients=clients, size=size):
                socks, refused = attack_halfsent(port, "/ws/v2023", clients, size)
                time.sleep(3)  # they hold what they sent
                for s in socks:
                    s.close()
                return f"{refused} of {clients} refused while sending"
            run(exe, a.cores, f"halfsent {clients} x {size >> 20} MiB v2023", hold)


if __name__ == "__main__":
    main()
