"""Summary of bench/http/run.sh's wrk runs: median and range over the rounds.

Reads lines "NAME CONNECTIONS RATE P50_MS P99_MS ERRORS" (NAME is SERVER or
SERVER/MODE, close or keep), one per wrk run, in
the order they ran; the ratios are taken within each round (the same minutes)
before their median and range.
"""
import collections
import statistics
import sys


def spread(values, fmt):
    return ("%s (%s-%s)" % (fmt, fmt, fmt)) % (statistics.median(values), min(values), max(values))


def main(path):
    runs = collections.defaultdict(list)
    for line in open(path):
        name, c, rate, p50, p99, errors = line.split()
        runs[(name, int(c))].append((float(rate), float(p50), float(p99), int(errors)))
    print("%-14s %4s  %-26s %-24s %-24s %s" % ("server", "conn", "req/s median (range)", "p50 ms", "p99 ms", "errors"))
    for (name, c), values in sorted(runs.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        rates, p50s, p99s, errors = zip(*values)
        print("%-14s %4d  %-26s %-24s %-24s %d" % (name, c, spread(rates, "%.0f"), spread(p50s, "%.2f"),
                                                  spread(p99s, "%.2f"), sum(errors)))

    def ratio(a, b):
        r = [x[0] / y[0] for x, y in zip(runs[(a, 64)], runs[(b, 64)])]
        return spread(r, "%.2f") if r else "-"

    pairs = [("host", "nginx"), ("host", "base"), ("host", "minimal"), ("base", "nginx"), ("minimal", "nginx")]
    # Names are SERVER/MODE: each mode's ratios within that mode.
    for mode in sorted({name.partition("/")[2] for name, _ in runs}):
        suffix = "/" + mode if mode else ""
        print("at -c64%s: " % (" " + mode if mode else "") +
              "; ".join("%s/%s %s" % (a, b, ratio(a + suffix, b + suffix)) for a, b in pairs
                        if (a + suffix, 64) in runs and (b + suffix, 64) in runs))


if __name__ == "__main__":
    main(sys.argv[1])
