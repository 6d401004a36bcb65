# Memory of the pexhost binary: at rest on its embedded defaults (examples/appconf.json), and
# with N idle peers on a raw TCP server plug-in; VmRSS, RssAnon, RssFile and Pss, medians.
#   python3 bench/cmd/pexhost/memory.py <pexhost> [<another pexhost>] [--peers 10000] [--runs 3]
# Each binary runs pinned to --cores (default 0,1) in a fresh folder; the peers dial from here.
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time



def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status_of(s, timeout):
    """The status of the answer on s (0 when none came)."""
    s.settimeout(timeout)
    got = b""
    try:
        while b"\r\n" not in got:
            part = s.recv(4096)
            if not part:
                break
            got += part
        return int(got.split(b" ")[1]) if got.startswith(b"HTTP/") else 0
    except (OSError, ValueError, IndexError):
        return 0


def memory(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "Threads"):
                out[key] = int(value.split()[0])
    pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    out["Pss"] = pss
    return out


def wait_listening(port, seconds):
    until = time.time() + seconds
    while time.time() < until:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def run_once(exe, peers, cores):
    work = tempfile.mkdtemp(prefix="pex_mem_")
    console, tcp = free_port(), free_port()
    conf = os.path.join(work, "conf.json")
    with open(conf, "w") as f:
        f.write('{"list":[{"id":"hello","type":"plg.hello","conf":{}},'
                '{"id":"idle-peers","type":"net.tcpsvr","conf":{"addr":"127.0.0.1:%d",'
                '"maxonline":%d,"max-conn-per-addr":%d,"timeout-secs":3600}}]}'
                % (tcp, peers + 100, peers + 100))
    log = open(os.path.join(work, "out.log"), "w")
    proc = subprocess.Popen(["taskset", "-c", cores, exe, "-configfile", conf, "-ewsaddr",
                             f"127.0.0.1:{console}"], cwd=work, stdout=log, stderr=log)
    try:
        if not wait_listening(tcp, 30):
            sys.exit(f"{exe}: the TCP server plug-in did not listen")
        time.sleep(3)  # settles after its start
        rest = memory(proc.pid)
        socks = [socket.create_connection(("127.0.0.1", tcp)) for _ in range(peers)]
        time.sleep(5)  # the connect hooks run
        loaded = memory(proc.pid)
        for s in socks:
            s.close()
        return rest, loaded
    finally:
        proc.terminate()
        proc.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe", nargs="+")
    ap.add_argument("--peers", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cores", default="0,1")
    a = ap.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    a.exe = [os.path.abspath(e) for e in a.exe]
    results = {exe: [] for exe in a.exe}
    for _ in range(a.runs):
        for exe in a.exe:  # interleaved
            results[exe].append(run_once(exe, a.peers, a.cores))
    for exe, runs in results.items():
        med = lambda f: statistics.median(f(r, l) for r, l in runs)
        print(exe)
        for key in ("VmRSS", "RssAnon", "RssFile", "Pss"):
            print(f"  at rest {key}: {med(lambda r, l: r[key]) / 1024:.1f} MiB;"
                  f" per idle peer: {med(lambda r, l: (l[key] - r[key]) * 1024 / a.peers):.0f} B")
        print(f"  threads at rest {med(lambda r, l: r['Threads']):.0f},"
              f" with the peers {med(lambda r, l: l['Threads']):.0f}")


if __name__ == "__main__":
    main()
