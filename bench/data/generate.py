#!/usr/bin/env python3
"""Writes the JSON corpora of the value-tree benchmarks. Deterministic.

Without arguments it rewrites the small corpora kept in the repository beside this script
(config, numbers, cjk, escapes). With --out DIR it writes every class into DIR, the large
ones included (status, numbers, escapes and CJK texts of about 1 MB, records from 10 KB to
100 MB); those are made at benchmark time and never committed."""
import argparse
import json
import os
import random

here = os.path.dirname(os.path.abspath(__file__))


def dump(doc):
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":"))


def write(folder, name, text):
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(text)


def array_of(size, make):
    """A JSON array of rows made by make(i), grown until it holds about size bytes."""
    parts = []
    total = 2
    i = 0
    while total < size:
        row = dump(make(i))
        parts.append(row)
        total += len(row.encode("utf-8")) + 1
        i += 1
    return "[" + ",".join(parts) + "]"


def config(rng):
    plugs = []
    i = 0
    while len(dump(plugs)) < 10000:
        i += 1
        plugs.append({
            "id": "cell-%03d" % i,
            "type": rng.choice(["plgs.zavvrs.cellpull", "net.ws.serv", "utils.jsonbatch"]),
            "conf": {
                "subconf": "conntype=ntripclient&addr=10.0.%d.%d:2101&mountpoint=MP%03d&user=u%d"
                % (i % 255, i * 7 % 255, i, i),
                "pubconf": {"conntype": "tcpclient", "addr": "127.0.0.1:%d" % (9000 + i)},
                "enabled": i % 3 != 0,
                "interval": rng.randint(1, 60),
                "ratio": round(rng.random(), 4),
                "topics": ["DATA", "evt/notify", "cell/%d" % i],
                "remark": "relay of station %d" % i,
            },
        })
    return dump({"list": plugs, "version": 3})


def small_numbers(rng):
    out = []
    for _ in range(6000):
        kind = rng.randrange(4)
        if kind == 0:
            out.append(rng.randint(-2**40, 2**40))
        elif kind == 1:
            out.append(round(rng.uniform(-180, 180), 7))
        elif kind == 2:
            out.append(rng.randint(0, 100000))
        else:
            out.append(rng.uniform(-1e6, 1e6))
    return dump(out)


def numbers(rng, size):
    """Rows of 17-digit doubles and integers up to the 64-bit range, as coordinate and
    counter tables carry them."""
    def row(i):
        return [
            rng.uniform(-90, 90), rng.uniform(-180, 180), rng.uniform(-100, 9000),
            rng.randint(-2**63, 2**63 - 1), rng.randint(0, 2**53), i,
            rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30), rng.randint(-1000, 1000),
        ]
    return array_of(size, row)


CJK = "北京上海广州深圳基准站差分改正数据连接断开重连成功失败用户账号密码网格单元位置"


def cjk_row(rng, i):
    text = "".join(rng.choice(CJK) for _ in range(rng.randint(8, 40)))
    return {"名称": "站点%d" % i, "描述": text, "状态": rng.choice(["在线", "离线"])}


PIECES = ['"quoted"', "back\\slash", "line\nbreak", "tab\tstop", "ctl\x01\x07\x0b", "a/b",
          "é", "😀", "\r\n"]


def escape_row(rng, i):
    return {"k%d" % i: "".join(rng.choice(PIECES) for _ in range(rng.randint(2, 8)))}


def status_row(rng, i):
    """A plug-in status report, as the console's status pages send them."""
    return {
        "id": "plug-%d" % i, "type": "plgs.zavvrs.cellpull", "online": rng.random() < 0.5,
        "recv": rng.randrange(100000000), "send": rng.randrange(100000000),
        "speed": round(rng.randrange(1000000) / 7.0, 3),
        "uptime": "/Date(%d)/" % (1700000000000 + rng.randrange(10000000)),
        "lastmsg": "[2024-05-06 07:08:09]connected to 10.0.%d.%d:2101" % (i % 255, i * 7 % 255),
        "sessions": [rng.randrange(100) for _ in range(3)],
        "lat": round(rng.randrange(90000000) / 1e6, 7),
        "lon": round(rng.randrange(180000000) / 1e6, 7),
    }


WORDS = ["caster", "mount", "relay", "station", "grid", "cell", "user", "stream", "rtcm",
         "session", "online", "offline", "retry", "timeout", "北京", "上海", "基准站"]


def record_row(rng, i):
    """A mixed record: nested objects, arrays, texts of varied length, numbers, flags."""
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 12)))
    return {
        "id": i, "uuid": "%032x" % rng.getrandbits(128), "name": "station-%05d" % (i % 100000),
        "active": rng.random() < 0.7, "score": rng.uniform(0, 100),
        "pos": {"lat": round(rng.uniform(-90, 90), 8), "lon": round(rng.uniform(-180, 180), 8),
                "h": round(rng.uniform(-50, 3000), 3)},
        "tags": [rng.choice(WORDS) for _ in range(rng.randint(0, 5))],
        "note": words, "counters": {"in": rng.randrange(10**9), "out": rng.randrange(10**9)},
        "updated": "2024-%02d-%02d %02d:%02d:%02d" % (rng.randint(1, 12), rng.randint(1, 28),
                                                      rng.randrange(24), rng.randrange(60),
                                                      rng.randrange(60)),
        "parent": None if i % 5 else i // 5,
    }


SIZES = {"10k": 10_000, "100k": 100_000, "1m": 1_000_000, "7m": 7_000_000,
         "15m": 15_000_000, "20m": 20_000_000, "100m": 100_000_000}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", help="folder for every corpus, the large ones included")
    args = ap.parse_args()
    if not args.out:
        rng = random.Random(20240506)
        write(here, "config.json", config(rng))
        write(here, "numbers.json", small_numbers(rng))
        write(here, "cjk.json", dump([cjk_row(rng, i) for i in range(400)]))
        write(here, "escapes.json", dump([escape_row(rng, i) for i in range(500)]))
        return
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(7)
    write(args.out, "status_1m.json", array_of(1 << 20, lambda i: status_row(rng, i)))
    write(args.out, "numbers_1m.json", numbers(rng, 1 << 20))
    write(args.out, "cjk_1m.json", array_of(1 << 20, lambda i: cjk_row(rng, i)))
    write(args.out, "escapes_1m.json", array_of(1 << 20, lambda i: escape_row(rng, i)))
    for name, size in SIZES.items():
        path = os.path.join(args.out, "records_%s.json" % name)
        if os.path.exists(path) and abs(os.path.getsize(path) - size) < size // 10:
            continue
        rng = random.Random(size)
        write(args.out, "records_%s.json" % name, array_of(size, lambda i: record_row(rng, i)))


main()
