#!/usr/bin/env python3
"""Fails when a coroutine takes a const reference, an rvalue reference, a view or a span parameter.

A coroutine (a function or lambda returning asio::awaitable<...> or async::Task<...>) keeps its parameters
in its frame; a caller that spawns it instead of awaiting at once leaves referenced arguments dangling, and
a `const T&` or a view silently binds a temporary that dies at the end of the caller's statement. So
coroutine inputs are taken by value. A plain `T&` (a clock, a socket, a stream the caller reads from) is
allowed: it cannot bind a temporary, so it always names an object the caller owns and visibly lends.
Usage: check-coroutine-params.py [paths...] (default: src/). Exit status 1 when one is found.
"""
import os
import re
import sys

RETURN = re.compile(r"(?<![\w:])(?:(?:boost::)?asio::awaitable|(?:tarvo::)?(?:async::)?Task)\s*<")
BAD_TYPES = re.compile(r"(?<![\w:])(?:std::)?(?:string_view|span|basic_string_view)\b|\w+_view\b|\bspan<")


def strip_comments_and_strings(text):
    """Blanks comments and literals, keeping offsets and line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and (text[i - 1].isalnum()) and i + 1 < n and text[i + 1].isalnum():
                out.append(c)  # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, i, open_ch, close_ch):
    depth = 0
    while i < len(text):
        if text[i] == open_ch:
            depth += 1
        elif text[i] == close_ch:
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return -1


def split_params(params):
    out, depth, cur = [], 0, []
    for ch in params:
        if ch in "<([{":
            depth += 1
        elif ch in ">)]}":
            depth -= 1
        if ch == "," and depth == 0:
            out.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    if "".join(cur).strip():
        out.append("".join(cur))
    return [p.strip() for p in out]


def bad_param(p):
    p = re.sub(r"=.*$", "", p, flags=re.S).strip()  # default argument
    if not p or p == "void":
        return False
    # A reference at the top level of the parameter type (not inside template arguments): const& and &&.
    depth, top = 0, []
    for ch in p:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif depth == 0:
            top.append(ch)
    top = "".join(top)
    if "&&" in top:
        return True
    if "&" in top and re.search(r"(?<!\w)const(?!\w)", top):
        return True
    return bool(BAD_TYPES.search(re.sub(r"<.*>", "<>", p, flags=re.S)) or BAD_TYPES.search(p.split("<")[0]))


def check_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    text = strip_comments_and_strings(raw)
    problems = []
    # Free and member functions: "<return type> name(params)".
    for m in RETURN.finditer(text):
        close = matching(text, m.end() - 1, "<", ">")
        if close < 0:
            continue
        # Trailing return of a lambda: "[...](params) ... -> Task<...>".
        before = text[:m.start()].rstrip()
        if before.endswith("->"):
            k = before.rfind(")")
            head = before[:-2]
            # the parameter list is the last balanced (...) before "->" (skipping mutable/noexcept)
            k = head.rstrip()
            while k and not k.endswith(")"):
                k = re.sub(r"\s*\w+$", "", k)
                if not re.search(r"\w$", k) and not k.endswith(")"):
                    break
            if not k.endswith(")"):
                continue
            end = len(k) - 1
            depth, start = 0, -1
            for j in range(end, -1, -1):
                if text[j] == ")":
                    depth += 1
                elif text[j] == "(":
                    depth -= 1
                    if depth == 0:
                        start = j
                        break
            if start < 0:
                continue
            params = text[start + 1:end]
            where = start
        else:
            rest = text[close + 1:]
            fm = re.match(r"\s*((?:[A-Za-z_]\w*::)*(?:operator\s*\S+?|[A-Za-z_]\w*))\s*\(", rest)
            if not fm:
                continue
            open_at = close + 1 + fm.end() - 1
            end = matching(text, open_at, "(", ")")
            if end < 0:
                continue
            params = text[open_at + 1:end]
            where = open_at
        for p in split_params(params):
            if bad_param(p):
                line = text.count("\n", 0, where) + 1
                problems.append((path, line, " ".join(p.split())))
    return problems


def main(argv):
    roots = argv[1:] or ["src"]
    problems = []
    for root in roots:
        files = [root] if os.path.isfile(root) else [
            os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.endswith((".h", ".hpp", ".cpp", ".cc"))]
        for path in sorted(files):
            problems.extend(check_file(path))
    for path, line, param in problems:
        print(f"{path}:{line}: coroutine parameter taken by reference or view: '{param}' (take it by value)")
    if problems:
        print(f"{len(problems)} coroutine parameter(s) must be taken by value", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
