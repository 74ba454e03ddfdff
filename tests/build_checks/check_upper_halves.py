#!/usr/bin/env python3
"""No engine function returns to base instruction-set code with dirty upper halves.

The engine's kernels are built for AVX2 or AVX-512 by function attributes
while their callers are built for the base instruction set. A function that
writes a ymm or zmm register and returns (or jumps on to another function)
without a vzeroupper leaves the upper halves of the vector registers dirty;
the legacy SSE code of its caller then stalls on every instruction (or merges
with the stale halves) until something clears them.

The check disassembles the libraries (objdump -dr) and follows each
function's branches from a clean entry: a ymm or zmm register named by an
instruction makes the state dirty, vzeroupper or vzeroall clean, and a call
to a function that returns dirty makes it dirty too (to a fixed point, so a
helper's fault shows in the callers it was inlined or called into). A
function is reported when a ret or a jump out of it is reached dirty and its
callers include base instruction-set code: a caller that runs legacy SSE
instructions, or callers the library cannot see (the function is global or
its address is taken).

Each argument is a static library, an object, or an assembly source (which
is assembled first, for the checker's own fixture).

Usage: check_upper_halves.py <library, object or .s>...
"""
import collections
import pathlib
import re
import subprocess
import sys
import tempfile

FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSTRUCTION = re.compile(r"^\s+([0-9a-f]+):\t(.*)$")
RELOCATION = re.compile(r"^\t+[0-9a-f]+: (R_X86_64_\w+)\t(.+)$")
OBJECT = re.compile(r"^(\S+):\s+file format ")
SECTION = re.compile(r"^Disassembly of section (\S+):$")
TARGET = re.compile(r"^([0-9a-f]+) <")
WIDE = re.compile(r"%[yz]mm\d")
XMM = re.compile(r"%xmm\d")
PREFIXES = {"notrack", "bnd", "rep", "repz", "repnz", "repe", "repne", "lock", "data16", "cs", "ds", "addr32"}
# Legacy SSE instructions that name no xmm register; the rest name one.
SSE_WITHOUT_XMM = {"ldmxcsr", "stmxcsr"}


class Function:
    def __init__(self, obj, section, name, start):
        self.obj, self.section, self.name, self.start = obj, section, name, start
        self.code = []  # (address, mnemonic, operands, relocation symbol)
        self.legacy_sse = False
        self.wide = False

    @property
    def key(self):
        return (self.obj, self.name)


def disassemble(paths):
    text = []
    with tempfile.TemporaryDirectory() as scratch:
        for path in paths:
            path = pathlib.Path(path)
            if path.suffix == ".s":
                out = pathlib.Path(scratch) / (path.stem + ".o")
                subprocess.run(["as", "--64", "-o", str(out), str(path)], check=True)
                path = out
            dump = subprocess.run(["objdump", "-dr", "--no-show-raw-insn", str(path)],
                                  check=True, capture_output=True, text=True).stdout
            symbols = subprocess.run(["nm", "-A", "--defined-only", str(path)],
                                     check=True, capture_output=True, text=True).stdout
            text.append((dump, symbols))
    return text


def relocation_symbol(value):
    """The symbol and the offset into it a PC-relative relocation reaches."""
    m = re.match(r"^(.+?)([+-]0x[0-9a-f]+)?$", value)
    name, addend = m.group(1), int(m.group(2) or "0", 16)
    return name, addend + 4


def parse(dump):
    functions = []
    obj = section = None
    fn = None
    for line in dump.splitlines():
        m = INSTRUCTION.match(line)
        if m and fn is not None:
            words = m.group(2).split(None, 1)
            while len(words) == 2 and words[0] in PREFIXES and not words[1].startswith("%"):
                words = words[1].split(None, 1)
            mnemonic = words[0] if words else ""
            operands, _, note = words[1].partition("#") if len(words) == 2 else ("", "", "")
            operands = operands.strip()
            fn.code.append([int(m.group(1), 16), mnemonic, operands, None])
            # An address the assembler resolved inside the section: "# 3a <name>".
            m = re.search(r"<([^+>]+)>", note)
            if m:
                fn.code[-1][3] = "%s-0x4" % m.group(1)
            if WIDE.search(operands):
                fn.wide = True
            if not mnemonic.startswith("v") and (XMM.search(operands) or mnemonic in SSE_WITHOUT_XMM):
                fn.legacy_sse = True
            continue
        m = RELOCATION.match(line)
        if m and fn is not None and fn.code:
            fn.code[-1][3] = m.group(2)
            continue
        m = FUNCTION.match(line)
        if m:
            fn = Function(obj, section, m.group(2), int(m.group(1), 16))
            functions.append(fn)
            continue
        m = OBJECT.match(line)
        if m:
            obj = pathlib.PurePath(m.group(1)).name
            fn = None
            continue
        m = SECTION.match(line)
        if m:
            section = m.group(1)
            fn = None
    return functions


def global_names(symbols):
    names = set()
    for line in symbols.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[-2] in ("T", "W", "i"):
            names.add(parts[-1])
    return names


class Library:
    def __init__(self, listings):
        self.functions = []
        self.exported = set()
        for dump, symbols in listings:
            self.functions += parse(dump)
            self.exported |= global_names(symbols)
        # A local name resolves inside its object first, a global one anywhere.
        self.by_local = {(f.obj, f.name): f for f in self.functions}
        self.by_global = {}
        for f in self.functions:
            if f.name in self.exported:
                self.by_global.setdefault(f.name, f)

    def resolve(self, fn, name):
        return self.by_local.get((fn.obj, name)) or self.by_global.get(name)

    def branch_target(self, fn, operands, relocation):
        """(function, address) a direct jump or call reaches, or None."""
        if relocation is not None:
            name, offset = relocation_symbol(relocation)
            target = self.resolve(fn, name)
            if target is None:
                return None
            return target, target.start + offset
        m = TARGET.match(operands)
        if not m:
            return None
        address = int(m.group(1), 16)
        if fn.code and fn.start <= address <= fn.code[-1][0]:
            return fn, address
        m = re.search(r"<(.+?)(\+0x[0-9a-f]+)?>", operands)
        target = self.resolve(fn, m.group(1)) if m else None
        return (target, address) if target is not None else None


