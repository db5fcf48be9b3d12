#!/usr/bin/env python3
# A loopback HTTP server with scripted misbehaviour for fetcher tests. Prints
# its port, serves until its lifetime ends, then exits by itself.
import socket, sys, threading, time

LIFETIME = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
BODY = bytes((i * 7) & 0xFF for i in range(4096))
connections = [0]
lock = threading.Lock()


def head(status, fields, version="HTTP/1.1"):
    lines = ["%s %s" % (version, status)] + fields
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def respond(path, conn_no, port):
    """Returns (bytes to send, close afterwards)."""
    x = "X-Conn: %d" % conn_no
    if path == "/chunked":
        body = b"5\r\n" + BODY[:5] + b"\r\n3;ext=1\r\n" + BODY[5:8] + b"\r\n0\r\nTrailer: t\r\n\r\n"
        return head("200 OK", ["Transfer-Encoding: chunked", x]) + body, False
    if path == "/lf-only":
        return b"HTTP/1.1 200 OK\nContent-Length: 4\nX-Folded: a\n b\n" + x.encode() + b"\n\n" + BODY[:4], False
    if path == "/bad-chunk":
        return head("200 OK", ["Transfer-Encoding: chunked", x]) + b"5\r\nabcdeXX\r\n0\r\n\r\n", False
    if path == "/empty-chunk-line":
        return head("200 OK", ["Transfer-Encoding: chunked", x]) + b"5\r\nabcde\r\n\r\n", False
    if path == "/gzip":
        return head("200 OK", ["Transfer-Encoding: gzip, chunked", x]) + b"0\r\n\r\n", False
    if path == "/truncated":
        return head("200 OK", ["Content-Length: 100", x]) + BODY[:40], True
    if path == "/truncated-head":
        return b"HTTP/1.1 200 OK\r\nContent-Le", True
    if path == "/huge-head":
        return b"HTTP/1.1 200 OK\r\n" + b"X-Pad: " + b"p" * 70000 + b"\r\n\r\n", True
    if path == "/bad-length":
        return head("200 OK", ["Content-Length: 12abc", x]) + BODY[:12], False
    if path == "/two-lengths":
        return head("200 OK", ["Content-Length: 4", "Content-Length: 5", x]) + BODY[:5], False
    if path == "/ignores-range":
        return head("200 OK", ["Content-Length: 64", x]) + BODY[:64], False
    if path == "/interim":
        return head("100 Continue", []) + head("206 Partial Content", ["Content-Range: bytes 0-3/4096", "Content-Length: 4", x]) + BODY[:4], False
    if path == "/http10":
        return head("200 OK", ["Content-Length: 4", x], "HTTP/1.0") + BODY[:4], True
    if path == "/close-token":
        return head("200 OK", ["Content-Length: 4", "Connection: TE, Close", x]) + BODY[:4], True
    if path == "/loop":
        return head("302 Found", ["Location: http://127.0.0.1:%d/loop" % port, "Content-Length: 0", x]), False
    if path == "/hop":
        return head("302 Found", ["Location: http://127.0.0.1:%d/chunked" % port, "Content-Length: 3", x]) + b"abc", False
    if path == "/to-https":
        return head("302 Found", ["Location: https://127.0.0.1:%d/chunked" % port, "Content-Length: 0", x]), False
    if path == "/refresh":
        return head("200 OK", ["Refresh: 0; URL=http://127.0.0.1:%d/chunked" % port, "Content-Length: 3", x]) + b"abc", False
    if path == "/refresh-spaced":
        return head("200 OK", ["Refresh: 5 ;  uRl \t=  http://127.0.0.1:%d/chunked" % port, "Content-Length: 3", x]) + b"abc", False
    if path == "/refresh-no-url":
        return head("200 OK", ["Refresh: 5", "Content-Length: 4", x]) + BODY[:4], False
    if path == "/refresh-relative":
        return head("200 OK", ["Refresh: 0; url=/chunked", "Content-Length: 4", x]) + BODY[:4], False
    if path == "/stall":
        time.sleep(LIFETIME)
        return b"", True
    if path == "/reset":
        return None, True
    return head("404 Not Found", ["Content-Length: 0", x]), False


def serve(sock, port):
    with lock:
        connections[0] += 1
        conn_no = connections[0]
    sock.settimeout(LIFETIME)
    data = b""
    try:
        while True:
            while b"\r\n\r\n" not in data:
                more = sock.recv(65536)
                if not more:
                    return
                data += more
            request, data = data.split(b"\r\n\r\n", 1)
            path = request.split(b"\r\n")[0].split(b" ")[1].decode()
            path = path.split("?")[0]
            reply, close = respond(path, conn_no, port)
            if reply is None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                return
            sock.sendall(reply)
            if close:
                return
    except OSError:
        pass
    finally:
        sock.close()


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    print(port, flush=True)
    listener.settimeout(0.2)
    end = time.time() + LIFETIME
    while time.time() < end:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(sock, port), daemon=True).start()


main()
