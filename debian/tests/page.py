"""One page on 127.0.0.1:1237, as the account that runs it.

served: a find of the stand-in token gets its answer (waiting for the
registration of this account's vl40d); unavailable: the router answers 503.
"""
import asyncio
import socket
import sys
import time

import websockets

URL = "ws://127.0.0.1:1237/"
FIND = '{"MsgId":"7","Method":"VL40_FindToken","Param":"[\\"0123ABCD\\"]"}'
FOUND = '{"MsgId":"7","Result":true,"Response":"1"}'


async def find():
    async with websockets.connect(URL, open_timeout=5) as ws:
        await ws.send(FIND)
        return await asyncio.wait_for(ws.recv(), 10)


def status_line():
    with socket.create_connection(("127.0.0.1", 1237), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:1237\r\n\r\n")
        return s.makefile("rb").readline().decode().strip()


def main(want):
    if want == "unavailable":
        line = status_line()
        print("page without a vl40d:", line)
        return 0 if line.startswith("HTTP/1.1 503") else 1
    deadline = time.monotonic() + 20
    while True:
        try:
            answer = asyncio.run(find())
            print("page of the registered account:", answer)
            return 0 if answer == FOUND else 1
        except (OSError, websockets.exceptions.WebSocketException) as e:
            # 503 until this account's vl40d has registered.
            if time.monotonic() > deadline:
                print("no answer:", e)
                return 1
            time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
