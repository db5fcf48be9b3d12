#!/usr/bin/env python3
# A server standing where the Agent was (run as another user, or as the
# Agent's own to try what only the reply can show): it says "ready"
# once it listens, prints "got <bytes>" for everything a client sent it, and
# ends by itself after its lifetime.
#   http <port>       answers every request with 200 and "{}"
#   flood <port>      answers with a body of 1 GiB as fast as it goes, then
#                     prints "sent <bytes>" for what the client took
# A port of 0 is a free one; "ready <port>" names it.
import os, socket, sys, threading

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


def serve_flood(conn):
    conn.settimeout(30)
    sent = 0
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            piece = conn.recv(65536)
            if not piece:
                break
            data += piece
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (1 << 30))
        chunk = b"x" * 65536
        while sent < (1 << 30):
            sent += conn.send(chunk)
    except OSError:
        pass
    say("sent %d" % sent)
    conn.close()


def main():
    threading.Timer(LIFETIME, lambda: os._exit(0)).start()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # It takes over a port the Agent has just left.
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", int(TARGET)))
    handler = serve_flood if MODE == "flood" else serve_http
    server.listen(16)
    say("ready %d" % server.getsockname()[1])
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


main()
