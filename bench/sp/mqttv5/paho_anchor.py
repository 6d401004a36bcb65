# Publishes N messages at QoS 1 from T threads, each waiting for its PUBACK, to a subscriber in
# the same process; prints the seconds from the first publication to the last arrival and the
# p99 of publish -> subscriber in microseconds.
import sys
import threading
import time

import paho.mqtt.client as mqtt

host, port, size, total, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
topic = "pexbench/py%d" % threading.get_native_id()
lock = threading.Lock()
lat = []
all_in = threading.Event()
subscribed = threading.Event()


def on_message(client, userdata, msg):
    now = time.perf_counter_ns()
    with lock:
        lat.append(now - int.from_bytes(msg.payload[:8], "little"))
        if len(lat) == total:
            all_in.set()


def client(name):
    c = mqtt.Client(client_id=name, protocol=mqtt.MQTTv5)
    c.connect(host, port, keepalive=5)
    c.loop_start()
    return c


sub = client("pexbench-pysub-%d" % threading.get_native_id())
sub.on_message = on_message
sub.on_subscribe = lambda *args: subscribed.set()
sub.subscribe(topic, qos=1)
subscribed.wait(10)
pub = client("pexbench-pypub-%d" % threading.get_native_id())
time.sleep(0.2)  # the connection is up before the clock starts
pad = b"x" * max(size - 8, 0)


def publish(n):
    for _ in range(n):
        info = pub.publish(topic, time.perf_counter_ns().to_bytes(8, "little") + pad, qos=1)
        info.wait_for_publish()


start = time.perf_counter()
workers = [threading.Thread(target=publish, args=(total // threads,)) for _ in range(threads)]
for w in workers:
    w.start()
for w in workers:
    w.join()
if not all_in.wait(60):
    sys.exit("%d of %d messages did not arrive" % (total - len(lat), total))
elapsed = time.perf_counter() - start
lat.sort()
print("%.6f %.1f" % (elapsed, lat[int(0.99 * (len(lat) - 1))] / 1000.0 if lat else 0))
sub.loop_stop()
pub.loop_stop()
