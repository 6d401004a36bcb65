# Attacks in which one address (127.0.0.2), or many (127.0.0.2 to 127.0.0.17), try to take a
# shared resource of the pexhost binary whole, or send it what it would hold whole, at full
# scale, one fresh process per row and binary, beside a relay (TCP source -> plgs.zavvrs.cellpull
# -> TCP rovers) fed 100 frames a second; and a NAT of many rovers behind one address. Per row:
# the admin's slowest answer to a console probe every 0.25 s from 127.0.0.1 (and at rest),
# whether a rover that connects during the attack is served and the rovers connected before
# lost nothing, whether a lighter client (127.0.0.18) gets a small file and a 20 KiB WebSocket
# message through, the resident set's growth at the peak and 10 s after the attackers left, the
# descriptors at rest and then, and the exit code on SIGTERM. The binary runs pinned to
# --cores, this script and its peers (a mosquitto of its own included) on --attacker-cores;
# --runs repeats each row (binaries alternating) and the table shows medians.
#   /usr/bin/python3 bench/cmd/pexhost/share_attacks.py <pexhost> [<another pexhost>]
#       [--only idle-rover,idle-tcpsvr,idle-console,downloads,budget,starved,heads,mqtt,redis,
#        listing,idle-console-many,idle-rover-many,readers-many,bodies-many,budget-two,nat-1000,
#        nat-5000,admin-bodies,forms] [--runs 1] [--cores 0,1] [--attacker-cores 2-7]
#       [--cap-mib 4096]
import argparse
import asyncio
import os
import statistics
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_attacks import PASSWORD, get, pexhost, request  # noqa: E402  (process, requests)
from memory import free_port, wait_listening  # noqa: E402
from ws_attacks import Watch, attack_halfsent, rss_mib  # noqa: E402  (RSS cap and probe)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../../tests/pkg/sp/zavvrs"))
from vrs_service import crc24q  # noqa: E402  (the RTCM 3 frame check)

ATTACKER = "127.0.0.2"
MANY = ["127.0.0.%d" % (2 + i) for i in range(16)]
LIGHTER = "127.0.0.18"
RELAY = ('{"id":"relay","type":"plgs.zavvrs.cellpull","conf":{'
         '"subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},'
         '"pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}}')
FILES = '{"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/files/","path":"pub"}}'
TOPICS = '{"id":"ws","type":"net.ws.service","conf":{"serviceurl":"/ws"}}'
UPLOAD = ('{"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up","root":"pub",'
          '"allow-anonymous":1}}')
# What the lighter client asks for, declared in every row.
LIGHT = ('{"id":"light","type":"net.http.filesvr","conf":{"pattern":"/light/","path":"light"}},'
         '{"id":"lightws","type":"net.ws.service","conf":{"serviceurl":"/lightws"}}')


def frame(n, payload=250):
    """An RTCM 3 message 1029 carrying a counter."""
    body = bytes([1029 >> 4, (1029 & 0xF) << 4]) + n.to_bytes(4, "big")
    body += bytes((n + i) & 0xFF for i in range(len(body), payload))
    f = bytes([0xD3, payload >> 8, payload & 0xFF]) + body
    return f + crc24q(f).to_bytes(3, "big")


