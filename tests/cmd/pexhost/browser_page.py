#!/usr/bin/python3
# Opens a page in headless Chromium through its debugging protocol and waits until a script
# expression evaluated on the page gives the wanted text (or the seconds run out); prints the
# expression's last value. For pages whose scripts finish after the load (WebSocket replies).
# Usage: browser_page.py <chromium> <profile folder> <url> <expression> <wanted> <seconds>
import asyncio
import json
import os
import subprocess
import sys
import time
import urllib.request

import websockets


async def evaluate_until(chromium, profile, url, expression, wanted, seconds):
    deadline = time.monotonic() + seconds
    left = lambda: max(0.1, deadline - time.monotonic())
    proc = subprocess.Popen(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--remote-debugging-port=0", "--user-data-dir=" + profile,
         "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        port = ""
        while not port:
            if time.monotonic() > deadline:
                return "no debugging port"
            if os.path.exists(port_file):
                with open(port_file) as f:
                    port = f.read().split("\n")[0].strip()
            if not port:
                await asyncio.sleep(0.05)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=left()) as r:
            targets = json.load(r)
        page = next(t for t in targets if t["type"] == "page")
        async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as ws:
            ids = iter(range(1, 1 << 30))

            async def call(method, **params):
                i = next(ids)
                await ws.send(json.dumps({"id": i, "method": method, "params": params}))
                while True:
                    m = json.loads(await asyncio.wait_for(ws.recv(), left()))
                    if m.get("id") == i:
                        return m

            await call("Page.navigate", url=url)
            value = None
            while time.monotonic() < deadline:
                r = await call("Runtime.evaluate", expression=expression, returnByValue=True)
                value = r.get("result", {}).get("result", {}).get("value")
                if value == wanted:
                    break
                await asyncio.sleep(0.1)
            return value
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    chromium, profile, url, expression, wanted, seconds = sys.argv[1:7]
    print(asyncio.run(evaluate_until(chromium, profile, url, expression, wanted, float(seconds))))
