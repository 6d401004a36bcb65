# Publishes N messages of a size from one connection, each waiting for its reply, to a
# subscriber in the same process; prints the seconds from the first publication to the last
# arrival and the p99 of publish -> subscriber in microseconds.
import sys
import threading
import time

import redis

host, port, size, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
channel = "pexbench.py%d" % threading.get_native_id()
lat = []
all_in = threading.Event()

sub = redis.Redis(host=host, port=port).pubsub(ignore_subscribe_messages=True)
sub.subscribe(channel)
pub = redis.Redis(host=host, port=port)
while pub.publish(channel, b"x" * 8) == 0:
    time.sleep(0.01)


def reader():
    n = 0
    for msg in sub.listen():
        if msg["type"] != "message" or len(msg["data"]) != size:
            continue
        lat.append(time.perf_counter_ns() - int.from_bytes(msg["data"][:8], "little"))
        n += 1
        if n == total:
            all_in.set()
            return


t = threading.Thread(target=reader, daemon=True)
t.start()
pad = b"x" * (size - 8)
start = time.perf_counter()
for _ in range(total):
    pub.publish(channel, time.perf_counter_ns().to_bytes(8, "little") + pad)
all_in.wait(120)
secs = time.perf_counter() - start
lat.sort()
print("%f %f" % (secs, lat[int(len(lat) * 0.99) - 1] / 1000.0 if lat else 0))
