"""A page, as the account that runs it, inside the booted machine.

Python's standard library only: the machine has python3 and nothing else of
the suite's. The page's account is its socket's owner, as the router sees it.

  page.py once HOST              one page: find, open and read the serial
                                 of the token, which tells whose vl40d answered
  page.py loop HOST STOP MAX     a page every 100 ms until the file STOP
                                 exists (or MAX seconds pass), one JSON line
                                 each: its handshake and one request answered
                                 by a vl40d (a find takes a second, and so
                                 many pages would only queue behind it)
  page.py flood PATH STOP MAX    connect to a Unix socket and close, in a loop

Each page prints a JSON object: {"status": 101, ...} when a vl40d served
it (with "sn", the token's serial, for `once`), {"status": 503, ...} or
another HTTP status when refused, {"status": 0, "error": "..."} when it got
no HTTP answer or no answer from a vl40d.
"""
import base64
import json
import os
import socket
import struct
import sys
import threading
import time

PORT = 1237
PID = "0123ABCD"
TIMEOUT = 10


def frame(text):
    """A client's text frame: masked, as RFC 6455 asks of a client."""
    payload = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Closed(Exception):
    pass


def read_exact(reader, n):
    data = reader.read(n)
    if len(data) != n:
        raise Closed("the connection ended")
    return data


def read_message(reader):
    """The next text message; a close frame raises with its code and reason."""
    while True:
        first, second = read_exact(reader, 2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", read_exact(reader, 2))[0]
        elif length == 127:
            length = struct.unpack("!Q", read_exact(reader, 8))[0]
        payload = read_exact(reader, length)
        opcode = first & 0x0F
        if opcode == 0x8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            raise Closed(f"closed {code} {payload[2:].decode(errors='replace')}")
        if opcode in (0x1, 0x2):
            return payload.decode()


def call(sock, reader, msgid, method, param=None, succeed=True):
    request = {"MsgId": msgid, "Method": method}
    if param is not None:
        request["Param"] = json.dumps(param)
    sock.sendall(frame(json.dumps(request)))
    reply = json.loads(read_message(reader))
    if reply.get("MsgId") != msgid or (succeed and reply.get("Result") is not True):
        raise Closed(f"{method} answered {reply}")
    return reply["Response"]


def page(host, identify=True):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    name = f"[{host}]" if ":" in host else host
    try:
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.settimeout(TIMEOUT)
            sock.connect((host, PORT))
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall((f"GET / HTTP/1.1\r\nHost: {name}:{PORT}\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n").encode())
            reader = sock.makefile("rb")
            status_line = reader.readline().decode(errors="replace").strip()
            if not status_line:
                return {"status": 0, "error": "closed before any answer"}
            status = int(status_line.split()[1])
            headers = []
            while True:
                line = reader.readline().decode(errors="replace").strip()
                if not line:
                    break
                headers.append(line)
            if status != 101:
                length = next((int(h.split(":", 1)[1]) for h in headers
                               if h.lower().startswith("content-length:")), 0)
                body = reader.read(length).decode(errors="replace") if length else ""
                return {"status": status, "body": body.strip()}
            if not identify:
                # Any answer of the service's own: "2" (no token open) or
                # the serial of a token another page opened.
                return {"status": 101, "answer": call(sock, reader, "1", "VL40_GetSN",
                                                      succeed=False)}
            found = call(sock, reader, "1", "VL40_FindToken", [PID])
            if found != "1":
                return {"status": 101, "error": f"found {found} tokens"}
            call(sock, reader, "2", "VL40_OpenToken", [PID, 1])
            sn = call(sock, reader, "3", "VL40_GetSN")
            call(sock, reader, "4", "VL40_CloseToken")
            return {"status": 101, "sn": sn.upper()}
    except (OSError, Closed, ValueError, IndexError) as e:
        return {"status": 0, "error": f"{type(e).__name__}: {e}"}


def loop(host, stop, seconds):
    """Each page in a thread of its own, so that one the router holds does
    not hold up the next."""
    start = time.monotonic()
    lock = threading.Lock()
    pages = []

    def one(began):
        result = page(host, identify=False)
        result["t"] = round(began - start, 3)
        result["took"] = round(time.monotonic() - began, 3)
        with lock:
            print(json.dumps(result), flush=True)

    n = 0
    while not os.path.exists(stop) and time.monotonic() - start < seconds:
        began = time.monotonic()
        pages.append(threading.Thread(target=one, args=(began,)))
        pages[-1].start()
        n += 1
        time.sleep(max(0.0, start + n * 0.1 - time.monotonic()))
    for thread in pages:
        thread.join()


def flood(path, stop, seconds):
    """Another account's connect-and-close loop on the registration socket."""
    start = time.monotonic()
    count = 0
    while not os.path.exists(stop) and time.monotonic() - start < seconds:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
                s.connect(path)
            count += 1
        except OSError:
            time.sleep(0.001)
    print(json.dumps({"connections": count}), flush=True)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "once":
        began = time.monotonic()
        result = page(sys.argv[2])
        result["took"] = round(time.monotonic() - began, 3)
        print(json.dumps(result))
    elif what == "loop":
        loop(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif what == "flood":
        flood(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    else:
        sys.exit(f"unknown: {what}")
