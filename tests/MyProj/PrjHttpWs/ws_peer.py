# A WebSocket server of the tests (python3-websockets) that the client under test drives by
# the texts it sends. Prints its port, then serves until killed.
#   say:T    sends T as a text frame        sayb:T  sends T as a binary frame
#   frag:T   sends T in three fragments     big:N   sends N bytes of "x"
#   bye      closes the connection          freeze  stops the server's loop for a minute
#   hold:P   stops the server's loop until the file P exists (two minutes at most)
#   other    sent back as {"__topic":"seen","__msg":<text>,"origin":<Origin>}
# Every ping it answers is followed by the text "pinged". The path "/short" closes each
# connection right after its handshake. Usage: ws_peer.py [port] [cert key]
import asyncio
import json
import os
import ssl
import sys
import time

import websockets
from websockets.legacy.server import WebSocketServerProtocol


class Peer(WebSocketServerProtocol):
    async def pong(self, data=b""):
        await super().pong(data)
        await self.send("pinged")


async def handle(ws, path):
    if path == "/short":
        await ws.close()
        return
    async for m in ws:
        if isinstance(m, bytes):
            m = "bytes:" + m.hex()
        if m.startswith("say:"):
            await ws.send(m[4:])
        elif m.startswith("sayb:"):
            await ws.send(m[5:].encode())
        elif m.startswith("frag:"):
            t = m[5:]
            n = max(1, len(t) // 3)
            await ws.send([t[:n], t[n:2 * n], t[2 * n:]])
        elif m.startswith("big:"):
            await ws.send("x" * int(m[4:]))
        elif m == "bye":
            await ws.close()
        elif m == "freeze":
            time.sleep(60)
        elif m.startswith("hold:"):
            deadline = time.monotonic() + 120
            while not os.path.exists(m[5:]) and time.monotonic() < deadline:
                time.sleep(0.01)
        else:
            await ws.send(json.dumps({"__topic": "seen", "__msg": m,
                                      "origin": ws.request_headers.get("Origin", "")}))


async def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    tls = None
    if len(sys.argv) > 3:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(handle, "127.0.0.1", port, ssl=tls, create_protocol=Peer,
                                max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
