#!/usr/bin/python3
# A scripted VRS service for the tests: takes 0xDA request frames from an MQTT broker, a
# Redis channel or a framed (0xF2) TCP link, logs each one and answers every request (flag 0)
# with one reply frame carrying an RTCM 3 message 1029 that names the request.
#
# Usage: vrs_service.py mqtt HOST:PORT REQ_TOPIC RESP_TOPIC [options]
#        vrs_service.py redis HOST:PORT REQ_CHANNEL RESP_CHANNEL [options]
#        vrs_service.py tcp LISTEN_PORT REPLY_HOST:PORT REQ_KEY RESP_KEY [options]
# Options: --flag N (reply flag, default 1), --dis N (main site distance, default 12345),
#          --site TEXT (main site id, at most 4 bytes, default "S001"), --auth USER:PASS,
#          --every SECONDS (also stream a reply to every requested cell at that period until
#          its release, as a live service does; default 0: one reply per request).
# Standard output: "READY" once requests can arrive, then one line per request:
#   "REQ <body> crc=<ok|bad> len=<ok|bad>".
import argparse
import socket
import sys
import threading
import time


def crc24q(data):
    crc = 0
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def rtcm_1029(text):
    raw = text.encode()
    bits = (1029 << 60) | (len(raw) << 8) | len(raw)  # station, MJD and seconds left 0
    payload = bits.to_bytes(9, "big") + raw
    head = bytes([0xD3, (len(payload) >> 8) & 0x03, len(payload) & 0xFF]) + payload
    return head + crc24q(head).to_bytes(3, "big")


def site(text):
    return text.encode()[:4].ljust(4, b"\0")


def reply_frame(vrsid, opts, rtcm):
    body = (b"h" + vrsid.to_bytes(4, "big") + opts.dis.to_bytes(4, "big") + site(opts.site) +
            site("S002") + site("S003") + (7).to_bytes(2, "big") +
            bytes([10, 8, 6, 5, 4, 2]) + b"\0\0" + bytes([opts.flag]) + rtcm)
    head = b"\xDA" + len(body).to_bytes(2, "big") + body
    return head + crc24q(head).to_bytes(4, "big")


class Service:
    def __init__(self, opts, send):
        self.opts = opts
        self.send = send
        self.n = 0
        self.live = {}  # request number -> the count of its request, while streamed
        self.lock = threading.Lock()
        if opts.every > 0:
            threading.Thread(target=self.stream, daemon=True).start()

    def stream(self):
        while True:
            time.sleep(self.opts.every)
            with self.lock:
                live = list(self.live.items())
            for vrsid, count in live:
                self.send(reply_frame(vrsid, self.opts, rtcm_1029("cell %d #%d" % (vrsid, count))))

    def take(self, frame):
        ok_len = len(frame) >= 7 and frame[0] == 0xDA and \
            int.from_bytes(frame[1:3], "big") + 7 == len(frame)
        n = int.from_bytes(frame[1:3], "big") if len(frame) >= 3 else 0
        body = frame[3:3 + n]
        ok_crc = ok_len and frame[3 + n:] == crc24q(frame[:3 + n]).to_bytes(4, "big")
        text = body.decode(errors="replace")
        with self.lock:
            print("REQ %s crc=%s len=%s" % (text, "ok" if ok_crc else "bad",
                                             "ok" if ok_len else "bad"), flush=True)
            self.n += 1
            count = self.n
        fields = text[1:].split(",")
        if len(fields) == 8 and fields[6] == "1":
            with self.lock:
                self.live.pop(int(fields[0]), None)
        if len(fields) == 8 and fields[6] == "0":
            vrsid = int(fields[0])
            with self.lock:
                self.live[vrsid] = count
            self.send(reply_frame(vrsid, self.opts, rtcm_1029("cell %d #%d" % (vrsid, count))))


def f2_frame(key, data):
    k = key.encode()
    head = bytes([0x80 | ((len(k) >> 7) & 0x7F), 0x80 | (len(k) & 0x7F),
                  len(data) >> 8, len(data) & 0xFF]) + k + data
    return b"\xF2" + head + crc24q(head).to_bytes(3, "big")


def f2_frames(conn):
    buf = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return
        buf += chunk
        while len(buf) >= 8:
            klen = ((buf[1] & 0x7F) << 7) | (buf[2] & 0x7F)
            dlen = int.from_bytes(buf[3:5], "big")
            total = klen + dlen + 8
            if len(buf) < total:
                break
            yield buf[5:5 + klen].decode(), buf[5 + klen:5 + klen + dlen]
            buf = buf[total:]


def run_mqtt(opts, addr):
    import paho.mqtt.client as mqtt
    host, port = addr.rsplit(":", 1)
    cli = mqtt.Client(client_id="vrs-service-%d" % time.time_ns(), protocol=mqtt.MQTTv5)
    if opts.auth:
        cli.username_pw_set(*opts.auth.split(":", 1))
    svc = Service(opts, lambda b: cli.publish(opts.resp, b, qos=1))
    ready = threading.Event()
    cli.on_subscribe = lambda *a: ready.set()
    cli.on_message = lambda c, u, m: svc.take(m.payload)
    cli.on_connect = lambda c, u, f, rc, p=None: c.subscribe(opts.req, qos=1)
    cli.connect(host, int(port))
    cli.loop_start()
    ready.wait(10)
    print("READY", flush=True)
    threading.Event().wait()


def run_redis(opts, addr):
    import redis
    host, port = addr.rsplit(":", 1)
    user, password = opts.auth.split(":", 1) if opts.auth else (None, None)
    r = redis.Redis(host=host, port=int(port), username=user, password=password)
    svc = Service(opts, lambda b: r.publish(opts.resp, b))
    ps = r.pubsub()
    ps.subscribe(opts.req)
    ps.get_message(timeout=5)  # the subscription's confirmation
    print("READY", flush=True)
    for msg in ps.listen():
        if msg["type"] == "message":
            svc.take(msg["data"])


def run_tcp(opts, listen_port):
    host, port = opts.addr2.rsplit(":", 1)
    out = {"sock": None}
    out_lock = threading.Lock()

    def send(frame):
        with out_lock:
            for _ in range(100):
                try:
                    if out["sock"] is None:
                        out["sock"] = socket.create_connection((host, int(port)))
                    out["sock"].sendall(f2_frame(opts.resp, frame))
                    return
                except OSError:
                    out["sock"] = None
                    time.sleep(0.05)

    svc = Service(opts, send)
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", int(listen_port)))
    lsock.listen()
    print("READY", flush=True)

    def serve(conn):
        for key, data in f2_frames(conn):
            if key == opts.req:
                svc.take(data)

    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("transport", choices=["mqtt", "redis", "tcp"])
    p.add_argument("addr")
    p.add_argument("rest", nargs="+")
    p.add_argument("--flag", type=int, default=1)
    p.add_argument("--dis", type=int, default=12345)
    p.add_argument("--site", default="S001")
    p.add_argument("--auth", default="")
    p.add_argument("--every", type=float, default=0)
    opts = p.parse_args()
    if opts.transport == "tcp":
        opts.addr2, opts.req, opts.resp = opts.rest
        run_tcp(opts, opts.addr)
    else:
        opts.req, opts.resp = opts.rest
        (run_mqtt if opts.transport == "mqtt" else run_redis)(opts, opts.addr)


if __name__ == "__main__":
    sys.exit(main())
