# A WebSocket server of the bridge tests (python3-websockets), steered line by line through
# its standard input and reporting on its standard output:
#   out: "port N" once listening; "open <Origin>" per connection; "recv <hex>" per text frame
#        (hexadecimal of its UTF-8 bytes); "close" when a connection has ended;
#        "done <command>" after each command.
#   in:  "send <text>" sends the text to every open connection; "drop" closes them all.
# It ends when its standard input closes. With arguments PORT CERTFILE KEYFILE it serves TLS
# (wss://) on that port.
import asyncio
import ssl
import sys

import websockets

conns = set()


def say(line):
    print(line, flush=True)


async def handle(ws, path):
    conns.add(ws)
    say("open " + ws.request_headers.get("Origin", ""))
    try:
        async for m in ws:
            if isinstance(m, str):
                say("recv " + m.encode().hex())
    except websockets.ConnectionClosed:
        pass
    finally:
        conns.discard(ws)
        say("close")


async def control():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        cmd, _, arg = line.decode().rstrip("\n").partition(" ")
        for c in list(conns):
            if cmd == "send":
                await c.send(arg)
            elif cmd == "drop":
                await c.close()
        say("done " + cmd)


async def main():
    port, tls = 0, None
    if len(sys.argv) == 4:
        port = int(sys.argv[1])
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(handle, "127.0.0.1", port, max_size=None, ssl=tls) as server:
        say("port %d" % server.sockets[0].getsockname()[1])
        await control()


asyncio.run(main())