class Relay:
    """The relay's source (the binary dials it) fed 100 frames a second, and its rovers: what
    was sent, and what each rover got."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.rover_port = free_port()
        self.sent, self.rovers, self.lock = bytearray(), {}, threading.Lock()
        self.on, self.source, self.n = True, None, 0
        self.threads = []

    def start(self):
        self.listener.settimeout(60)
        self.source, _ = self.listener.accept()
        self.source.settimeout(5)
        for target in (self.feed, self.read):
            self.threads.append(threading.Thread(target=target, daemon=True))
            self.threads[-1].start()

    def feed(self):
        while self.on:
            self.n += 1
            f = frame(self.n)
            with self.lock:
                self.sent += f
            try:
                self.source.sendall(f)
            except OSError:
                return
            time.sleep(0.01)

    def read(self):
        while self.on:
            with self.lock:
                socks = {s.fileno(): s for s in self.rovers}
            if not socks:
                time.sleep(0.01)
                continue
            poller = select.poll()
            for fd in socks:
                poller.register(fd, select.POLLIN)
            for fd, _ in poller.poll(50):
                s = socks[fd]
                try:
                    got = s.recv(65536)
                except OSError:
                    got = b""
                with self.lock:
                    if got:
                        self.rovers[s] += got
                    else:
                        self.rovers.pop(s)

    def rover(self):
        s = socket.create_connection(("127.0.0.1", self.rover_port), timeout=10)
        with self.lock:
            self.rovers[s] = bytearray()
        return s

    def got(self, s):
        with self.lock:
            return bytes(self.rovers.get(s, b""))

    def whole(self, s, since):
        """Whether the rover got every byte sent since `since` (a length of `sent`), in order."""
        with self.lock:
            got, sent = self.rovers.get(s), bytes(self.sent)
        return got is not None and sent.endswith(bytes(got)) and len(got) >= len(sent) - since

    def stop(self):
        self.on = False
        for t in self.threads:
            t.join()
        for s in [self.source, self.listener, *self.rovers]:
            if s:
                s.close()


def hold(n, port, head=b"", source=ATTACKER, rcvbuf=4096):
    """n connections from `source` that send `head` and then nothing, reading nothing."""
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(5)
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(head)
        except OSError:
            s.close()
            continue
        socks.append(s)
    return socks


def hold_many(per, port, head=b"", sources=MANY, rcvbuf=4096):
    """`per` connections from each of `sources`, as hold."""
    return [s for source in sources for s in hold(per, port, head, source, rcvbuf)]


def close_all(socks):
    for s in socks:
        s.close()


class Trickle(threading.Thread):
    """One byte more of `body` on every socket each half second, until stopped."""

    def __init__(self, socks, body):
        super().__init__(daemon=True)
        self.socks, self.body, self.on = socks, body, True
        self.start()

    def run(self):
        for i in range(len(self.body)):
            if not self.on:
                return
            for s in self.socks:
                try:
                    s.send(self.body[i:i + 1], socket.MSG_DONTWAIT)
                except OSError:
                    pass
            time.sleep(0.5)

    def stop(self):
        self.on = False
        self.join()


def upload_head(size):
    return (b"POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
            b"boundary=XB\r\nContent-Length: %d\r\n\r\n" % size)


SLOW_BODY = (b"--XB\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"slow.bin\"\r\n"
             b"Content-Type: application/octet-stream\r\n\r\n" + b"s" * 4096)


async def lighter_ws(port):
    s = socket.socket()
    s.bind((LIGHTER, 0))
    s.connect(("127.0.0.1", port))
    async with websockets.connect(f"ws://127.0.0.1:{port}/lightws", sock=s, max_size=None,
                                  origin=f"http://127.0.0.1:{port}", close_timeout=2) as ws:
        await ws.send('{"__topic":"__ECHO","mark":"light-20k","d":"%s"}' % ("l" * 20480))
        while "light-20k" not in await asyncio.wait_for(ws.recv(), 30):
            pass


def lighter(port):
    """Whether a client that holds nothing gets a small file and a 20 KiB message through."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(LIGHTER, 0))
        s.sendall(get("/light/six.txt"))
        got = read_to_end(s)
        s.close()
        if not got.startswith(b"HTTP/1.1 200") or not got.endswith(b"sixsix"):
            return False
        asyncio.run(lighter_ws(port))
        return True
    except Exception:  # refused, cut or no answer
        return False


def read_to_end(s):
    got = b""
    while True:
        part = s.recv(65536)
        if not part:
            return got
        got += part


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def unfinished_heads(port, n, source):
    """n request heads of ~1 MiB from `source`, never ended (they hold the peer budget)."""
    field = b"X-Pad: " + b"a" * 32000 + b"\r\n"
    return hold(n, port, b"GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n" + field * 30, source)


