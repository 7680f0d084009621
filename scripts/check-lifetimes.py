#!/usr/bin/env python3
"""Fails on a detached thread or an object that deletes itself.

Usage: check-lifetimes.py <source tree> [<layer table>]

Reads every C/C++ file of the folders named in the layer table (test
folders, fuzz targets and benchmarks excluded), with comments and the text of
string and character literals blanked, and reports each `.detach(` or
`->detach(`, `thread::detach`, `pthread_detach` and `delete this` (also
`delete (this)`), whatever the spacing and line breaks between the tokens.
A thread belongs to an owner that joins it (common/ThreadOwner.h); an object
that must outlive its caller is held by a shared_ptr.

Prints one line per finding and exits 1 when there is any, 2 on misuse.
"""
import re
import sys

sys.dont_write_bytecode = True  # no cache beside the sources
from layer_table import production_sources, tree_and_table

FORMS = (
    ("detaches a thread", re.compile(r"(?:\.|->)\s*detach\s*\(")),
    ("names thread::detach", re.compile(r"\bj?thread\s*::\s*detach\b")),
    ("detaches a thread", re.compile(r"\bpthread_detach\b")),
    ("deletes itself", re.compile(r"\bdelete\s*(?:\(\s*)?this\b")),
)
RAW_STRING = re.compile(r'(?:u8|u|U|L)?R"([^ ()\\\t\n]{0,16})\(')


def blank(text):
    """text with comments and literal contents turned to spaces, line breaks kept."""
    out = []
    i = 0
    n = len(text)

    def spaces(chunk):
        return "".join(c if c == "\n" else " " for c in chunk)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = i
            while end < n and text[end] != "\n":
                # A backslash at the end of the line continues the comment.
                if text[end] == "\\" and end + 1 < n and text[end + 1] == "\n":
                    end += 1
                end += 1
            out.append(spaces(text[i:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(spaces(text[i:end]))
            i = end
        elif c in "uULR" and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) \
                and RAW_STRING.match(text, i):
            raw = RAW_STRING.match(text, i)
            close = text.find(")" + raw.group(1) + '"', raw.end())
            end = n if close < 0 else close + len(raw.group(1)) + 2
            out.append(spaces(text[i:end]))
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A quote after a digit or letter is a digit separator (1'000).
            end = i + 1
            while end < n and text[end] != c and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            end = min(end + 1, n)
            out.append(c + spaces(text[i + 1:end - 1]) + (text[end - 1] if end - 1 > i else ""))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def findings_in(path, relative):
    with open(path, encoding="utf-8", errors="replace") as source:
        text = blank(source.read())
    found = []
    for what, form in FORMS:
        for match in form.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            words = " ".join(match.group(0).split())
            found.append((line, f"{relative}:{line}: {what}: {words}"))
    return [message for _, message in sorted(found)]


def main(argv):
    tree = tree_and_table(argv[1:], __doc__)
    if tree is None:
        return 2
    root, layers, _ = tree
    findings = []
    checked = 0
    for path, relative, _ in production_sources(root, layers):
        checked += 1
        findings.extend(findings_in(path, relative))
    for finding in findings:
        print(finding)
    print(f"{checked} sources checked, {len(findings)} detached thread(s) or self-deletion(s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
