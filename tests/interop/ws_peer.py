#!/usr/bin/python3
"""An independent WebSocket peer (Python's websockets library) for the interop tests.

  ws_peer.py server            echoes every message with its type; prints its port first, then,
                               when the client has closed, "closed CODE REASON"
  ws_peer.py client URL AUTH [ready]
                               sends messages of every size and kind to an echo at URL, pings,
                               checks each echo and closes with 1000 "done"; prints "ok". With
                               "ready", a relay's ready message comes first.
Both ping the other side every 50 ms, so pongs are answered while data flows.
"""
import asyncio
import sys

import websockets


def messages():
    out = []
    for n in (0, 1, 125, 126, 127, 65535, 65536, 200000, 1 << 20):
        out.append(bytes((i * 7 + n) & 0xFF for i in range(n)))
    out.append("")
    out.append("h\u00e9llo w\u00f6rld \u20ac \U0001F600" * 50)
    out.append("x" * 70000)
    return out


async def serve():
    done = asyncio.get_running_loop().create_future()

    async def echo(ws):
        try:
            async for m in ws:
                await ws.send(m)
        except websockets.ConnectionClosed:
            pass
        if not done.done():
            done.set_result((ws.close_code, ws.close_reason))

    async with websockets.serve(echo, "127.0.0.1", 0, max_size=None, ping_interval=0.05, ping_timeout=5,
                                compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        code, reason = await asyncio.wait_for(done, 60)
        print(f"closed {code} {reason}", flush=True)


async def fragments(parts):
    for p in parts:
        yield p


async def client(url, auth, ready):
    async with websockets.connect(url, extra_headers={"Authorization": auth}, max_size=None, ping_interval=0.05,
                                  ping_timeout=5, compression=None, open_timeout=10) as ws:
        if ready:
            first = await asyncio.wait_for(ws.recv(), 20)
            if first != '{"type":"ready"}':
                raise SystemExit(f"expected the ready message, got {first!r}")
        for m in messages():
            await ws.send(m)
            back = await asyncio.wait_for(ws.recv(), 20)
            if back != m:
                raise SystemExit(f"echo of a {type(m).__name__} of {len(m)} differs: {len(back)}")
        # A message in fragments, one of them empty, and a ping of our own between messages.
        parts = [b"frag", b"", b"ments" * 3000, b"!"]
        await ws.send(fragments(parts))
        back = await asyncio.wait_for(ws.recv(), 20)
        if back != b"".join(parts):
            raise SystemExit("fragmented echo differs")
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        await ws.close(1000, "done")
        if ws.close_code != 1000:
            raise SystemExit(f"close answered with {ws.close_code}")
    print("ok", flush=True)


def main():
    if sys.argv[1] == "server":
        asyncio.run(serve())
    elif sys.argv[1] == "client":
        asyncio.run(client(sys.argv[2], sys.argv[3], sys.argv[4:] == ["ready"]))
    else:
        raise SystemExit("usage: ws_peer.py server | client URL AUTH [ready]")


if __name__ == "__main__":
    main()
