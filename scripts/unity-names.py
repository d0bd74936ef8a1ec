#!/usr/bin/env python3
"""Fails when two sources that share a unity batch declare the same namespace-level name.

Batched sources are one translation unit: a helper of one suite (in an anonymous namespace, or
static) is then visible to the suites after it, and a call meant for its own helper may pick the
other one as a better overload without any error. This lists, per source, the names declared at
namespace level (anonymous namespaces add nothing to the qualified name) and the `using namespace`
directives, and reports every function name that two sources of one batch declare.

Usage: unity-names.py BUILD_DIR/CMakeFiles/<target>.dir/Unity [--list]
"""
import os
import re
import sys
from collections import defaultdict

IDENT = r"[A-Za-z_]\w*"


def strip(text):
    """Drops comments, string and character literals and preprocessor lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            i = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""')
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""' if c == '"' else "0")
        elif c == "#" and (i == 0 or text[text.rfind("\n", 0, i) + 1:i].strip() == ""):
            # Preprocessor line, with its continuations.
            while i < n:
                j = text.find("\n", i)
                if j < 0:
                    i = n
                    break
                if text[j - 1] != "\\":
                    i = j
                    break
                i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def skip_block(s, i):
    """Index just past the brace that closes the one at s[i]."""
    depth = 0
    while i < len(s):
        if s[i] == "{":
            depth += 1
        elif s[i] == "}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def top_level(text):
    """Text of `text` outside (), <> and [] groups, so that names and operators stand out."""
    out, depth = [], 0
    for c in text:
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def classify(stmt, body):
    """(kind, name, identity) of one file-level declaration, or None."""
    stmt = " ".join(stmt.split())
    stmt = re.sub(r"^template\s*<.*?>\s*(?=\w)", "", stmt)
    if not stmt or re.match(r"^[A-Z][A-Z0-9_]*\s*\(", stmt):  # TEST(...), INSTANTIATE_...(...)
        return None
    m = re.match(r"^using\s+namespace\s+([\w:]+)$", stmt)
    if m:
        return ("using namespace", m.group(1), m.group(1))
    m = re.match(rf"^using\s+({IDENT})\s*=\s*(.*)$", stmt)
    if m:
        return ("alias", m.group(1), m.group(2))
    m = re.match(rf"^using\s+(?:typename\s+)?([\w:]*::({IDENT}))$", stmt)
    if m:
        return ("using", m.group(2), m.group(1))
    m = re.match(rf"^namespace\s+({IDENT})\s*=\s*([\w:]+)$", stmt)
    if m:
        return ("namespace alias", m.group(1), m.group(2))
    m = re.match(rf"^(?:struct|class|union|enum(?:\s+(?:class|struct))?)\s+(?:\[\[.*?\]\]\s*)?({IDENT})\b", stmt)
    if m:
        return ("type", m.group(1), None)
    flat = top_level(stmt)
    if "=" in flat.replace("==", "").replace("operator=", ""):
        # A variable with an initializer (a lambda included).
        m = re.search(rf"({IDENT})\s*(?:\[\s*\])?\s*=", flat)
        if m:
            return ("variable", m.group(1), None)
    m = re.search(rf"((?:{IDENT}\s*(?:<[^()]*>)?\s*::\s*)*)(operator\s*\S+?|~?{IDENT})\s*\(", stmt)
    if m and (body or stmt.endswith(")") or re.search(r"\)\s*(const|noexcept|override|->.*)?\s*$", stmt)):
        if m.group(1):
            return None  # a member (or a function of another namespace) defined here
        name = m.group(2)
        if name in ("decltype", "alignas", "static_assert"):
            return None
        return ("function", name, None)
    m = re.search(rf"({IDENT})\s*(?:\[[^\]]*\])?\s*(?:\{{.*\}})?$", stmt)
    if m and m.group(1) not in ("const", "constexpr", "static", "inline", "extern"):
        return ("variable", m.group(1), None)
    return None


def qualified(scopes, name):
    return "::".join([sc for sc in scopes if sc] + [name])


def file_level_names(path):
    """Declarations of one source at file level: name -> set of (kind, identity)."""
    s = strip(open(path, encoding="utf-8", errors="replace").read())
    names = defaultdict(set)
    i, start = 0, 0
    scopes = []  # open namespaces: their names ("" for an anonymous one or extern "C")
    while i < len(s):
        c = s[i]
        if c == "(":
            # Skip whole parameter lists: lambdas and braced defaults inside them are no blocks.
            depth = 0
            while i < len(s):
                if s[i] == "(":
                    depth += 1
                elif s[i] == ")":
                    depth -= 1
                    if depth == 0:
                        break
                i += 1
            i += 1
            continue
        if c == "{":
            stmt = s[start:i].strip()
            m = re.match(r"^(?:inline\s+)?namespace\s*([\w:]*)\s*$", stmt)
            if m or re.match(r'^extern\s+""\s*$', stmt):
                scopes.append(m.group(1) if m else "")
                i += 1
                start = i
                continue
            end = skip_block(s, i)
            flat = top_level(stmt)
            if "=" in flat.replace("==", "") and not re.search(r"\boperator\b", stmt) or \
                    re.search(rf"{IDENT}\s*$", stmt) and not re.search(r"\)\s*[\w\s]*$", stmt) and \
                    not re.match(r"^(template\s*<.*>\s*)?(struct|class|union|enum)\b", stmt):
                # Brace initializer of a variable: the statement goes on to its semicolon.
                i = end
                continue
            decl = classify(stmt, True)
            if decl:
                names[qualified(scopes, decl[1])].add((decl[0], decl[2]))
            i = end
            # A type's definition ends with its semicolon (and maybe declarators before it).
            m = re.match(r"\s*([^;{}]*);", s[i:])
            if m and re.match(r"^(template\s*<.*>\s*)?(struct|class|union|enum)\b", stmt):
                i += m.end()
            start = i
            continue
        if c == "}":
            if scopes:
                scopes.pop()
            i += 1
            start = i
            continue
        if c == ";":
            decl = classify(s[start:i], False)
            if decl:
                names[qualified(scopes, decl[1])].add((decl[0], decl[2]))
            i += 1
            start = i
            continue
        i += 1
    return names


def batches(unity_dir):
    # Only the batches the build uses: a build folder keeps those of an older batch size.
    ninja = os.path.join(unity_dir, "..", "..", "..", "build.ninja")
    used = None
    if os.path.exists(ninja):
        target = re.escape(os.path.basename(os.path.dirname(os.path.abspath(unity_dir))))
        used = set(re.findall(target + r"/Unity/(unity_\w+\.(?:cxx|cpp))\.o\b",
                              open(ninja, encoding="utf-8").read()))
    out = {}
    for f in sorted(os.listdir(unity_dir)):
        if f.endswith((".cxx", ".cpp")) and (used is None or f in used):
            text = open(os.path.join(unity_dir, f), encoding="utf-8").read()
            out[f] = re.findall(r'^#include\s+"([^"]+)"', text, re.M)
    return out


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    unity_dir = args[0]
    if not os.path.isdir(unity_dir):
        print(f"{unity_dir}: no unity sources (the build is not batched)")
        return 0
    clashes = 0
    for batch, sources in batches(unity_dir).items():
        seen = defaultdict(list)  # name -> [(source, kind, identity)]
        for src in sources:
            decls = file_level_names(src)
            if "--list" in sys.argv:
                for name, kinds in sorted(decls.items()):
                    print(f"{os.path.basename(src)}: {name} {sorted(kinds, key=str)}")
            for name, kinds in decls.items():
                for kind, ident in kinds:
                    seen[name].append((src, kind, ident))
        for name, decls in sorted(seen.items()):
            files = {d[0] for d in decls}
            if len(files) < 2:
                continue
            # Two types, aliases or variables of one name do not compile, so only functions
            # (and using-declarations, which may name one) can meet silently as overloads. The
            # same function named again (`using x::f;` in both) is harmless.
            kinds = {d[1] for d in decls}
            if not kinds & {"function", "using"} or kinds == {"using namespace"}:
                continue
            if kinds == {"using"} and len({d[2] for d in decls}) == 1:
                continue
            # Type names are capitalised here; a using-declaration of one is a type too.
            if "function" not in kinds and name.split("::")[-1][0].isupper():
                continue
            clashes += 1
            where = ", ".join(sorted(f"{os.path.relpath(d[0])} ({d[1]})" for d in decls))
            print(f"{batch}: `{name}` is declared at file level by more than one source: {where}")
    # A `using namespace` of our own code leaks into every later source of its batch.
    for batch, sources in batches(unity_dir).items():
        for src in sources[:-1]:
            for name, kinds in file_level_names(src).items():
                for kind, ident in kinds:
                    if kind == "using namespace" and not ident.startswith("std"):
                        clashes += 1
                        print(f"{batch}: {os.path.relpath(src)} uses namespace {ident} at file level; "
                              "the sources after it in the batch see its names too")
    if clashes:
        print("Rename the helpers (or move them into the suite's fixture) so that each name is one "
              "source's only, or leave a source out of the batches.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
