#!/usr/bin/env python3
"""Makes ROOT with FILES empty files, 1,000 per folder (f0, f1, ...), mode 0644.

The tree the end-to-end benchmarks change: bench/support/make_tree.py ROOT FILES
"""
import os
import sys

root, files = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for n in range(files):
    folder = os.path.join(root, "f%d" % (n // 1000))
    if n % 1000 == 0:
        os.mkdir(folder)
    os.close(os.open(os.path.join(folder, "e%d" % n), os.O_CREAT | os.O_WRONLY, 0o644))
