#!/usr/bin/env python3
"""Writes the JSON corpus of the benchmarks: a configuration of plug-in declarations, a
number array, CJK texts and escape-heavy texts. Deterministic; run it from any folder."""
import json
import os
import random

here = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20240506)


def write(name, doc):
    with open(os.path.join(here, name), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, separators=(",", ":"))


def config():
    plugs = []
    i = 0
    while len(json.dumps(plugs, separators=(",", ":"), ensure_ascii=False)) < 10000:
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
    return {"list": plugs, "version": 3}


def numbers():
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
    return out


CJK = "北京上海广州深圳基准站差分改正数据连接断开重连成功失败用户账号密码网格单元位置"


def cjk():
    rows = []
    for i in range(400):
        text = "".join(rng.choice(CJK) for _ in range(rng.randint(8, 40)))
        rows.append({"名称": "站点%d" % i, "描述": text, "状态": rng.choice(["在线", "离线"])})
    return rows


def escapes():
    pieces = ['"quoted"', "back\\slash", "line\nbreak", "tab\tstop", "ctl\x01\x07\x0b", "a/b",
              "é", "😀", "\r\n"]
    rows = []
    for i in range(500):
        rows.append({"k%d" % i: "".join(rng.choice(pieces) for _ in range(rng.randint(2, 8)))})
    return rows


write("config.json", config())
write("numbers.json", numbers())
write("cjk.json", cjk())
write("escapes.json", escapes())
