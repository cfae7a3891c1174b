"""Writes one script's section of docs/BENCHMARKS.md, leaving the others as they are."""

import os

from harness import ROOT

PATH = os.path.join(ROOT, "docs", "BENCHMARKS.md")


def write_section(heading, text):
    """Replaces the section under heading (up to the next "## " heading), or adds it at the
    end; text starts with the heading line."""
    old = open(PATH).read() if os.path.exists(PATH) else ""
    if heading in old:
        begin = old.index(heading)
        end = old.find("\n## ", begin + len(heading))
        old = old[:begin] + (old[end + 1:] if end >= 0 else "")
    with open(PATH, "w") as out:
        out.write(old.rstrip("\n") + "\n\n" + text)


def publish(lines, write):
    """Prints a section, lines[0] its heading, and writes it to the file when write is true."""
    text = "\n".join(lines) + "\n"
    print(text)
    if write:
        write_section(lines[0], text)
