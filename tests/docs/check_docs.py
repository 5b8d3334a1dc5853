# SPDX-License-Identifier: MIT
"""The documents against the tree and the program, so that none goes stale unseen.

In README.md, CONTRIBUTING.md and docs/*.md: every relative link leads to a
file that exists (and to a heading of it, where it names one), and every path
into the tree that the text names (one that begins with a top-level folder or
file, such as scripts/test.sh or main.cpp) exists. And every option and
environment variable that `skyvaner-bridge --help` prints has an entry of
its own in the man page (a .TP/.TQ heading), not merely a mention.

    BRIDGE=build/test/skyvaner-bridge [EMULATOR=...] python3 tests/docs/check_docs.py

Without BRIDGE the man page is not checked. Before the documents, a small
table of broken ones proves that each kind of fault is caught.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MAN_PAGE = "packaging/skyvaner-bridge.8"
# Build output and the checkout's own metadata are not the tree's: a path
# under build/ names what a command makes.
NOT_THE_TREE = {".git", "build"}
# Words that stand for a part of a name in a path (tests/unit/test_LAYER.cpp).
PLACEHOLDERS = {"ARCH", "LAYER", "NAME", "RELEASE", "VERSION", "SCENARIO"}


def documents(root):
    found = [p for p in ("README.md", "CONTRIBUTING.md") if os.path.isfile(os.path.join(root, p))]
    found += sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
    return found


def without_code_blocks(text):
    """The text with fenced blocks blanked, lines kept."""
    return re.sub(r"^```.*?^```", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S | re.M)


def without_code(text):
    """The text with fenced blocks and code spans blanked, lines kept."""
    return re.sub(r"`[^`\n]*`", "", without_code_blocks(text))


def slug(heading):
    """A heading's anchor as GitHub makes it."""
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def anchors(text):
    seen = {}
    out = set()
    for line in without_code_blocks(text).splitlines():
        m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        base = slug(m.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else f"{base}-{n}")
    return out


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def check_links(root, doc, text):
    faults = []
    prose = without_code(text)
    for m in re.finditer(r"\[[^\]\n]*\]\(([^)\s]+)\)", prose):
        target = m.group(1)
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue  # a URL or mailto:, not ours to check
        path, _, anchor = target.partition("#")
        where = f"{doc}:{line_of(prose, m.start())}"
        full = os.path.normpath(os.path.join(root, os.path.dirname(doc), path)) if path else os.path.join(root, doc)
        if not os.path.exists(full):
            faults.append(f"{where}: link to {target}: {path} does not exist")
            continue
        if anchor and full.endswith(".md"):
            with open(full, encoding="utf-8") as f:
                if anchor not in anchors(f.read()):
                    faults.append(f"{where}: link to {target}: {os.path.relpath(full, root)} has no heading #{anchor}")
    return faults


def tree_names(root):
    return sorted(n for n in os.listdir(root) if n not in NOT_THE_TREE and not n.startswith("build"))


def named_paths(root, text):
    """(position, path) for each path into the tree that the text names."""
    names = tree_names(root)
    dirs = [re.escape(n) for n in names if os.path.isdir(os.path.join(root, n))]
    files = [re.escape(n) for n in names if not os.path.isdir(os.path.join(root, n))]
    alternatives = []
    if dirs:
        alternatives.append(r"(?:%s)/[\w.@+*/-]*" % "|".join(dirs))
    if files:
        alternatives.append(r"(?:%s)(?![\w.-]*\w)" % "|".join(files))
    if not alternatives:
        return
    pattern = re.compile(r"(?<![\w/.~$@-])(?:%s)" % "|".join(alternatives))
    for m in pattern.finditer(text):
        yield m.start(), m.group(0).rstrip(".,:;")


def exists_in_tree(root, path):
    full = os.path.join(root, path)
    if path.endswith("/") and os.path.isdir(full) or not path.endswith("/") and os.path.exists(full):
        return True
    # A unit by its stem (ble/gap for ble/gap.hpp and ble/gap.cpp).
    if "." not in os.path.basename(path) and glob.glob(glob.escape(full) + ".*"):
        return True
    pattern = path
    for word in PLACEHOLDERS:
        pattern = re.sub(r"(?<![A-Za-z])%s(?![A-Za-z])" % word, "*", pattern)
    return ("*" in pattern) and bool(glob.glob(os.path.join(root, pattern)))


def check_paths(root, doc, text):
    return [f"{doc}:{line_of(text, pos)}: names {path}, which is not in the tree"
            for pos, path in named_paths(root, text) if not exists_in_tree(root, path)]


def help_words(help_text):
    """The options and environment variables a --help text offers."""
    words = []
    for line in help_text.splitlines():
        m = re.match(r"\s+(-[\w-]+(?:,\s*-[\w-]+)*)(?:\s|$)", line)
        if m:
            words += [w.strip() for w in m.group(1).split(",")]
            continue
        m = re.match(r"\s{1,4}([A-Z][A-Z0-9]*_[A-Z0-9_]+)(?:\s|$)", line)
        if m:
            words.append(m.group(1))
    return words


