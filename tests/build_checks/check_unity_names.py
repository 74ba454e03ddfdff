#!/usr/bin/env python3
"""The engine compiles in unity batches: a few source files, in source order,
share one translation unit, and which files meet changes whenever a file is
added. Two files that give one name internal linkage at the same namespace
(an anonymous namespace's struct, a static function, a const table) then
clash in whichever unit holds both, and the build breaks far from the change.

This check lists every name a source file under engine/src, lib or src
defines with internal linkage at namespace scope, keyed by its enclosing
named namespaces, and reports the names that more than one file of a folder
defines, and those that hide a constant a header of the folder gives a
namespace inside the name's own. It reads the sources
as text: comments, strings and character literals are blanked first, then
braces are tracked line by line.

usage: check_unity_names.py ROOT   (ROOT holds engine/src, lib and src)
"""
import collections
import os
import re
import sys

DECL = [
    # struct, class, enum or union definitions (not forward declarations)
    re.compile(r'^(?:template\s*<[^>]*>\s*)?(?:struct|class|enum(?:\s+class)?|union)\s+([A-Za-z_]\w*)\b(?!\s*;)'),
    # aliases
    re.compile(r'^using\s+([A-Za-z_]\w*)\s*='),
    # variables
    re.compile(r'^(?:(?:static|inline|constexpr|const|thread_local)\s+)+[\w:<>,\s\*&]+?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])*\s*(?:=|\{|;)'),
    # functions (the signature may run on to the next lines)
    re.compile(r'^(?:template\s*<[^>]*>\s*)?(?:(?:static|inline|constexpr|\[\[\w+\]\])\s+)*[\w:<>,\*&\s]+?[\s\*&]([A-Za-z_]\w*)\s*\((?:[^;]*$|.*\{)'),
]
KEYWORDS = {'operator', 'if', 'for', 'while', 'switch', 'return', 'sizeof', 'decltype', 'alignas'}


def blank(src):
    src = re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), src, flags=re.S)
    src = re.sub(r'//[^\n]*', '', src)
    src = re.sub(r'R"(\w*)\((?:.|\n)*?\)\1"', lambda m: '""' + '\n' * m.group(0).count('\n'), src)
    src = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', src)
    src = re.sub(r"'(?:\\.|[^'\\\n])*'", "''", src)
    return src


def internal_names(path, header_constants=False):
    """(namespace path, name, line, aliased type or None) of each internal
    name at namespace scope; with header_constants, of each constant a
    header declares at namespace scope outside an anonymous namespace."""
    text = blank(open(path, encoding='utf-8', errors='replace').read())
    out = []
    # Each open brace pushes its kind: ('ns', name), ('anon', None) or ('block', None).
    stack = []
    extern_c = 0
    for lineno, raw in enumerate(text.split('\n'), 1):
        line = raw.strip()
        at_namespace = all(kind != 'block' for kind, _ in stack)
        if at_namespace and line and not line.startswith('#'):
            in_anon = any(kind == 'anon' for kind, _ in stack)
            static = re.match(r'^(?:template\s*<[^>]*>\s*)?static\b', line) is not None
            const_var = re.match(r'^(?:constexpr|const)\b', line) is not None and '(' not in line.split('=')[0]
            if header_constants:
                inline_const = re.match(r'^inline\s+(?:constexpr|const)\b', line) is not None
                wanted = not in_anon and (const_var or inline_const)
                line = re.sub(r'^inline\s+', '', line)
            else:
                wanted = in_anon or static or const_var
            if wanted:
                for rx in (DECL[2:3] if header_constants else DECL):
                    m = rx.match(line)
                    if m and m.group(1) not in KEYWORDS:
                        key = '::'.join(name for kind, name in stack if kind == 'ns')
                        # An alias may be declared again for the same type.
                        alias = line.split('=', 1)[1].strip() if rx is DECL[1] else None
                        out.append((key, m.group(1), lineno, alias))
                        break
        # Classify the braces this line opens and closes, in order.
        for m in re.finditer(r'\bnamespace\s*([\w:]*)\s*\{|extern\s*""\s*\{|\{|\}', line):
            tok = m.group(0)
            if tok == '}':
                if stack:
                    stack.pop()
            elif tok.startswith('namespace'):
                name = m.group(1)
                stack.append(('ns', name) if name else ('anon', None))
            elif tok.startswith('extern'):
                stack.append(('ns', ''))  # an extern "C" block is namespace scope
            else:
                stack.append(('block', None))
    return out


# The folders whose targets compile in batches; each is checked on its own,
# as no target takes sources from two of them.
FOLDERS = [os.path.join('engine', 'src'), 'lib', 'src']


def main(root):
    clashes = 0
    for folder in FOLDERS:
        clashes += report(root, folder)
    if clashes:
        print(f'{clashes} names: give each file its own names or a namespace of its own')
        return 1
    print('no internal name is defined by two sources of one folder')
    return 0


def report(root, folder):
    where = collections.defaultdict(list)
    for dirpath, dirnames, files in os.walk(os.path.join(root, folder)):
        dirnames.sort()
        for f in sorted(files):
            if f.endswith('.cpp'):
                path = os.path.join(dirpath, f)
                for key, name, lineno, alias in internal_names(path):
                    where[(key, name)].append((os.path.relpath(path, root), lineno, alias))
    clashes = 0
    # A source that takes a header's namespace by a using-directive finds,
    # from inside the enclosing namespace, the internal name another source
    # of its batch gives that namespace before the header's constant of the
    # same name: it compiles, with the other file's value.
    shadowed = collections.defaultdict(list)
    for dirpath, dirnames, files in os.walk(os.path.join(root, folder)):
        dirnames.sort()
        for f in sorted(files):
            if f.endswith(('.h', '.hpp')):
                path = os.path.join(dirpath, f)
                for key, name, lineno, _ in internal_names(path, header_constants=True):
                    shadowed[name].append((key, os.path.relpath(path, root), lineno))
    for (key, name), places in sorted(where.items()):
        for hkey, hpath, hline in shadowed.get(name, []):
            if key and hkey.startswith(key + '::'):
                clashes += 1
                print(f'{hkey}::{name} ({hpath}:{hline}) is hidden in a unity batch by the internal '
                      f'{key}::{name} of:')
                for path, lineno, _ in sorted(places):
                    print(f'  {path}:{lineno}')
        files = sorted({p for p, _, _ in places})
        aliases = {a for _, _, a in places}
        if len(files) < 2 or (len(aliases) == 1 and None not in aliases):
            continue
        clashes += 1
        shown = (key + '::' if key else '') + name
        print(f'{shown} has internal linkage in {len(files)} files, which clash when a unity batch holds two of them:')
        for path, lineno, _ in sorted(places):
            print(f'  {path}:{lineno}')
    return clashes


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