def declare(port, size):
    """The admin's declaration of `size` bytes through /sys/cmd; its answer and whether it
    declared."""
    body = ('[{"id":"declared","type":"plg.hello","conf":{"note":"%s"}}]' % ("n" * size)).encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        s.sendall(get("/sys/cmd", auth=True).replace(b"GET", b"POST", 1).replace(
            b"\r\n\r\n", b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % len(body)) + body)
        got = read_to_end(s)
    except OSError:
        got = b""
    finally:
        s.close()
    answer = got.split(b"\r\n\r\n", 1)
    declared = request(port, get("/plug/declared/", auth=True)) not in (0, 404)
    return f"/sys/cmd {answer[0][9:12].decode() or 'none'} {answer[-1][:60]!r}, declared {declared}"


async def echo16k(port):
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws", origin=f"http://127.0.0.1:{port}",
                                      max_size=None, close_timeout=2) as ws:
            await ws.send('{"__topic":"__ECHO","mark":"echo-16k","d":"%s"}' % ("e" * 16384))
            while "echo-16k" not in await asyncio.wait_for(ws.recv(), 30):
                pass
            return "16 KiB message echoed"
    except Exception as e:  # closed (1009) or no answer
        return f"16 KiB message not echoed ({e!r:.60})"


def start_mosquitto(cores, work):
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    proc = subprocess.Popen(["taskset", "-c", cores, "mosquitto", "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_listening(port, 10):
        sys.exit("mosquitto did not start")
    return proc, port


def mqtt_publish(broker, topic, size, source):
    feed = subprocess.Popen(["head", "-c", str(size), "/dev/zero"], stdout=subprocess.PIPE)
    code = subprocess.call(["mosquitto_pub", "-A", source, "-h", "127.0.0.1", "-p", str(broker),
                            "-t", topic, "-s"], stdin=feed.stdout)
    feed.wait()
    return code


class EndlessRedis(threading.Thread):
    """A Redis server answering the first PUBLISH with "$999999999999" and `size` bytes."""

    def __init__(self, size):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port, self.size, self.streamed, self.cut = self.listener.getsockname()[1], size, 0, False
        self.listener.settimeout(0.2)
        self.on, self.hostile = True, False

    def run(self):
        while self.on:
            try:
                c, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        got = b""
        c.settimeout(60)
        try:
            while self.on:
                part = c.recv(65536)
                if not part:
                    return
                got += part
                answers = b""
                name, got = take_command(got)
                while name:
                    if name == b"PUBLISH" and not self.hostile:
                        self.hostile = True
                        c.sendall(answers + b"$999999999999\r\n")
                        block = b"r" * (1 << 20)
                        while self.streamed < self.size:
                            c.sendall(block)
                            self.streamed += len(block)
                        return
                    answers += {b"PUBLISH": b":0\r\n", b"PING": b"+PONG\r\n"}.get(name, b"+OK\r\n")
                    name, got = take_command(got)
                c.sendall(answers)
        except OSError:
            self.cut = self.hostile and self.streamed < self.size
        finally:
            c.close()


def take_command(buf):
    """The name of the first command whole in buf (a RESP array of bulk texts) and the rest;
    (None, buf) while none is whole."""
    try:
        end = buf.index(b"\r\n")
        args, at, name = int(buf[1:end]), end + 2, None
        for i in range(args):
            end = buf.index(b"\r\n", at)
            n = int(buf[at + 1:end])
            if len(buf) < end + 2 + n + 2:
                return None, buf
            if i == 0:
                name = buf[end + 2:end + 2 + n]
            at = end + 2 + n + 2
        return name, buf[at:]
    except ValueError:
        return None, buf


def read_some(s):
    """What a socket with a time-out has now: b"" when nothing came, None once it closed."""
    try:
        part = s.recv(1 << 20)
        return part if part else None
    except socket.timeout:
        return b""
    except OSError:
        return None


def read_whole(port, path, source):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=300, source_address=(source, 0))
    except OSError:
        return 0
    try:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        n = 0
        while True:
            part = s.recv(1 << 20)
            if not part:
                return n
            n += len(part)
    except OSError:
        return n
    finally:
        s.close()


class Attack:
    """A row: its declarations and files, its own peers, the attack (its held sockets and what
    to print), under a descriptor limit when `nofile` is set."""
    nofile = None

    def conf(self):
        return ""

    def prepare(self, work):
        pass

    def run(self, port, relay):
        raise NotImplementedError

    def close(self):
        pass


class Idle(Attack):
    nofile = 1024

    def __init__(self, to):
        self.to, self.tcp = to, free_port()

    def conf(self):
        if self.to != "tcpsvr":
            return ""
        return '{"id":"tcpsvr","type":"net.tcpsvr","conf":{"addr":"127.0.0.1:%d"}}' % self.tcp

    def run(self, port, relay):
        target = {"console": port, "rover": relay.rover_port, "tcpsvr": self.tcp}[self.to]
        socks = hold(1100, target)
        return socks, f"{len(socks)} idle connections"


class Downloads(Attack):
    def conf(self):
        return FILES

    def prepare(self, work):
        os.makedirs(os.path.join(work, "pub"))
        with open(os.path.join(work, "pub", "big.bin"), "wb") as f:
            f.truncate(64 << 20)

    def run(self, port, relay):
        socks = hold(1100, port, get("/files/big.bin"))
        return socks, f"{len(socks)} downloads"


class Budget(Attack):
    def __init__(self, sources, heads, messages, body):
        self.sources, self.heads, self.messages, self.body = sources, heads, messages, body

    def conf(self):
        return TOPICS

    def run(self, port, relay):
        held = []
        for source in self.sources:
            held += unfinished_heads(port, self.heads, source)
            socks, _ = attack_halfsent(port, "/ws", self.messages, 1000 << 10, source)
            held += socks
        return held, f"{declare(port, self.body)}; {asyncio.run(echo16k(port))}"


class Heads(Attack):
    def run(self, port, relay):
        socks = hold(6000, port, b"GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                     b"a" * (60 << 10))
        return socks, f"{len(socks)} unfinished 60 KiB heads"


class Mqtt(Attack):
    """The message goes to a second relay, whose rover waits for a small one published after
    it: the broker is through with the large one."""

    def __init__(self, cores):
        self.work = tempfile.mkdtemp(prefix="pex_share_mqtt_")
        self.broker, self.port = start_mosquitto(cores, self.work)
        self.rover_port = free_port()

    def conf(self):
        return ('{"id":"mqttin","type":"plgs.zavvrs.cellpull","conf":{"subconf":{'
                '"conntype":"mqtt","connstr":"127.0.0.1:%d","topic":"share/big"},'
                '"pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}}'
                % (self.port, self.rover_port))

    def run(self, port, relay):
        rover = socket.create_connection(("127.0.0.1", self.rover_port), timeout=0.2)
        got, until = b"", time.time() + 60
        while not got and time.time() < until:  # the relay has subscribed
            mqtt_publish(self.port, "share/big", 5, "127.0.0.1")
            got += read_some(rover)
        code = mqtt_publish(self.port, "share/big", 200 << 20, ATTACKER)
        marker = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-t",
                                 "share/big", "-m", "after-the-big-one"]).returncode
        n, tail, until = 0, b"", time.time() + 120
        while b"after-the-big-one" not in tail and time.time() < until:
            part = read_some(rover)
            if part is None:
                break
            n, tail = n + len(part), (tail + part)[-64:]
        rover.close()
        came = "came" if b"after-the-big-one" in tail else "did not come"
        return [], (f"200 MiB published (mosquitto_pub exit {code}), the relay's rover got"
                    f" {n >> 20} MiB and the message after it {came}")

    def close(self):
        self.broker.terminate()
        self.broker.wait()


