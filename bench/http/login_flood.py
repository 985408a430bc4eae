"""Time to answer one client while failing logins and trickled bodies press on the host.

    login_flood.py PORT SESSION_FILE BODY ROUNDS ACCOUNT [TIMES_FILE]

A host in system mode, on 127.0.0.1:PORT. Each round, for ROUND_SECONDS:
four addresses (127.0.0.11-14) each keep 16 logins going that fail, one after
the other on each of 16 connections: half of them for ACCOUNT (an account
that exists) with a wrong password, half for a new made-up name each time;
two more addresses (127.0.0.21-22) each keep 16 connections that send their
header and then one byte of a 4 KiB body every 200 ms. After a second's start,
one authenticated request from 127.0.0.9 (SESSION_FILE's cookie and token,
BODY) is timed, from its connect to the end of its reply, every 50 ms. Prints
the median and p99 of those times per round and over all rounds, and how
many of the timed requests were answered 200; TIMES_FILE, when given, gets
every time (ms), one a line, appended.
"""
import itertools
import socket
import statistics
import sys
import threading
import time

ROUND_SECONDS = 8
LOGIN_ADDRESSES = ["127.0.0.%d" % n for n in range(11, 15)]
TRICKLE_ADDRESSES = ["127.0.0.21", "127.0.0.22"]
PER_ADDRESS = 16
names = itertools.count()


def connect(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_reply(s, deadline):
    data = b""
    while time.monotonic() < deadline:
        s.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        data += chunk
    return data


def post(path, body, headers=""):
    return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n%s"
            "Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (path, headers, len(body), body)).encode()


def failing_logins(port, source, account, stop, tally):
    while not stop.is_set():
        name = account if account else "tarn_t_made_up_%d" % next(names)
        body = ('{"api":"TARN.API.Auth","version":1,"method":"login","account":"%s","passwd":"wrong"}' % name)
        try:
            s = connect(port, source)
            s.sendall(post("/webapi/entry", body))
            reply = read_reply(s, time.monotonic() + 30)
            s.close()
            tally.append(reply.split(b" ", 2)[1:2])
        except OSError:
            time.sleep(0.01)


def trickled_body(port, source, stop):
    header = post("/webapi/entry", "x" * 4096)[:-4096]
    while not stop.is_set():
        s = None
        try:
            s = connect(port, source)
            s.sendall(header)
            while not stop.is_set():
                s.sendall(b" ")
                time.sleep(0.2)
        except OSError:
            time.sleep(0.01)
        finally:
            if s is not None:
                s.close()


def one_round(port, request, account):
    stop = threading.Event()
    tally = []
    threads = []
    for source in LOGIN_ADDRESSES:
        for i in range(PER_ADDRESS):
            who = account if i % 2 == 0 else None
            threads.append(threading.Thread(target=failing_logins, args=(port, source, who, stop, tally)))
    for source in TRICKLE_ADDRESSES:
        for _ in range(PER_ADDRESS):
            threads.append(threading.Thread(target=trickled_body, args=(port, source, stop)))
    for t in threads:
        t.daemon = True
        t.start()
    time.sleep(1)
    times, ok = [], 0
    end = time.monotonic() + ROUND_SECONDS - 1
    while time.monotonic() < end:
        start = time.monotonic()
        s = connect(port, "127.0.0.9")
        s.sendall(request)
        reply = read_reply(s, start + 20)
        times.append((time.monotonic() - start) * 1000)
        s.close()
        ok += reply.split(b" ", 2)[1:2] == [b"200"]
        time.sleep(0.05)
    stop.set()
    for t in threads:
        t.join(timeout=30)
    # The trickling connections' processes see the close and end.
    time.sleep(1)
    statuses = {}
    for status in tally:
        key = status[0].decode() if status else "none"
        statuses[key] = statuses.get(key, 0) + 1
    return times, ok, statuses


def p99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]


def main(port, session_file, body, rounds, account, times_file=None):
    cookie, token = open(session_file).read().split()
    request = post("/webapi/entry", body, "Cookie: %s\r\nX-Tarn-Token: %s\r\n" % (cookie, token))
    every, answered = [], 0
    for r in range(rounds):
        times, ok, statuses = one_round(port, request, account)
        every += times
        answered += ok
        print("round %d: %d requests from 127.0.0.9, median %.1f ms, p99 %.1f ms, max %.1f ms; failing logins "
              "answered %s" % (r + 1, len(times), statistics.median(times), p99(times), max(times),
                               ", ".join("%s: %d" % kv for kv in sorted(statuses.items()))))
    if times_file:
        with open(times_file, "a") as out:
            out.writelines("%.3f\n" % t for t in every)
    print("over %d rounds: %d requests, median %.1f ms, p99 %.1f ms, %d answered 200"
          % (rounds, len(every), statistics.median(every), p99(every), answered))


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], *sys.argv[6:7])
