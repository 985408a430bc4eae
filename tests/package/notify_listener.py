#!/usr/bin/env python3
"""The service manager's side of the notify protocol: binds a datagram
socket at PATH and appends every message it receives, one per line with its
newlines as spaces, to LOG.

   notify_listener.py PATH LOG
"""
import socket
import sys

path, log = sys.argv[1:]
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
with open(log, "a", buffering=1) as out:
    while True:
        message = sock.recv(4096).decode()
        out.write(message.replace("\n", " ") + "\n")
