#!/usr/bin/env python3
# A loopback CDN that serves a folder (whole files or one byte range each) on
# several loopback addresses, and holds back its answer to every request
# whose path ends with one of the suffixes (comma-separated) until that many of them have come in, or a
# wait has passed: a client that asks for them one after the other gets each
# only when the wait runs out. Each answer given because the wait ran out is
# counted in the record file. With FAILS, the first that many of them are
# answered 503 instead (the record counts them as well). With CONNECTIONS,
# they are also held until that many connections have been accepted on all
# addresses together. Prints its port, serves until its lifetime ends, then
# exits.
#   held_cdn.py ROOT ADDRESSES SUFFIXES COUNT WAIT RECORD LIFETIME [FAILS [CONNECTIONS]]
import os, socket, sys, threading, time

ROOT = os.path.realpath(sys.argv[1])
ADDRESSES = sys.argv[2].split(",")
SUFFIXES, COUNT, WAIT = tuple(sys.argv[3].split(",")), int(sys.argv[4]), float(sys.argv[5])
RECORD, LIFETIME = sys.argv[6], float(sys.argv[7])
FAILS = int(sys.argv[8]) if len(sys.argv) > 8 else 0
CONNECTIONS = int(sys.argv[9]) if len(sys.argv) > 9 else 0
held = threading.Condition()
arrived, early, failed, accepted = [0], [0], [0], [0]


def record():
    with open(RECORD + ".part", "w") as f:
        f.write("arrived %d early %d failed %d\n" % (arrived[0], early[0], failed[0]))
    os.replace(RECORD + ".part", RECORD)


def fail():
    with held:
        if failed[0] >= FAILS:
            return False
        failed[0] += 1
        record()
        return True


def hold():
    with held:
        arrived[0] += 1
        held.notify_all()
        if not held.wait_for(lambda: arrived[0] >= COUNT and accepted[0] >= CONNECTIONS, WAIT):
            early[0] += 1
        record()


def answer(path, range_header):
    full = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
    if not full.startswith(ROOT + os.sep) or not os.path.isfile(full):
        return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
    with open(full, "rb") as f:
        data = f.read()
    if not range_header:
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data
    first, _, last = range_header.split("=", 1)[1].partition("-")
    first = int(first)
    last = min(int(last) if last else len(data) - 1, len(data) - 1)
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n" % (
        first, last, len(data), last - first + 1)
    return head.encode() + data[first:last + 1]


def serve(conn):
    buffered = b""
    try:
        while True:
            while b"\r\n\r\n" not in buffered:
                part = conn.recv(65536)
                if not part:
                    return
                buffered += part
            head, _, buffered = buffered.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1].split("?")[0]
            range_header = ""
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "range":
                    range_header = value.strip()
            if path.endswith(SUFFIXES) and fail():
                conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
                continue
            if path.endswith(SUFFIXES):
                hold()
            conn.sendall(answer(path, range_header))
    except (OSError, ValueError, IndexError):
        pass
    finally:
        conn.close()


def listen(s, end):
    s.settimeout(0.5)
    while time.time() < end:
        try:
            conn, _ = s.accept()
        except socket.timeout:
            continue
        with held:
            accepted[0] += 1
            held.notify_all()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    record()
    end = time.time() + LIFETIME
    sockets, port = [], 0
    for address in ADDRESSES:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        s.listen(64)
        port = s.getsockname()[1]
        sockets.append(s)
    print(port, flush=True)
    threads = [threading.Thread(target=listen, args=(s, end), daemon=True) for s in sockets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


main()
