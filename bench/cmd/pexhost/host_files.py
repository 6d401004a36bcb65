# What the host-file check costs a file server's request beside a large log folder: the binary
# runs with N files in its log folder (10, then 25,000) and a file server over "pub"; each file
# is asked for R times on one kept-alive connection, and P files of two names once each (a
# first request, which pays what a check keeps for the file's next ones); the status and the
# time per request (median and 90th percentile, milliseconds) are printed, with the process's
# resident set. With --changes, the log folder then changes under the running host: more files
# made at once than the kernel queues events for (the table read again), and, past the table's
# bounds, files removed until it is back within them; for each, the first request of the
# ordinary pair after the change (status and time) and the time until the pair is served ("past":
# the first request once past the bounds, which lose events too).
#   python3 bench/cmd/pexhost/host_files.py <pexhost> [<another pexhost>] [--logs 10,25000]
#       [--requests 500] [--pairs 200] [--runs 3] [--cores 0,1] [--changes]
# Each binary runs pinned to --cores in a fresh folder; runs of the binaries are interleaved.
import argparse
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory import free_port, memory  # noqa: E402  (port, resident set)

FILES = (
    ("one.txt", "an ordinary file of one name"),
    ("pair-a.txt", "an ordinary file of two names (pair-b.txt)"),
    ("log-link.txt", "another name of a log file"),
)


def make_folder(logs, pairs):
    work = tempfile.mkdtemp(prefix="pex_hostfiles_")
    os.makedirs(os.path.join(work, "log"))
    os.makedirs(os.path.join(work, "pub"))
    for i in range(logs):
        open(os.path.join(work, "log", f"old-{i}.log"), "w").close()
    for name in ("one.txt", "pair-a.txt"):
        with open(os.path.join(work, "pub", name), "w") as f:
            f.write("served\n")
    os.link(os.path.join(work, "pub", "pair-a.txt"), os.path.join(work, "pub", "pair-b.txt"))
    os.link(os.path.join(work, "log", "old-0.log"), os.path.join(work, "pub", "log-link.txt"))
    os.makedirs(os.path.join(work, "pub", "pairs"))
    for i in range(pairs):
        first = os.path.join(work, "pub", "pairs", f"p-{i}.txt")
        with open(first, "w") as f:
            f.write("served\n")
        os.link(first, os.path.join(work, "pub", "pairs", f"q-{i}.txt"))
    with open(os.path.join(work, "appvars.json"), "w") as f:
        f.write('{"webctrl.auth-password":"bench-pw"}')
    with open(os.path.join(work, "appconf.json"), "w") as f:
        f.write('[{"id":"pubfs","type":"net.http.filesvr","conf":{"pattern":"/pub/",'
                '"path":"pub"}}]')
    return work


def wait_served(port, seconds):
    until = time.time() + seconds
    while time.time() < until:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/pub/one.txt")
            if c.getresponse().status == 200:
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def ask(port, names):
    """The statuses seen and the seconds of each request, on one kept-alive connection."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    statuses, times = set(), []
    for name in names:
        start = time.perf_counter()
        c.request("GET", "/pub/" + name)
        r = c.getresponse()
        r.read()
        times.append(time.perf_counter() - start)
        statuses.add(r.status)
    c.close()
    return statuses, times


def make_logs(work, first, count):
    for i in range(first, first + count):
        open(os.path.join(work, "log", f"old-{i}.log"), "w").close()


def after_change(port, change, seconds=60):
    """Makes the change, then asks for the ordinary pair: the first answer's status and time,
    and the seconds until it is served (None when it is not within `seconds`)."""
    change()
    start = time.perf_counter()
    statuses, times = ask(port, ["pair-a.txt"])
    first = (sorted(statuses)[0], times[0])
    while time.perf_counter() - start < seconds:
        if ask(port, ["pair-a.txt"])[0] == {200}:
            return first, time.perf_counter() - start
        time.sleep(0.01)
    return first, None


def changes(port, work, logs):
    with open("/proc/sys/fs/inotify/max_queued_events") as f:
        queued = int(f.read())
    result = {"overflow": after_change(port, lambda: make_logs(work, logs, queued + 1000))}
    total = logs + queued + 1000
    bound = 262144

    def past():
        make_logs(work, total, bound + 1000 - total)

    def back():
        for i in range(2000):
            os.remove(os.path.join(work, "log", f"old-{i}.log"))

    past()
    statuses, times = ask(port, ["pair-a.txt"])
    result["past"] = ((sorted(statuses)[0], times[0]), None)
    result["bounds"] = after_change(port, back)
    return result


def run_once(exe, logs, requests, pairs, cores, with_changes=False):
    work = make_folder(logs, pairs)
    port = free_port()
    out = open(os.path.join(work, "out.log"), "w")
    proc = subprocess.Popen(["taskset", "-c", cores, exe, "-configfile", "appconf.json",
                             "-ewsaddr", f"127.0.0.1:{port}"], cwd=work, stdout=out, stderr=out)
    try:
        if not wait_served(port, 60):
            sys.exit(f"{exe}: the file server did not answer")
        result = {"first": ask(port, [f"pairs/p-{i}.txt" for i in range(pairs)])}
        for name, _ in FILES:
            ask(port, [name] * 20)  # the first request of a name pays what is kept afterwards
            result[name] = ask(port, [name] * requests)
        result["rss"] = memory(proc.pid)["VmRSS"]
        if with_changes:
            result["changes"] = changes(port, work, logs)
        return result
    finally:
        proc.terminate()
        proc.wait()
        out.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="+")
    ap.add_argument("--logs", default="10,25000")
    ap.add_argument("--requests", type=int, default=500)
    ap.add_argument("--pairs", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--changes", action="store_true")
    a = ap.parse_args()
    a.exe = [os.path.abspath(e) for e in a.exe]
    counts = [int(n) for n in a.logs.split(",")]
    results = {(exe, n): [] for exe in a.exe for n in counts}
    for _ in range(a.runs):
        for n in counts:
            for exe in a.exe:  # interleaved
                results[(exe, n)].append(run_once(exe, n, a.requests, a.pairs, a.cores,
                                                          a.changes))
    for exe in a.exe:
        print(exe)
        for n in counts:
            runs = results[(exe, n)]
            rss = statistics.median(r["rss"] for r in runs) / 1024
            print(f"  {n} log files (VmRSS {rss:.1f} MiB):")
            for name, what in FILES + (("first", f"{a.pairs} files of two names, once each"),):
                statuses = sorted(set().union(*(r[name][0] for r in runs)))
                times = sorted(t for r in runs for t in r[name][1])
                med = statistics.median(times) * 1000
                p90 = times[int(len(times) * 0.9)] * 1000
                print(f"    {name:13} {what:45} status {statuses}: median {med:.2f} ms,"
                      f" p90 {p90:.2f} ms")
            for change in ("overflow", "past", "bounds") if a.changes else ():
                for r in runs:
                    (status, took), served = r["changes"][change]
                    again = "never" if served is None else f"after {served:.2f} s"
                    tail = "" if change == "past" else f", the pair served {again}"
                    print(f"    {change:9} first request {status} in {took * 1000:.1f} ms{tail}")


if __name__ == "__main__":
    main()
