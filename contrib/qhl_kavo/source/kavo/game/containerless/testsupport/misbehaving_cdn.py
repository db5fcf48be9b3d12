#!/usr/bin/env python3
# A loopback CDN that misbehaves on every request, for the update's download
# tests. Prints its port, serves until its lifetime ends, then exits.
#   huge-length: announces a terabyte, sends a few bytes and closes
#   flood:       announces a terabyte and sends a GiB of it
#   stall:       announces 4096 bytes, sends a few and then nothing
# With a file after the lifetime, each answer appends to it how many bytes of
# its body the kernel took before the client stopped reading.
import socket, sys, threading, time

MODE = sys.argv[1]
LIFETIME = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
RECORD = sys.argv[3] if len(sys.argv) > 3 else None
lock = threading.Lock()


def flood(conn):
    block, sent = b"\x5a" * 65536, 0
    try:
        while sent < (1 << 30):
            sent += conn.send(block)
    except OSError:
        pass
    if RECORD:
        with lock, open(RECORD, "a") as out:
            out.write("%d\n" % sent)


def serve(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            part = conn.recv(4096)
            if not part:
                return
            data += part
        if MODE == "huge-length":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n0123456789")
        elif MODE == "flood":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n")
            flood(conn)
        elif MODE == "stall":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n0123456789")
            time.sleep(LIFETIME)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    print(s.getsockname()[1], flush=True)
    s.settimeout(0.5)
    end = time.time() + LIFETIME
    while time.time() < end:
        try:
            conn, _ = s.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
