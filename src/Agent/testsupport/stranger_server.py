#!/usr/bin/env python3
# A server run as another user, standing where the Agent was: it says "ready"
# once it listens, prints "got <bytes>" for everything a client sent it, and
# ends by itself after its lifetime.
#   http <port>       answers every request with 200 and "{}"
#   pipe <path>       answers every framed request with status 200 and "{}"
#   drip-pipe <path>  starts a reply and then sends one byte a second
import os, socket, struct, sys, threading, time

MODE, TARGET, LIFETIME = sys.argv[1], sys.argv[2], float(sys.argv[3])
out_lock = threading.Lock()


def say(text):
    with out_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def serve_http(conn):
    conn.settimeout(2)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            piece = conn.recv(65536)
            if not piece:
                break
            data += piece
    except OSError:
        pass
    if data:
        say("got %d %s" % (len(data), data.split(b"\r\n")[0].decode("latin-1")))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
    conn.close()


def serve_pipe(conn, drip):
    conn.settimeout(5)
    try:
        length = struct.unpack("=I", conn.recv(4, socket.MSG_WAITALL))[0]
        payload = conn.recv(length, socket.MSG_WAITALL)
        say("got %d %s" % (len(payload), payload.split(b"\0")[1].decode("latin-1")))
        reply = struct.pack("=i", 200) + b"{}\0"
        if drip:
            conn.sendall(struct.pack("=I", 1 << 20))
            while True:
                conn.sendall(b" ")
                time.sleep(1)
        conn.sendall(struct.pack("=I", len(reply)) + reply)
    except OSError:
        pass
    conn.close()


def main():
    threading.Timer(LIFETIME, lambda: os._exit(0)).start()
    if MODE == "http":
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", int(TARGET)))
        handler = serve_http
    else:
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(TARGET)
        os.chmod(TARGET, 0o777)
        handler = lambda conn: serve_pipe(conn, MODE == "drip-pipe")
    server.listen(16)
    say("ready")
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


main()