def man_entries(page):
    """Every word of the man page's .TP/.TQ headings, de-roffed."""
    lines = page.splitlines()
    words = set()
    for i, line in enumerate(lines[:-1]):
        if line.startswith((".TP", ".TQ")):
            head = lines[i + 1]
            head = re.sub(r"^\.[A-Z]+\s*", "", head)
            head = head.replace("\\-", "-").replace('"', " ")
            head = re.sub(r"\\f[A-Z]", "", head)
            words.update(w for w in re.split(r"[\s,|]+", head) if w)
    return words


def check_man(help_text, page, page_name=MAN_PAGE):
    entries = man_entries(page)
    return [f"{page_name}: {w}, which --help prints, has no entry (.TP) of its own"
            for w in help_words(help_text) if w not in entries]


def check_tree(root, help_text):
    faults = []
    docs = documents(root)
    if "README.md" not in docs:
        faults.append("README.md is missing")
    for doc in docs:
        with open(os.path.join(root, doc), encoding="utf-8") as f:
            text = f.read()
        faults += check_links(root, doc, text)
        faults += check_paths(root, doc, text)
    if help_text is not None:
        with open(os.path.join(root, MAN_PAGE), encoding="utf-8") as f:
            faults += check_man(help_text, f.read())
    return docs, faults


# Broken documents, and the fault each must give. The tree is a small one
# made here, so the table proves the checks and not today's documents.
SELF_TEST = [
    ("[x](docs/gone.md)", "link to docs/gone.md: docs/gone.md does not exist"),
    ("[x](docs/a.md#nowhere)", "docs/a.md has no heading #nowhere"),
    ("[x](#not-here)", "README.md has no heading #not-here"),
    ("run `scripts/gone.sh` first", "names scripts/gone.sh, which is not in the tree"),
    ("```\nscripts/gone.sh --now\n```", "names scripts/gone.sh, which is not in the tree"),
    ("see scripts/gone/, and main.cc", "names scripts/gone/, which is not in the tree"),
    ("`tests/unit/test_NOPE.cpp`", "names tests/unit/test_NOPE.cpp, which is not in the tree"),
    ("the layer scripts/gone", "names scripts/gone, which is not in the tree"),
]
SELF_TEST_CLEAN = (
    "# Top\n[a](docs/a.md#a-heading) [b](#top) [c](https://example.org/scripts/gone.sh)\n"
    "`scripts/run.sh 127.0.0.1:10110`, scripts/, main.cpp, `tests/unit/test_LAYER.cpp`, scripts/run,\n"
    "/usr/share/doc/skyvaner-bridge/copyright, build/packages/x.deb, ~/.cache/scripts/x\n"
)
SELF_TEST_HELP = "Usage: x\n  SKYVANER_THING   a thing\n  -h, --help   this text\n  --version  it\n"
SELF_TEST_MAN = '.TP\n.B SKYVANER_THING\nA thing.\n.TP\n.BR \\-h ", " \\-\\-help\nHelp.\n.PP\n--version\n'


def self_test():
    with tempfile.TemporaryDirectory() as root:
        for d in ("docs", "scripts", "tests/unit"):
            os.makedirs(os.path.join(root, d))
        for f in ("scripts/run.sh", "main.cpp", "tests/unit/test_hci.cpp"):
            open(os.path.join(root, f), "w").close()
        with open(os.path.join(root, "docs", "a.md"), "w") as f:
            f.write("# A heading\n")
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write(SELF_TEST_CLEAN)
        _, faults = check_tree(root, None)
        if faults:
            return [f"self-test: a sound document was faulted: {faults}"]
        failures = []
        for broken, want in SELF_TEST:
            with open(os.path.join(root, "README.md"), "w") as f:
                f.write("# Top\n" + broken + "\n")
            _, faults = check_tree(root, None)
            if not any(want in fault for fault in faults):
                failures.append(f"self-test: {broken!r} gave {faults}, not one with {want!r}")
    faults = check_man(SELF_TEST_HELP, SELF_TEST_MAN)
    if faults != [f"{MAN_PAGE}: --version, which --help prints, has no entry (.TP) of its own"]:
        failures.append(f"self-test: the man page check gave {faults}")
    return failures


def main():
    failures = self_test()
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    help_text = None
    bridge = os.environ.get("BRIDGE")
    if bridge:
        command = os.environ.get("EMULATOR", "").split() + [bridge, "--help"]
        run = subprocess.run(command, capture_output=True, text=True, timeout=60)
        if run.returncode != 0 or not help_words(run.stdout):
            print(f"{' '.join(command)}: status {run.returncode}, no options read from:\n{run.stdout}{run.stderr}",
                  file=sys.stderr)
            return 1
        help_text = run.stdout
    docs, faults = check_tree(ROOT, help_text)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} stale in {', '.join(docs)}" + (f" and {MAN_PAGE}" if help_text else ""), file=sys.stderr)
        return 1
    checked = f"{len(docs)} documents ({', '.join(docs)})"
    if help_text:
        checked += f"; {', '.join(help_words(help_text))} in {MAN_PAGE}"
    print(f"ok - links and paths of {checked}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
