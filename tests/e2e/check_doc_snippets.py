#!/usr/bin/env python3
"""The YAML blocks of the operator docs that say they come from a shipped file (a first line
`# from docs/FILE` ...) must be a verbatim run of that file's lines, so that what an operator
copies from the page is what the test suite checks with promtool. Each doc given must hold at
least one such block: a marker that stops matching must not make the check pass by finding
nothing.

Before the real docs, the check runs on a copy of a block with one line changed, which must be
found. Exit status 0 when everything holds, 1 otherwise (every finding listed).
"""

import os
import re
import sys

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BLOCK = re.compile(r"^```yaml\n(# from (docs/\S+?),?(?: [^\n]*)?\n)(.*?)^```$", re.M | re.S)


def snippets(text):
    """(source file, body lines) of each marked block."""
    return [(m.group(2), m.group(3).splitlines()) for m in BLOCK.finditer(text)]


def is_run_of(lines, whole):
    n = len(lines)
    return n > 0 and any(whole[i:i + n] == lines for i in range(len(whole) - n + 1))


def findings_of(doc, text):
    found = []
    marked = snippets(text)
    if not marked:
        found.append("%s: no block marked `# from docs/...`" % doc)
    for source, lines in marked:
        path = os.path.join(REPO, source)
        if not os.path.isfile(path):
            found.append("%s: its block names %s, which does not exist" % (doc, source))
            continue
        with open(path) as f:
            whole = f.read().splitlines()
        if not is_run_of(lines, whole):
            found.append("%s: its block from %s (%d lines, starting %r) is not in the file "
                         "as written" % (doc, source, len(lines), lines[0] if lines else ""))
    return found


def main():
    docs = sys.argv[1:] or ["docs/prometheus.md", "docs/security.md"]
    failed = []
    texts = {}
    for doc in docs:
        with open(os.path.join(REPO, doc)) as f:
            texts[doc] = f.read()
    # A block with one line off must be found.
    first = docs[0]
    m = BLOCK.search(texts[first])
    if m:
        lines = m.group(3).splitlines()
        changed = lines[:]
        changed[len(changed) // 2] += "  # edited"
        broken = texts[first].replace(m.group(3), "\n".join(changed) + "\n", 1)
        if not findings_of(first, broken):
            failed.append("the check misses an edited line in %s" % first)
    for doc in docs:
        failed += findings_of(doc, texts[doc])
    for item in failed:
        print("FAIL: " + item)
    print("check_doc_snippets: %s" % ("FAILED (%d)" % len(failed) if failed
                                      else "all blocks match their files"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
