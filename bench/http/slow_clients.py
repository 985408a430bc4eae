"""Time to answer one client while another address holds slow connections.

    slow_clients.py URL SESSION_FILE BODY ROUNDS

Each round opens 300 connections from 127.0.0.1 that send half a request
header and wait, lets the host take them in (300 ms), then times one
authenticated request from 127.0.0.2, from its connect to the end of its
reply, and closes the slow connections. Prints the median and the range of
that time, and how many answers were 200.
"""
import socket
import statistics
import sys
import time
import urllib.parse

SLOW_CLIENTS = 300
HALF_HEADER = b"POST /webapi/entry HTTP/1.1\r\nHost: x\r\n"


def connect(host, port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect((host, port))
    return s


def read_reply(s, deadline):
    data = b""
    while True:
        s.settimeout(max(0.001, deadline - time.monotonic()))
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def one_round(host, port, request):
    slow = []
    try:
        for _ in range(SLOW_CLIENTS):
            s = connect(host, port, "127.0.0.1")
            s.sendall(HALF_HEADER)
            slow.append(s)
        time.sleep(0.3)
        start = time.monotonic()
        s = connect(host, port, "127.0.0.2")
        s.sendall(request)
        reply = read_reply(s, start + 5)
        elapsed = time.monotonic() - start
        s.close()
        return elapsed, reply.split(b" ", 2)[1:2] == [b"200"]
    finally:
        for s in slow:
            s.close()
        # The request processes of the slow clients see the close and end.
        time.sleep(0.5)


def main(url, session_file, body, rounds):
    cookie, token = open(session_file).read().split()
    parts = urllib.parse.urlsplit(url)
    payload = body.encode()
    request = (
        "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nCookie: %s\r\n"
        "X-Tarn-Token: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
        % (parts.path, parts.netloc, cookie, token, len(payload))
    ).encode() + payload
    times, ok = [], 0
    for _ in range(rounds):
        elapsed, answered = one_round(parts.hostname, parts.port, request)
        times.append(elapsed * 1000)
        ok += answered
    print("with %d slow clients of 127.0.0.1: a request from 127.0.0.2 answered in %.2f ms median (%.2f-%.2f), "
          "%d of %d with 200" % (SLOW_CLIENTS, statistics.median(times), min(times), max(times), ok, rounds))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]))