class Redis(Attack):
    def __init__(self):
        self.redis = EndlessRedis(1 << 30)
        self.redis.start()
        self.source = socket.create_server(("127.0.0.1", 0))

    def conf(self):
        return ('{"id":"toredis","type":"plgs.zavvrs.cellpull","conf":{"subconf":{'
                '"conntype":"natstcpclient","addr":"127.0.0.1:%d"},"pubconf":{'
                '"conntype":"redis","connstr":"127.0.0.1:%d","topic":"relay-out"}}}'
                % (self.source.getsockname()[1], self.redis.port))

    def run(self, port, relay):
        self.source.settimeout(60)
        c, _ = self.source.accept()
        c.settimeout(5)
        until = time.time() + 120
        while self.redis.streamed < self.redis.size and not self.redis.cut and time.time() < until:
            try:
                c.send(b"s" * 4096)
            except OSError:
                pass
            time.sleep(0.05)
        cut = ", then cut" if self.redis.cut else ""
        return [c], f"{self.redis.streamed >> 20} MiB of the reply taken{cut}"

    def close(self):
        self.redis.on = False
        self.source.close()


class Listing(Attack):
    def conf(self):
        return FILES

    def prepare(self, work):
        folder = os.path.join(work, "pub", "many")
        os.makedirs(folder)
        for i in range(100000):
            open(os.path.join(folder, "f%06d" % i), "w").close()

    def run(self, port, relay):
        sizes = [0] * 8

        def one(i):
            sizes[i] = read_whole(port, "/files/many/", ATTACKER)
        readers = [threading.Thread(target=one, args=(i,)) for i in range(8)]
        for t in readers:
            t.start()
        for t in readers:
            t.join()
        return [], f"8 listings of {min(sizes) >> 20}-{max(sizes) >> 20} MiB"