def dirty_exits(lib, fn, dirty_returns):
    """Addresses of the exits (ret or a jump out) fn reaches with dirty upper halves."""
    index = {code[0]: i for i, code in enumerate(fn.code)}
    state = [False] * len(fn.code)
    seen = [False] * len(fn.code)
    work = [0] if fn.code else []
    if fn.code:
        seen[0] = True
    exits = []
    while work:
        i = work.pop()
        dirty = state[i]
        address, mnemonic, operands, relocation = fn.code[i]
        following = [i + 1] if i + 1 < len(fn.code) else []
        if mnemonic in ("vzeroupper", "vzeroall"):
            dirty = False
        elif WIDE.search(operands):
            dirty = True
        if mnemonic.startswith("ret"):
            following = []
            if dirty:
                exits.append(address)
        elif mnemonic in ("ud2", "hlt"):
            following = []
        elif mnemonic.startswith("call"):
            target = lib.branch_target(fn, operands, relocation) if not operands.startswith("*") else None
            if target is not None and target[0].key in dirty_returns:
                dirty = True
        elif mnemonic.startswith("j"):
            conditional = not mnemonic.startswith("jmp")
            if operands.startswith("*"):
                # A jump table or a call through a pointer: any instruction of
                # the function may follow, and the jump may leave it.
                if dirty:
                    exits.append(address)
                following = list(range(len(fn.code)))
            else:
                target = lib.branch_target(fn, operands, relocation)
                inside = target is not None and target[0] is fn and target[1] in index
                if not conditional:
                    following = []
                if inside:
                    following.append(index[target[1]])
                elif target is not None and target[0].name.startswith(fn.name + "."):
                    # The function's cold part, which unwinds or aborts.
                    pass
                elif dirty:
                    exits.append(address)
        for j in following:
            if not seen[j] or (dirty and not state[j]):
                seen[j] = True
                state[j] = state[j] or dirty
                work.append(j)
    return exits


def references(lib):
    """For each function, its direct callers and whether its address is taken."""
    callers = collections.defaultdict(set)
    taken = set()
    for fn in lib.functions:
        for address, mnemonic, operands, relocation in fn.code:
            branch = mnemonic.startswith("call") or mnemonic.startswith("j")
            if branch and not operands.startswith("*"):
                target = lib.branch_target(fn, operands, relocation)
                if target is not None and target[0] is not fn:
                    callers[target[0].key].add(fn.key)
            elif relocation is not None:
                name, _ = relocation_symbol(relocation)
                target = lib.resolve(fn, name)
                if target is not None:
                    taken.add(target.key)
    return callers, taken


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    lib = Library(disassemble(argv[1:]))
    callers, taken = references(lib)
    callees = collections.defaultdict(set)
    for callee, keys in callers.items():
        for key in keys:
            callees[key].add(callee)
    # Only a function naming a wide register, or calling one that returns
    # dirty, can return dirty itself.
    dirty = {}
    candidates = [fn for fn in lib.functions if fn.wide]
    while candidates:
        for fn in candidates:
            exits = dirty_exits(lib, fn, dirty)
            if exits:
                dirty[fn.key] = exits
        candidates = [fn for fn in lib.functions
                      if fn.key not in dirty and not fn.wide and callees[fn.key] & dirty.keys()
                      and dirty_exits(lib, fn, dirty)]
    reported = []
    for fn in lib.functions:
        if fn.key not in dirty:
            continue
        why = []
        base = sorted(c[1] for c in callers.get(fn.key, ()) if lib.by_local[c].legacy_sse)
        if base:
            why.append("called from base instruction-set code in " + ", ".join(demangle(base)))
        if fn.name in lib.exported and not takes_wide_vectors(fn.name):
            why.append("global, so callers outside the library")
        if fn.key in taken:
            why.append("its address is taken")
        if why:
            exits = ", ".join("0x%x" % a for a in dirty[fn.key])
            shown = demangle([fn.name])[0]
            if shown != fn.name:
                shown += " (%s)" % fn.name
            reported.append("%s: %s leaves the upper halves dirty at %s: %s" % (fn.obj, shown, exits, "; ".join(why)))
    for line in reported:
        print(line)
    if reported:
        print("%d functions return to base instruction-set code without vzeroupper" % len(reported))
        return 1
    print("every function writing ymm or zmm registers clears their upper halves before base code runs")
    return 0


# A vector type in a mangled name: Dv<lanes>_<element>.
VECTOR = re.compile(r"Dv(\d+)_([a-z])")
ELEMENT_BYTES = {"a": 1, "c": 1, "h": 1, "s": 2, "t": 2, "i": 4, "j": 4, "f": 4, "l": 8, "m": 8, "x": 8, "y": 8, "d": 8}


def takes_wide_vectors(name):
    """True when a parameter is a 256- or 512-bit vector: only AVX code can call it."""
    return any(int(lanes) * ELEMENT_BYTES.get(kind, 0) >= 32 for lanes, kind in VECTOR.findall(name))


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    lines = out.splitlines()
    return lines if len(lines) == len(names) else list(names)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
