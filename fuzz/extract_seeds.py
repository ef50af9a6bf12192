#!/usr/bin/env python3
"""Copies the literal frames, answers and configuration texts of the existing tests into
fuzz/seeds/<kind>/, one file per text. Run from the project root after tests change:
    python3 fuzz/extract_seeds.py
Adjacent literals are joined as the compiler joins them. A stream body written beside a
message type ("ORDERS", R"([...])") is wrapped in that type's envelope."""
import hashlib
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "seeds"

SOURCES = {
    "stream": ["core/tests/dxtrade_decode_frame_test.cpp", "core/tests/dxtrade_decode_messages_test.cpp",
               "core/tests/dxtrade_decode_locates_test.cpp", "core/tests/dxtrade_session_stream_test.cpp",
               "core/tests/dxtrade_session_thread_test.cpp", "core/tests/dxtrade_ops_e2e_test.cpp"],
    "rest": ["core/tests/dxtrade_decode_suggest_test.cpp", "core/tests/dxtrade_ops_symbols_test.cpp",
             "core/tests/json_records_test.cpp", "core/tests/dxtrade_ops_orders_test.cpp",
             "core/tests/dxtrade_ops_short_locate_test.cpp", "core/tests/dxtrade_session_connect_test.cpp",
             "core/tests/dxtrade_session_settle_test.cpp", "core/tests/dxtrade_session_http_test.cpp"],
    "config": ["core/tests/config_read_test.cpp", "core/tests/config_write_test.cpp"],
}

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", "\"": "\"", "'": "'", "?": "?", "a": "\a",
           "b": "\b", "f": "\f", "v": "\v"}


def literals(text):
    """(line, value) for each group of adjacent string literals, comments skipped."""
    out, i, n = [], 0, len(text)
    group, group_line, last_end = None, 0, -1
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        if text.startswith("/*", i):
            i = text.find("*/", i) + 2
            continue
        if c == "'":
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        raw = re.match(r'(?:u8)?R"([^(\s]*)\(', text[i:i + 20])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            start = i + raw.end()
            end = text.find(close, start)
            value, nxt = latin(text[start:end]), end + len(close)
        elif c == '"':
            j, chars = i + 1, []
            while text[j] != '"':
                if text[j] == "\\":
                    e = text[j + 1]
                    if e == "x":
                        m = re.match(r"[0-9a-fA-F]+", text[j + 2:])
                        chars.append(chr(int(m.group(0), 16)))
                        j += 2 + len(m.group(0))
                        continue
                    if e == "u":
                        chars.append(latin(chr(int(text[j + 2:j + 6], 16))))
                        j += 6
                        continue
                    chars.append(ESCAPES.get(e, e))
                    j += 2
                    continue
                chars.append(latin(text[j]))
                j += 1
            value, nxt = "".join(chars), j + 1
        else:
            if not c.isspace() and group is not None:
                out.append((group_line, group))
                group = None
            i += 1
            continue
        line = text.count("\n", 0, i) + 1
        if group is not None and text[last_end:i].strip() == "":
            group += value
        else:
            if group is not None:
                out.append((group_line, group))
            group, group_line = value, line
        last_end = i = nxt
    if group is not None:
        out.append((group_line, group))
    return out


def latin(text):
    # Values are kept as bytes spelt in Latin-1, so "\xEF" stays one byte and UTF-8 text stays UTF-8.
    return text.encode("utf-8", "surrogatepass").decode("latin-1")


def stream_seeds(items):
    seeds, last_type = [], None
    for _, value in items:
        s = value.strip()
        if re.fullmatch(r"[A-Z][A-Z_0-9]+", value):
            last_type = value
            continue
        if not s or s[0] not in "{[0123456789" and "|" not in s:
            continue
        if s.startswith('{"type"') or s.startswith('["') or "|" in s or last_type is None or s[0].isdigit():
            seeds.append(value)
        else:
            seeds.append('{"type":"%s","body":%s}' % (last_type, value))
    return seeds


def rest_seeds(items):
    return [v for _, v in items if v.strip()[:1] in ("{", "[", '"') or "csrf" in v or v.strip()[:1].isdigit()]


def config_seeds(items):
    return [v for _, v in items if "=" in v or v.lstrip().startswith("[")]


def main():
    pick = {"stream": stream_seeds, "rest": rest_seeds, "config": config_seeds}
    for kind, files in SOURCES.items():
        folder = OUT / kind
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("*.txt"):  # hand-written seeds are *.toml
            old.unlink()
        seen = set()
        for name in files:
            items = literals((ROOT / name).read_text(encoding="utf-8"))
            for value in pick[kind](items):
                data = value.encode("latin-1")
                if len(data) < 2 or data in seen:
                    continue
                seen.add(data)
                digest = hashlib.sha1(data).hexdigest()[:12]
                (folder / f"{pathlib.Path(name).stem}-{digest}.txt").write_bytes(data)
        print(kind, len(seen))


if __name__ == "__main__":
    main()