class IdleMany(Attack):
    """69 connections from each of 16 addresses (unfinished upgrade heads on the console), each
    within its share, together past the descriptor limit."""
    nofile = 1024

    def __init__(self, to):
        self.to = to

    def run(self, port, relay):
        if self.to == "console":
            socks = hold_many(69, port, b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        b"Upgrade: websocket\r\n")
        else:
            socks = hold_many(69, relay.rover_port)
        return socks, f"{len(socks)} connections from 16 addresses"


class SlowMany(Attack):
    """136 slow readers of a 16 MiB file, or slow upload bodies, from each of 16 addresses."""
    nofile = 4096

    def __init__(self, what):
        self.what, self.trickle = what, None

    def conf(self):
        return FILES + "," + UPLOAD

    def prepare(self, work):
        os.makedirs(os.path.join(work, "pub"), exist_ok=True)
        with open(os.path.join(work, "pub", "big.bin"), "wb") as f:
            f.write(b"b" * (16 << 20))

    def run(self, port, relay):
        if self.what == "readers":
            socks = hold_many(136, port, get("/files/big.bin"))
        else:
            socks = hold_many(136, port, upload_head(1000000))
            self.trickle = Trickle(socks, SLOW_BODY)
        return socks, f"{len(socks)} slow {self.what} from 16 addresses"

    def close(self):
        if self.trickle:
            self.trickle.stop()


class AdminBodies(SlowMany):
    """200 anonymous slow upload bodies from the admin's own address."""
    nofile = None

    def run(self, port, relay):
        socks = hold(200, port, upload_head(1000000), "127.0.0.1")
        self.trickle = Trickle(socks, SLOW_BODY)
        return socks, f"{len(socks)} anonymous slow bodies from 127.0.0.1"


class Forms(Attack):
    """20 forms from 4 addresses: a 1 MiB file part, 990 one-byte file parts, then a stall."""
    nofile = 1024

    def conf(self):
        return UPLOAD

    def prepare(self, work):
        os.makedirs(os.path.join(work, "pub"), exist_ok=True)

    def run(self, port, relay):
        form = (b"--XB\r\nContent-Disposition: form-data; name=\"big\"; filename=\"big.bin\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n" + b"f" * (1 << 20) + b"\r\n")
        for i in range(990):
            form += (b"--XB\r\nContent-Disposition: form-data; name=\"p%d\"; "
                     b"filename=\"p%d.bin\"\r\n\r\nx\r\n" % (i, i))
        socks = hold_many(5, port, upload_head(len(form) + 1000) + form, MANY[:4])
        return socks, f"{len(socks)} stalled forms of 991 file parts"


