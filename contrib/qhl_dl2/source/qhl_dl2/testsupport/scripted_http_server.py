#!/usr/bin/env python3
# A loopback HTTP server with scripted misbehaviour for fetcher tests. Prints
# its port, serves until its lifetime ends, then exits by itself. With a
# certificate and key file after the lifetime it serves over TLS.
import socket, ssl, struct, sys, threading, time, urllib.parse

LIFETIME = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
TLS = None
if len(sys.argv) > 3:
    TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    TLS.load_cert_chain(sys.argv[2], sys.argv[3])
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
    if path == "/to-query":
        target = "http://127.0.0.1:%d/echo?next=/a?b=1&c=%%26&d" % port
        return head("302 Found", ["Location: " + target, "Content-Length: 0", x]), False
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
    if path == "/lower-length":
        return b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\nlast-modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n\r\n" + BODY[:4], False
    if path == "/stall":
        time.sleep(LIFETIME)
        return b"", True
    if path == "/reset":
        return None, True
    return head("404 Not Found", ["Content-Length: 0", x]), False


# Modes under "/m/<mode>/<size>/<any path>" serve a generated file of <size>
# bytes (the same bytes as testsupport/PatternFile.h) for downloader tests.
def pattern(size):
    with lock:
        if size not in patterns:
            mask = (1 << 64) - 1
            words = (size + 7) // 8
            out = bytearray(words * 8)
            for w in range(words):
                v = ((w + 1) * 0x9E3779B97F4A7C15) & mask
                v ^= v >> 31
                v = (v * 0xBF58476D1CE4E5B9) & mask
                v ^= v >> 27
                struct.pack_into("<Q", out, w * 8, v)
            patterns[size] = bytes(out[:size])
        return patterns[size]


patterns = {}
flooded = [0]  # bytes the last flood handed to the kernel


