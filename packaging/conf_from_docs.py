#!/usr/bin/env python3
"""Writes the packaged /etc/tarn/tarn.conf from docs/config.md: every key the
page's tables list, commented, with its default and what it means, and the
few settings the package makes its own uncommented.

   conf_from_docs.py docs/config.md > tarn.conf
"""
import re
import sys
import textwrap

# What the package sets: a NAS's web interface is reached on the machine's
# addresses, so the host listens on all of them, with TLS (tls = auto).
PACKAGE_SETTINGS = {
    "mode": "system",
    "administrators": "administrators",
    "state_dir": "/var/lib/tarn",
    "listen_address": "0.0.0.0",
}


def cells(row):
    return [c.strip() for c in re.split(r"(?<!\\)\|", row.strip().strip("|"))]


def plain(text):
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    return text.replace("`", "")


def comment(text, indent="#   "):
    return [indent + line for line in textwrap.wrap(plain(text), 76 - len(indent))]


def tables(lines):
    """Yields (header, rows) for each table of the page."""
    header, rows = None, []
    for line in lines + [""]:
        if line.startswith("|"):
            row = cells(line)
            if header is None:
                header = row
            elif not all(re.fullmatch(r":?-+:?", c) for c in row):
                rows.append(row)
        elif header is not None:
            yield header, rows
            header, rows = None, []


def key_lines(key, default, meaning):
    single = re.fullmatch(r"`([^`]*)`", default)
    out = comment(meaning)
    if key in PACKAGE_SETTINGS:
        out.append("%s = %s" % (key, PACKAGE_SETTINGS[key]))
    elif single:
        out.append("# %s = %s" % (key, single.group(1)))
    else:
        out.append("# %s =" % key)
        out += comment("default: " + default)
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().splitlines()
    out = [
        "# tarn.conf: the configuration of tarn-webapi (tarn.conf(5) lists every",
        "# key; so does /usr/share/doc/tarn). A commented key has the default shown.",
        "# `systemctl reload tarn-webapi` reads the file again; what a reload",
        "# cannot change (addresses, ports, TLS, process counts) needs a restart.",
        "",
        "[global]",
    ]
    shares = []
    for header, rows in tables(lines):
        if header[:2] == ["Key", "Default"]:
            for key, default, meaning in rows:
                for name in re.findall(r"`([^`]+)`", key):
                    out.append("")
                    out += key_lines(name, default, meaning)
        elif header[:2] == ["Section", "Key"]:
            shares = rows
    section = None
    for row in shares:
        name, keys, default, meaning = row
        if name:
            section = plain(name)
            out += ["", "# " + section]
        names = re.findall(r"`([^`]+)`", keys)
        out += comment("%s: %s%s" % (", ".join(names), meaning, " (default: %s)" % default if default else ""))
        out += ["# %s =" % key for key in names]
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