class Nat(Attack):
    """Many rovers behind one address: whether all are served."""

    def __init__(self, n, nofile):
        self.n, self.nofile = n, nofile

    def run(self, port, relay):
        socks = hold(self.n, relay.rover_port, rcvbuf=65536)
        got, until = set(), time.time() + 20
        for s in socks:
            s.setblocking(False)
        while len(got) < len(socks) and time.time() < until:
            for i, s in enumerate(socks):
                try:
                    if i not in got and s.recv(65536):
                        got.add(i)
                except OSError:
                    pass
            time.sleep(0.1)
        return socks, f"{len(got)} of {self.n} rovers behind one address served"


ROWS = {
    "idle-rover": ("1100 idle to the rover port", lambda a: Idle("rover")),
    "idle-tcpsvr": ("1100 idle to net.tcpsvr", lambda a: Idle("tcpsvr")),
    "idle-console": ("1100 idle to the console", lambda a: Idle("console")),
    "downloads": ("1100 unread 64 MiB downloads", lambda a: Downloads()),
    "budget": ("budget held by 127.0.0.2", lambda a: Budget([ATTACKER], 24, 16, 20 << 10)),
    "starved": ("budget held by 8 addresses",
                lambda a: Budget(["127.0.0.%d" % i for i in range(1, 9)], 6, 2, 256 << 10)),
    "heads": ("6000 unfinished 60 KiB heads", lambda a: Heads()),
    "mqtt": ("200 MiB MQTT message", lambda a: Mqtt(a.attacker_cores)),
    "redis": ("1 GiB Redis reply", lambda a: Redis()),
    "listing": ("8 listings of 100,000 entries", lambda a: Listing()),
    "idle-console-many": ("16 x 69 idle to the console", lambda a: IdleMany("console")),
    "idle-rover-many": ("16 x 69 idle to the rover port", lambda a: IdleMany("rover")),
    "readers-many": ("16 x 136 slow readers", lambda a: SlowMany("readers")),
    "bodies-many": ("16 x 136 slow upload bodies", lambda a: SlowMany("bodies")),
    "budget-two": ("budget held by 2 addresses",
                   lambda a: Budget(MANY[:2], 12, 8, 20 << 10)),
    "nat-1000": ("NAT of 1,000 rovers at 2048", lambda a: Nat(1000, 2048)),
    "nat-5000": ("NAT of 5,000 rovers at 20,000", lambda a: Nat(5000, 20000)),
    "admin-bodies": ("200 anonymous bodies from admin", lambda a: AdminBodies("bodies")),
    "forms": ("20 stalled forms of 991 parts", lambda a: Forms()),
}


def prepare_with_light(attack):
    def prepare(work):
        os.makedirs(os.path.join(work, "light"))
        with open(os.path.join(work, "light", "six.txt"), "w") as f:
            f.write("sixsix")
        attack.prepare(work)
    return prepare


