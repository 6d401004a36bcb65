# What the host-file check costs a file server's request beside a large log folder: the binary
# runs with N files in its log folder (10, then 25,000) and a file server over "pub"; each file
# is asked for R times on one kept-alive connection, and P files of two names once each (a
# first request, which pays what a check keeps for the file's next ones); the status and the
# time per request (median and 90th percentile, milliseconds) are printed, with the process's
# resident set.
#   python3 bench/cmd/pexhost/host_files.py <pexhost> [<another pexhost>] [--logs 10,25000]
#       [--requests 500] [--pairs 200] [--runs 3] [--cores 0,1]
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


def run_once(exe, logs, requests, pairs, cores):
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
    a = ap.parse_args()
    a.exe = [os.path.abspath(e) for e in a.exe]
    counts = [int(n) for n in a.logs.split(",")]
    results = {(exe, n): [] for exe in a.exe for n in counts}
    for _ in range(a.runs):
        for n in counts:
            for exe in a.exe:  # interleaved
                results[(exe, n)].append(run_once(exe, n, a.requests, a.pairs, a.cores))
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


if __name__ == "__main__":
    main()
