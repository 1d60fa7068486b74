#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# Every link of the Markdown pages (README.md, CHANGELOG.md, docs/*.md) and
# every docs page a source file, script or manual page names must lead
# somewhere: the page exists, and an anchor (page.md#anchor) is a heading of
# that page, computed as the web views of the repository compute it. Pages
# get merged and headings renamed; a dangling link is found here, not by a
# reader.
#
# Usage: doc_links.py SOURCE_DIR   (exit 0 when all links hold, 1 otherwise)
import os
import re
import subprocess
import sys

LINK = re.compile(r'!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
# A page named in plain text, as code comments and scripts do.
NAMED = re.compile(r'(?<![\w./-])(docs/[A-Za-z0-9_-]+\.md)(#[A-Za-z0-9_-]+)?')
FENCE = re.compile(r'^\s*(```|~~~)')


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading):
    # Lower case; drop what is neither a letter, a digit, a space, '-' nor
    # '_' (backticks, dots, brackets ...); each space becomes '-'.
    text = heading.strip().lower()
    text = ''.join(c for c in text if c.isalnum() or c in ' -_')
    return text.replace(' ', '-')


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        with open(path, encoding='utf-8') as f:
            for _, line in prose_lines(f.read()):
                m = re.match(r'^#{1,6}\s+(.*?)\s*#*\s*$', line)
                if not m:
                    continue
                base = slug(m.group(1))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else f'{base}-{n}')
        cache[path] = found
    return cache[path]


def check(base, where, target, errors):
    """Checks TARGET, a link written in a file of folder BASE."""
    if re.match(r'^[a-z][a-z0-9+.-]*:', target):  # https:, mailto: ...
        return
    path, _, anchor = target.partition('#')
    dest = os.path.normpath(os.path.join(base, path))
    if not os.path.exists(dest):
        errors.append(f'{where}: {target}: no such file')
        return
    if anchor and dest.endswith('.md') and anchor not in anchors(dest):
        errors.append(f'{where}: {target}: no heading with anchor #{anchor}')


def tree_files(source):
    """The files of the tree: git's list in a clone, else a walk that leaves
    out build folders (a package build has no .git)."""
    git = subprocess.run(['git', '-C', source, 'ls-files', '-co', '--exclude-standard'],
                         capture_output=True, text=True)
    if git.returncode == 0 and os.path.exists(os.path.join(source, '.git')):
        return git.stdout.split('\n')
    files = []
    for top, dirs, names in os.walk(source):
        if top == source:  # what a build leaves beside the sources
            dirs[:] = [d for d in dirs if not d.startswith(('build', '.', 'obj-', 'debian'))]
        files += [os.path.relpath(os.path.join(top, n), source) for n in names]
    return files


def main():
    if len(sys.argv) != 2:
        print('usage: doc_links.py SOURCE_DIR', file=sys.stderr)
        return 2
    source = os.path.abspath(sys.argv[1])
    errors = []
    pages = [os.path.join(source, 'README.md'), os.path.join(source, 'CHANGELOG.md')]
    docs = os.path.join(source, 'docs')
    pages += sorted(os.path.join(docs, p) for p in os.listdir(docs) if p.endswith('.md'))
    links = 0
    for page in pages:
        with open(page, encoding='utf-8') as f:
            for number, line in prose_lines(f.read()):
                for m in LINK.finditer(line):
                    links += 1
                    where = f'{os.path.relpath(page, source)}:{number}'
                    target = m.group(1)
                    if target.startswith('#'):
                        target = os.path.basename(page) + target
                    check(os.path.dirname(page), where, target, errors)
    # The pages named in plain text (docs/<page>.md) by any file of the tree,
    # the pages themselves included.
    files = tree_files(source)
    named = 0
    for name in files:
        full = os.path.join(source, name)
        if not name or not os.path.isfile(full):
            continue
        try:
            with open(full, encoding='utf-8') as f:
                text = f.read()
        except UnicodeDecodeError:
            continue
        for number, line in enumerate(text.splitlines(), 1):
            for m in NAMED.finditer(line):
                named += 1
                # Named from the top folder, whatever the file's own folder.
                check(source, f'{name}:{number}', m.group(1) + (m.group(2) or ''), errors)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f'release.doc_links: {len(errors)} dangling link(s)', file=sys.stderr)
        return 1
    print(f'release.doc_links: {links} links of {len(pages)} pages and {named} pages named '
          'by the tree lead to a file and a heading')
    return 0


if __name__ == '__main__':
    sys.exit(main())
