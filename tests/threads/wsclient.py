#!/usr/bin/env python3
"""A Foxglove WebSocket client in a few lines, for the ThreadSanitizer run:
subscribes to every channel the server advertises and reads for a while.
    wsclient.py PORT SECONDS"""
import base64, json, os, socket, struct, sys, time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=5)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n" % key).encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
head, buf = buf.split(b"\r\n\r\n", 1)
if b" 101 " not in head.split(b"\r\n")[0]:
    sys.exit("no WebSocket: " + head.decode(errors="replace"))

def frame():
    global buf
    def need(n):
        global buf
        while len(buf) < n:
            more = s.recv(65536)
            if not more:
                raise EOFError
            buf += more
    need(2)
    op, n = buf[0] & 15, buf[1] & 127
    at = 2
    if n == 126:
        need(4); n = struct.unpack(">H", buf[2:4])[0]; at = 4
    elif n == 127:
        need(10); n = struct.unpack(">Q", buf[2:10])[0]; at = 10
    need(at + n)
    data, buf = buf[at:at + n], buf[at + n:]
    return op, data

def send(text):
    data, mask = text.encode(), os.urandom(4)
    n = len(data)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0xFE]) + struct.pack(">H", n))
    s.sendall(head + mask + bytes(b ^ mask[k % 4] for k, b in enumerate(data)))

end, messages = time.time() + seconds, 0
while time.time() < end:
    op, data = frame()
    if op == 1:
        m = json.loads(data)
        if m.get("op") == "advertise":
            send(json.dumps({"op": "subscribe", "subscriptions":
                             [{"id": c["id"], "channelId": c["id"]} for c in m["channels"]]}))
    elif op == 2:
        messages += 1
if messages == 0:
    sys.exit("no message in %g s" % seconds)