def row(exe, a, name, attack):
    """One attack on a fresh process: its figures, printed and returned."""
    relay = Relay()
    decl = "[" + ",".join(x for x in (RELAY % (relay.port, relay.rover_port), LIGHT, attack.conf())
                          if x)
    try:
        with pexhost(exe, a.cores, decl + "]", prepare=prepare_with_light(attack),
                     nofile=attack.nofile) as (pid, port):
            relay.start()
            before = [relay.rover() for _ in range(3)]
            quiet = Watch(pid, port, PASSWORD, a.cap_mib)
            time.sleep(3)
            quiet.stop()
            rest, since, fds_rest = rss_mib(pid), len(relay.sent), descriptors(pid)
            watch = Watch(pid, port, PASSWORD, a.cap_mib)
            held, outcome = attack.run(port, relay)
            light = lighter(port)
            try:
                fresh = relay.rover()
            except OSError:
                fresh = None
            time.sleep(20)  # the attack goes on; the new rover is served or not
            served = len(relay.got(fresh)) if fresh else 0
            close_all(held)
            peak = watch.peak
            watch.stop()
            time.sleep(10)  # what stays
            after, fds_after = rss_mib(pid), descriptors(pid)
            relay.on = False
            time.sleep(1)  # the last frames reach the rovers
            lost = sum(not relay.whole(s, since) for s in before)
            code = None
            if after > 0:
                os.kill(pid, signal.SIGTERM)
                code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    finally:
        relay.stop()
        attack.close()
    r = dict(name=name, quiet=quiet.slowest * 1000, slowest=watch.slowest * 1000,
             failed=watch.failed, served=served, lost=lost, peak=max(peak, watch.peak) - rest,
             after=after - rest if after > 0 else None, capped=watch.capped, code=code,
             light=light, fds_rest=fds_rest, fds_after=fds_after)
    kept = "gone" if r["after"] is None else f"+{r['after']:.0f} MiB"
    print(f"{name:30s} {exe}: admin slowest {r['slowest']:.0f} ms (quiet {r['quiet']:.0f} ms),"
          f" {r['failed']} failed; new rover {served} B; rovers before that lost data {lost} of 3;"
          f" lighter client {'served' if light else 'NOT served'};"
          f" RSS peak +{r['peak']:.0f} MiB{' (killed at the cap)' if r['capped'] else ''},"
          f" 10 s after {kept}; descriptors {fds_rest} at rest, {fds_after} after;"
          f" SIGTERM exit {code}; {outcome}", flush=True)
    return r


def median_row(runs):
    """The figures of several runs of one row and binary: medians, and what held in most."""
    def med(key):
        values = [r[key] for r in runs if r[key] is not None]
        return statistics.median(values) if values else None
    m = {k: med(k) for k in ("quiet", "slowest", "peak", "after", "fds_rest", "fds_after")}
    m.update(name=runs[0]["name"], failed=sum(r["failed"] for r in runs), n=len(runs),
             served=sum(1 for r in runs if r["served"]), light=sum(1 for r in runs if r["light"]),
             lost=sum(r["lost"] for r in runs), capped=any(r["capped"] for r in runs),
             codes=sorted({r["code"] for r in runs}, key=str))
    return m


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="+")
    ap.add_argument("--only", default=",".join(ROWS))
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--attacker-cores", default="2-7")
    ap.add_argument("--cap-mib", type=float, default=4096)
    ap.add_argument("--runs", type=int, default=1)
    a = ap.parse_args()
    cpus = set()
    for part in a.attacker_cores.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    os.sched_setaffinity(0, cpus)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    results = []
    for key in a.only.split(","):
        name, make = ROWS[key]
        runs = {exe: [] for exe in map(os.path.abspath, a.exe)}
        for _ in range(a.runs):
            for exe in runs:  # row by row, the binaries side by side
                runs[exe].append(row(exe, a, name, make(a)))
        results += [(exe, median_row(r)) for exe, r in runs.items()]
    print(f"\n| binary | attack | admin slowest (quiet) | new rover | lighter client |"
          f" rovers before | RSS peak | 10 s after | descriptors rest -> after | SIGTERM exit |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for exe, r in results:
        n = r["n"]
        failed = f", {r['failed']} failed" if r["failed"] else ""
        killed = " (killed)" if r["capped"] else ""
        kept = "gone" if r["after"] is None else f"+{r['after']:.0f} MiB"
        lost = "whole" if not r["lost"] else f"{r['lost']} lost data"
        print(f"| {exe} | {r['name']} | {r['slowest']:.0f} ms ({r['quiet']:.0f} ms){failed} |"
              f" served {r['served']}/{n} | served {r['light']}/{n} | {lost} |"
              f" +{r['peak']:.0f} MiB{killed} | {kept} |"
              f" {r['fds_rest']:.0f} -> {r['fds_after']:.0f} | {','.join(map(str, r['codes']))} |")


if __name__ == "__main__":
    main()
