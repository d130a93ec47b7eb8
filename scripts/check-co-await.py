#!/usr/bin/env python3
"""Fails on a co_await expression that g++ 12 may compile wrongly.

In a co_await expression, g++ 12 destroys some temporaries twice, even at
-O0: a braced temporary (`co_await f(Options{...})`, `co_await f({a, b})`),
an aggregate made there and bound to a const reference (which is one), and a
lambda whose captures have destructors (`co_await f([s = std::string()] {...})`).
The program then frees memory twice, or reads an object already destroyed;
it crashed `send` once. The rule (stated in src/upload/job_runner.h, where
the coroutine helpers live): name such an object on a line of its own, then
co_await with it.

This check reads the sources as text: comments and literals are blanked, then
each co_await expression (up to its `;` or a bracket it did not open)
is looked at for a `{` (a braced temporary or an aggregate) and for a lambda
with captures (a lambda without any is skipped, body and all). It cannot see
types, so it errs on the side of naming one object too many.

    scripts/check-co-await.py [DIR_OR_FILE...]     # default: src
    scripts/check-co-await.py --self-test          # its own table of cases
"""

import re
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
OPEN = "([{"
CLOSE = ")]}"


def blank(text):
    """`text` with comments, string and character literals replaced by blanks,
    line breaks kept, so that positions and line numbers stay."""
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
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^ ()\\\t\n]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is not a literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else " " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def expression_end(code, start):
    """Where the co_await expression that starts at `start` ends."""
    depth = 0
    i = start
    while i < len(code):
        c = code[i]
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            if depth == 0:
                return i
            depth -= 1
        elif c == ";" and depth == 0:
            # Not at a comma: one may stand between template arguments.
            return i
        i += 1
    return i


def matching(code, i):
    """The index just past the bracket that closes the one at `i`."""
    depth = 0
    while i < len(code):
        if code[i] in OPEN:
            depth += 1
        elif code[i] in CLOSE:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def is_lambda_introducer(code, i):
    """Whether the `[` at `i` starts a lambda rather than a subscript or an
    attribute: what comes before it is not a name, a literal or a closing
    bracket."""
    if code.startswith("[[", i) or (i > 0 and code[i - 1] == "["):
        return False
    j = i - 1
    while j >= 0 and code[j].isspace():
        j -= 1
    if j < 0:
        return True
    prev = code[j]
    return not (prev.isalnum() or prev in "_)]\"'")


def lambda_end(code, i):
    """The index just past the lambda whose introducer `[` is at `i`: its
    parameters, specifiers and body."""
    j = matching(code, i)
    while j < len(code) and code[j] != "{":
        j = matching(code, j) if code[j] == "(" else j + 1
    return matching(code, j)


def problems(text):
    """(line, what) for every co_await expression of `text` that breaks the rule."""
    code = blank(text)
    found = []
    for m in re.finditer(r"\bco_await\b", code):
        start = m.end()
        end = expression_end(code, start)
        expr = code[start:end]
        line = code.count("\n", 0, m.start()) + 1
        shown = " ".join(expr.split())
        if len(shown) > 100:
            shown = shown[:100] + " ..."
        i = 0
        while i < len(expr):
            c = expr[i]
            if c == "[" and is_lambda_introducer(expr, i):
                if expr[i + 1:matching(expr, i) - 1].strip():
                    found.append((line, f"a lambda with captures in `co_await {shown}`"))
                    break
                i = lambda_end(expr, i)
                continue
            if c == "{":
                found.append((line, f"a braced temporary in `co_await {shown}`"))
                break
            i += 1
    return found


def sources(paths):
    for path in paths:
        p = Path(path)
        if p.is_dir():
            yield from sorted(q for q in p.rglob("*") if q.suffix in (".cpp", ".h"))
        else:
            yield p


# Each row: source text, whether the check must refuse it.
CASES = [
    ("co_await f(Options{.quarantine = false});", True),
    ("co_await f({a, b});", True),
    ("co_await f(a, Aggregate{1, 2}, c);", True),
    ("co_await f([s = std::move(s)] { return s; });", True),
    ("co_await f([=] { return s; });", True),
    ("co_await f([name] { return name; });", True),
    ("co_await async_initiate<void()>([this](auto h) { go(h); }, token);", True),
    ("co_await f([&] { return s; });", True),
    ("if (co_await g(T{}) && ok) {}", True),
    ("co_await f(a,\n    [copy](int x) { return x; });", True),
    ("co_await std::move(task);", False),
    ("co_await f([](int x) mutable -> int { return x; });", False),
    ("co_await f(x[i], y);", False),
    ("co_await f(std::string(\"{\"), \"}\");", False),
    ("co_await f(a); // Options{...}", False),
    ("/* co_await f(T{}) */ co_await g(t);", False),
    ("Options options{.quarantine = false};\nco_await f(std::move(options));", False),
    ("auto init = [this](auto h) { go(h); };\nco_await async_initiate<void()>(init, token);", False),
    ("for (int i = 0; i < n; ++i) co_await step(i);\nT t{1};", False),
    ("co_return co_await sendRequest(ctx, url, body, \"application/json\", key);", False),
    ("if (co_await SleepUnlessCancelled(ctx, delay)) { log(); }", False),
    ("const auto x = co_await f(v[0]);\nstd::vector<int> w{1, 2};", False),
    ("co_await f(R\"({\"a\": 1})\");", False),
    ("co_await f(1'000);", False),
    ("co_await async_initiate<const use_awaitable_t<>&, void()>([this](auto h) {}, t);", True),
]


def self_test():
    failures = 0
    for text, refused in CASES:
        got = bool(problems(text))
        if got != refused:
            failures += 1
            print(f"self-test: {'missed' if refused else 'refused'}: {text!r}", file=sys.stderr)
    if failures:
        print(f"check-co-await: the self-test got {failures} of {len(CASES)} cases wrong")
    else:
        print(f"check-co-await: the self-test got all {len(CASES)} cases right")
    return 1 if failures else 0


def main(argv):
    if argv == ["--self-test"]:
        return self_test()
    paths = argv or [str(REPO / "src")]
    count = 0
    for path in sources(paths):
        for line, what in problems(path.read_text(encoding="utf-8", errors="replace")):
            count += 1
            print(f"{path}:{line}: {what}: name it on a line of its own, then co_await with it",
                  file=sys.stderr)
    if count:
        print(f"check-co-await: {count} co_await expression(s) that g++ 12 may destroy twice "
              "(see src/upload/job_runner.h)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
