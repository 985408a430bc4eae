#!/usr/bin/env python3
"""Turns one of docs/'s Markdown pages into a manual page (roff, man macros).

   md2man.py SOURCE.md NAME SECTION VERSION WHATIS > NAME.SECTION

WHATIS is the one line the NAME section gives after the name.

Handles what those pages use: "#" headings, paragraphs, "- " lists, indented
code blocks, fenced code blocks and tables (each row becomes a tagged
paragraph: the first cell, then the others). Inline `code` becomes bold,
*emphasis* italic; links keep their text.
"""
import re
import sys


def inline(text):
    text = text.replace("\\", "\\e")
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    text = re.sub(r"`([^`]+)`", r"\\fB\1\\fR", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", text)
    text = re.sub(r"(?<![\w*])\*([^*]+)\*(?![\w*])", r"\\fI\1\\fR", text)
    return text


def line_out(text):
    # A line that starts with a dot or an apostrophe would be read as a request.
    if text.startswith((".", "'")):
        return "\\&" + text
    return text


def cells(row):
    row = row.strip()
    if row.startswith("|"):
        row = row[1:]
    if row.endswith("|"):
        row = row[:-1]
    return [c.strip() for c in re.split(r"(?<!\\)\|", row)]


def convert(lines, name, section, version, whatis):
    out = ['.TH "%s" "%s" "" "tarn %s" "tarn"' % (name.upper(), section, version)]
    out.append(".SH NAME\n%s \\- %s" % (name.replace("-", "\\-"), inline(whatis)))
    out.append(".SH DESCRIPTION")
    paragraph = []
    header = None

    def flush():
        if paragraph:
            out.append(".PP")
            out.append(line_out(inline(" ".join(paragraph))))
            paragraph.clear()

    i = 0
    first_heading = True
    while i < len(lines):
        line = lines[i].rstrip("\n")
        if line.startswith("```"):
            flush()
            out.append(".PP\n.nf")
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                out.append(line_out(lines[i].rstrip("\n").replace("\\", "\\e")))
                i += 1
            out.append(".fi")
        elif line.startswith("#"):
            flush()
            title = line.lstrip("#").strip()
            level = len(line) - len(line.lstrip("#"))
            if first_heading and level == 1:
                first_heading = False
            else:
                macro = ".SH" if level <= 2 else ".SS"
                out.append('%s "%s"' % (macro, inline(title).upper() if macro == ".SH" else inline(title)))
        elif line.startswith("    ") and not paragraph:
            flush()
            out.append(".PP\n.RS\n.nf")
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                if not lines[i].strip() and (i + 1 >= len(lines) or not lines[i + 1].startswith("    ")):
                    break
                out.append(line_out(lines[i].rstrip("\n")[4:].replace("\\", "\\e")))
                i += 1
            out.append(".fi\n.RE")
            continue
        elif line.startswith("|"):
            flush()
            row = cells(line)
            if header is None:
                header = row
            elif all(re.fullmatch(r":?-+:?", c) for c in row):
                pass
            else:
                # A row whose first cell is empty continues the section of the one above.
                # Four columns (section, key, default, meaning): the first two tag the row.
                joined = 2 if len(header) >= 4 else 1
                tag = " ".join(c for c in row[:joined] if c)
                parts = []
                for title, cell in zip(header[joined:], row[joined:]):
                    if cell:
                        parts.append(("%s: %s." % (title, cell)) if title.lower() == "default" else cell)
                out.append(".TP\n" + line_out(inline(tag) if tag else "\\&"))
                out.append(line_out(inline(" ".join(parts))))
        elif line.startswith("- "):
            flush()
            item = [line[2:].strip()]
            while i + 1 < len(lines) and lines[i + 1].startswith("  ") and lines[i + 1].strip():
                i += 1
                item.append(lines[i].strip())
            out.append('.IP "\\(bu" 2\n' + line_out(inline(" ".join(item))))
        elif not line.strip():
            flush()
            header = None
        else:
            paragraph.append(line.strip())
        i += 1
    flush()
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: md2man.py SOURCE.md NAME SECTION VERSION WHATIS")
    source, name, section, version, whatis = sys.argv[1:]
    with open(source, encoding="utf-8") as f:
        lines = f.readlines()
    sys.stdout.write(convert(lines, name, section, version, whatis))


if __name__ == "__main__":
    main()