def wait_for_close(sock):
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def serve_mode(sock, request, path):
    """Answers one request of a mode; returns whether to close afterwards."""
    parts = path.split("/")
    mode, size = parts[2], int(parts[3]) if len(parts) > 3 and parts[3].isdigit() else 0
    lines = request.split(b"\r\n")
    method = lines[0].split(b" ")[0]
    first, last = 0, size - 1
    ranged = False
    for line in lines[1:]:
        if line.lower().startswith(b"range: bytes="):
            bounds = line[13:].decode().split("-")
            first = int(bounds[0])
            last = int(bounds[1]) if bounds[1] else size - 1
            last = min(last, size - 1)
            ranged = True
    if mode in ("flood", "flood-unframed", "redirect-flood"):
        # <size> filler bytes, framed by a length or by the close, or the body
        # of a redirect that says it runs on for a TiB; how many the client
        # took before it stopped reading is told by "/m/flooded/0" (-1 while a
        # flood is still being sent).
        with lock:
            flooded[0] = -1
        if mode == "redirect-flood":
            sock.sendall(head("302 Found", ["Location: /m/ok/16/", "Content-Length: %d" % (1 << 40)]))
        else:
            framing = ["Content-Length: %d" % size] if mode == "flood" else ["Connection: close"]
            sock.sendall(head("200 OK", framing))
        block, sent = b"\x5a" * 65536, 0
        try:
            while sent < size:
                sent += sock.send(block[:min(len(block), size - sent)])
        except OSError:
            pass
        with lock:
            flooded[0] = sent
        return True
    if mode == "flooded":
        with lock:
            text = b"%d" % flooded[0]
        sock.sendall(head("200 OK", ["Content-Length: %d" % len(text)]) + text)
        return False
    body = pattern(size)
    if mode == "stall-head":
        wait_for_close(sock)
        return True
    if mode == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        return True
    if mode == "redirect":
        # "/m/redirect/<size>/<host>/<port>/<rest>" sends the request on to
        # "http://<host>:<port>/m/ok/<size>/<rest>".
        target = "http://%s:%s/m/ok/%d/%s" % (parts[4], parts[5], size, "/".join(parts[6:]))
        sock.sendall(head("302 Found", ["Location: " + target, "Content-Length: 0"]))
        return False
    if mode in ("404", "503"):
        status = "404 Not Found" if mode == "404" else "503 Service Unavailable"
        sock.sendall(head(status, ["Content-Length: 0"]))
        return False
    if mode == "ignore-range":
        ranged = False
        first, last = 0, size - 1
    if mode == "interim-flood":
        # Interim heads for ever, never the response.
        try:
            while True:
                sock.sendall(head("100 Continue", []) * 64)
        except OSError:
            return True
    if mode == "no-content":
        sock.sendall(head("204 No Content", []))
        return False
    if first > last:
        sock.sendall(head("416 Range Not Satisfiable", ["Content-Range: bytes */%d" % size, "Content-Length: 0"]))
        return False
    data = body[first:last + 1]
    content_range = "Content-Range: bytes %d-%d/%d" % (first, last, size)
    if mode in ("junk-in-record", "junk-behind", "junk-idle"):
        # The resource, then a response to a request not sent yet ("bytes
        # 100-108", nine X): in the body's last write, in a write of its own,
        # or a moment after the response.
        forged = head("206 Partial Content", ["Content-Range: bytes 100-108/%d" % size, "Content-Length: 9"]) + b"X" * 9
        fields = ([content_range] if ranged else []) + ["Content-Length: %d" % len(data)]
        answer = head("206 Partial Content" if ranged else "200 OK", fields) + data
        if mode == "junk-in-record":
            sock.sendall(answer + forged)
            return False
        sock.sendall(answer)
        if mode == "junk-idle":
            time.sleep(0.05)
        sock.sendall(forged)
        return False
    if mode == "chunked-range":
        # A correct chunked range whose last chunk comes after its last byte.
        sock.sendall(head("206 Partial Content", [content_range, "Transfer-Encoding: chunked"]))
        sock.sendall(b"%x\r\n" % len(data) + data + b"\r\n")
        time.sleep(0.05)
        sock.sendall(b"0\r\n\r\n")
        return False
    if mode == "endless-chunked":
        # The range, then chunks past it that never end.
        sock.sendall(head("206 Partial Content", [content_range, "Transfer-Encoding: chunked"]))
        try:
            sock.sendall(b"%x\r\n" % len(data) + data + b"\r\n")
            while True:
                sock.sendall(b"4000\r\n" + b"\x5a" * 0x4000 + b"\r\n")
        except OSError:
            return True
    if mode == "short-chunked":
        half = data[:len(data) // 2]
        sock.sendall(head("206 Partial Content", [content_range, "Transfer-Encoding: chunked"]))
        sock.sendall(b"%x\r\n" % len(half) + half + b"\r\n0\r\n\r\n")
        return False
    if mode == "short-unknown-total":
        # Well framed, half the range, and no total that would show it.
        half = data[:len(data) // 2]
        fields = ["Content-Range: bytes %d-%d/*" % (first, first + len(half) - 1), "Content-Length: %d" % len(half)]
        sock.sendall(head("206 Partial Content", fields) + half)
        return False
    if mode == "past-total":
        fields = ["Content-Range: bytes %d-%d/%d" % (first, last, last), "Content-Length: %d" % len(data)]
        sock.sendall(head("206 Partial Content", fields) + data)
        return False
    if mode == "over-range":
        # The range asked for, and more bytes after it in the same body.
        extra = body[last + 1:last + 1 + 512]
        fields = [content_range, "Content-Length: %d" % (len(data) + len(extra))]
        sock.sendall(head("206 Partial Content", fields) + data + extra)
        return False
    if mode == "length":
        # "/m/length/<size>/<field value, %-escaped>": the whole file under a
        # Content-Length field of any text, framed by the close.
        value = urllib.parse.unquote(parts[4]) if len(parts) > 4 else ""
        sock.sendall(head("200 OK", ["Content-Length: " + value, "Connection: close"]) + body)
        return True
    if mode == "gzip-whole":
        fields = ["Content-Length: %d" % size, "Content-Encoding: gzip"]
        sock.sendall(head("200 OK", fields) + body)
        return False
    if mode == "gzip":
        fields = [content_range, "Content-Length: %d" % len(data), "Content-Encoding: gzip"]
        sock.sendall(head("206 Partial Content", fields) + data)
        return False
    if ranged:
        fields = [content_range, "Content-Length: %d" % (last - first + 1)]
        sock.sendall(head("206 Partial Content", fields))
    else:
        sock.sendall(head("200 OK", ["Content-Length: %d" % size]))
    if method == b"HEAD":
        return False
    if mode == "stall-body":
        sock.sendall(data[:4096])
        wait_for_close(sock)
        return True
    if mode == "cut":
        sock.sendall(data[:len(data) // 2])
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        return True
    if mode == "slow":
        for at in range(0, len(data), 8192):
            sock.sendall(data[at:at + 8192])
            time.sleep(0.05)
        return False
    sock.sendall(data)
    return False


def serve(sock, port):
    with lock:
        connections[0] += 1
        conn_no = connections[0]
    sock.settimeout(LIFETIME)
    data = b""
    try:
        if TLS:
            sock = TLS.wrap_socket(sock, server_side=True)
        while True:
            while b"\r\n\r\n" not in data:
                more = sock.recv(65536)
                if not more:
                    return
                data += more
            request, data = data.split(b"\r\n\r\n", 1)
            path = request.split(b"\r\n")[0].split(b" ")[1].decode()
            path = path.split("?")[0]
            if path == "/echo":
                # The request head and body come back as the body.
                length = 0
                for line in request.split(b"\r\n")[1:]:
                    if line.lower().startswith(b"content-length:"):
                        length = int(line[15:].strip())
                while len(data) < length:
                    more = sock.recv(65536)
                    if not more:
                        return
                    data += more
                payload = request + b"\r\n\r\n" + data[:length]
                data = data[length:]
                sock.sendall(head("200 OK", ["Content-Length: %d" % len(payload)]) + payload)
                continue
            if path.startswith("/m/"):
                if serve_mode(sock, request, path):
                    return
                continue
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
