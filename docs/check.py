"""Checks the README and the guide against the tree and the programs: every
relative link and picture resolves (a heading for a #fragment), and the
options tables of the README and of the longest flow paths' page name the
options of the program's --help in its order, under its usage line.

usage: docs/check.py SOURCE_DIR UFLEN UFLEN_LFP
"""
import os
import re
import subprocess
import sys
import unicodedata


def pages(source):
    docs = os.path.join(source, "docs")
    return [os.path.join(source, "README.md")] + sorted(
        os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))


def without_code_blocks(text):
    return re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)


def heading_anchors(path):
    """The fragments of a page's headings, as a Markdown renderer makes them:
    lower case, punctuation dropped, spaces as hyphens, repeats numbered."""
    anchors, seen = set(), {}
    with open(path, encoding="utf-8") as page:
        text = without_code_blocks(page.read())
    for found in re.finditer(r"^#{1,6}\s+(.*?)\s*$", text, re.M):
        slug = "".join(c for c in found.group(1).lower()
                       if c in " -_" or unicodedata.category(c)[0] in "LN").replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        anchors.add(slug if count == 0 else "%s-%d" % (slug, count))
    return anchors


def link_problems(path):
    with open(path, encoding="utf-8") as page:
        text = without_code_blocks(page.read())
    problems = []
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        name, _, fragment = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        if not os.path.exists(linked):
            problems.append("%s: the link %s leads nowhere" % (path, target))
        elif fragment and fragment not in heading_anchors(linked):
            problems.append("%s: the link %s names no heading of %s" % (path, target, linked))
    return problems


def usage_of(program):
    done = subprocess.run([program, "--help"], capture_output=True, text=True, check=True)
    return re.search(r"^Usage: (.*)$", done.stdout, re.M).group(1)


def table_problems(path, program):
    """The first table whose header is "| option | meaning |" against the
    program's usage line, which the page must show as it is."""
    with open(path, encoding="utf-8") as page:
        text = page.read()
    usage = usage_of(program)
    name = os.path.basename(program)
    words = usage.split()
    keys = [re.sub(r"[\[\]]", "", word).split("=")[0] for word in words[1:]]
    problems = []
    if "%s %s" % (name, " ".join(words[1:])) not in text:
        problems.append("%s: the usage line of %s --help is missing: %s" % (path, name, usage))
    table = re.search(r"^\| option \| meaning \|\n\|---\|---\|\n((?:\|.*\n)+)", text, re.M)
    if table is None:
        return problems + ["%s: no options table" % path]
    listed = []
    for row in table.group(1).splitlines():
        cell = row.split("|")[1]
        listed += re.findall(r"`([^`]+)`", cell)
    if listed != keys:
        problems.append("%s: the options table names %s, where %s --help has %s"
                        % (path, " ".join(listed), name, " ".join(keys)))
    return problems


def main(source, uflen, uflen_lfp):
    problems = []
    for path in pages(source):
        problems += link_problems(path)
    problems += table_problems(os.path.join(source, "README.md"), uflen)
    problems += table_problems(os.path.join(source, "docs", "longest-flow-paths.md"), uflen_lfp)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
