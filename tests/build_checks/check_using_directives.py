#!/usr/bin/env python3
"""The engine, the libraries and the shell compile in unity batches: a few
source files, in source order, share one translation unit. A using-directive
at namespace scope in one of them (`using namespace x;` outside any function)
then stays in force in every file the batch holds after it, so a name that
file declares or looks up can turn ambiguous, or silently bind to the other
file's namespace, whenever the batch's members shift.

This check lists every using-directive a source file under engine/src,
embed/src, lib or src writes at namespace scope where another file of its
folder can meet it: at the file's top level (inside an anonymous namespace
too, whose members the enclosing namespace takes), or inside a named
namespace that another source of the folder also opens, itself or one nested
in it. Allowed are directives inside a function, a lambda, a class or any
other block, which end with that block; those inside a namespace no other
source opens (a family's own descriptor namespace), which no other file's
lookup passes through; and those of the standard's literal namespaces
(std::literals and those inside it), which bring only literal suffixes that
no unqualified name can meet. Headers are not read: a header's directive
reaches every includer, unity or not, and is a matter of its own.

usage: check_using_directives.py ROOT   (ROOT holds engine/src, embed/src, lib and src)
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_unity_names import blank  # noqa: E402

FOLDERS = [os.path.join('engine', 'src'), os.path.join('embed', 'src'), 'lib', 'src']
DIRECTIVE = re.compile(r'\busing\s+namespace\s+([\w:]+)\s*;')
LITERALS = re.compile(r'^(?:::)?std::(?:inline\s+)?(?:\w+_)?literals(?:::\w+)?$')
TOKENS = re.compile(r'\bnamespace\s*[\w:]*\s*\{|extern\s*""\s*\{|\busing\s+namespace\s+[\w:]+\s*;|\{|\}')


def directives(path):
    """(line, directive's namespace, enclosing named namespace) of each
    using-directive at namespace scope, and the set of named namespaces the
    file opens."""
    text = blank(open(path, encoding='utf-8', errors='replace').read())
    # Each open brace pushes the named namespace it is in ('' for the top
    # level; an anonymous namespace keeps its parent's), or None for a block.
    stack = []
    opened = set()
    out = []
    for lineno, raw in enumerate(text.split('\n'), 1):
        line = raw.strip()
        if line.startswith('#'):
            continue
        for m in TOKENS.finditer(line):
            tok = m.group(0)
            if tok == '}':
                if stack:
                    stack.pop()
            elif tok.startswith('using'):
                name = DIRECTIVE.match(tok).group(1)
                if all(s is not None for s in stack) and not LITERALS.match(name):
                    out.append((lineno, name, stack[-1] if stack else ''))
            elif tok.startswith('namespace'):
                if any(s is None for s in stack):
                    stack.append(None)
                    continue
                name = re.match(r'namespace\s*([\w:]*)', tok).group(1)
                outer = stack[-1] if stack else ''
                here = (outer + '::' + name if outer else name) if name else outer
                opened.add(here)
                stack.append(here)
            elif tok.startswith('extern'):
                stack.append(stack[-1] if stack else '')
            else:
                stack.append(None)
    return out, opened


def reaches(ns, others):
    """Whether lookup in another file can pass through the namespace ns."""
    return ns == '' or any(o == ns or o.startswith(ns + '::') for o in others)


def main(root):
    found = 0
    for folder in FOLDERS:
        read = {}
        for dirpath, dirnames, files in os.walk(os.path.join(root, folder)):
            dirnames[:] = sorted(d for d in dirnames if d != 'node_modules')
            for f in sorted(files):
                if f.endswith(('.cpp', '.cc')):
                    path = os.path.join(dirpath, f)
                    read[path] = directives(path)
        for path, (found_here, _) in read.items():
            others = set()
            for other, (_, opened) in read.items():
                if other != path:
                    others |= opened
            for lineno, name, ns in found_here:
                if reaches(ns, others):
                    found += 1
                    where = f'namespace {ns}' if ns else 'the top level'
                    print(f'{os.path.relpath(path, root)}:{lineno}: using namespace {name} at {where} '
                          'reaches the other files of a unity batch')
    if found:
        print(f'{found} using-directives: put the code inside the namespace, name what it needs '
              'by using-declarations, or move the directive into the function that needs it')
        return 1
    print('no source takes a namespace by a using-directive at namespace scope')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
