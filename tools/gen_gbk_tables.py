#!/usr/bin/env python3
"""Writes text/gbk_tables.cpp: the two constant GBK (code page 936) tables.

g_un16UniTable maps every two-byte code (lead 81-FE, trail 40-FE) to a UCS-2
unit; unicode2_gbk maps the code points of six blocks back to GBK bytes. Both
come from Python's own `gbk` codec and `unicodedata`, so the library itself
needs no locale, no iconv and no Python at run time.

    gen_gbk_tables.py [--output FILE]   write the source (default: text/gbk_tables.cpp)
    gen_gbk_tables.py --check FILE      exit 1 if FILE differs from what would be written
"""

import argparse
import os
import sys
import unicodedata

LEADS = range(0x81, 0xFF)
TRAILS = [t for t in range(0x40, 0xFF)]
ROW = 191  # trail bytes 40..FE, the unused 7F slot included
GBK_TABLE_SIZE = 126 * ROW

# Unicode blocks covered by unicode2_gbk: (first code point, pages of 256).
BLOCKS = [(0x0000, 5), (0x2000, 7), (0x3000, 4), (0x4E00, 82), (0xE000, 9), (0xF900, 7)]
UNI_TABLE_SIZE = 256 * sum(pages for _, pages in BLOCKS)

# Codes GBK leaves undefined get Private Use Area values, group by group.
PUA_GROUPS = [
    (564, 0xE000, lambda l, t: 0xAA <= l <= 0xAF and 0xA1 <= t <= 0xFE),
    (658, 0xE234, lambda l, t: 0xF8 <= l <= 0xFE and 0xA1 <= t <= 0xFE),
    (672, 0xE4C6, lambda l, t: 0xA1 <= l <= 0xA7 and 0x40 <= t <= 0xA0),
]
PUA_GROUP4_RANGES = """
A2AB-A2B0 A2E3-A2E4 A2EF-A2F0 A2FD-A2FE A4F4-A4FE A5F7-A5FE A6B9-A6C0 A6D9-A6DF A6EC-A6ED
A6F3 A6F6-A6FE A7C2-A7D0 A7F2-A7FE A896-A8A0 A8BC A8BF A8C1-A8C4 A8EA-A8FE A958 A95B
A95D-A95F A989-A995 A997-A9A3 A9F0-A9FE D7FA-D7FE FE50-FEA0
"""
PUA_GROUP4 = (255, 0xE766)

# Letters and symbols GBK lacks, written as a near character: (code point, output bytes,
# the character those bytes stand for).
LOOKALIKE_SYMBOLS = [
    (0x00A2, b"\xA1\xE9", "\uFFE0"), (0x00A3, b"\xA1\xEA", "\uFFE1"),
    (0x00A5, b"\xA3\xA4", "\uFFE5"), (0x00A6, b"\x7C", "|"),
    (0x00AA, b"\x61", "a"), (0x00AD, b"\x2D", "-"),
    (0x00AF, b"\xA1\xA5", "\u02C9"), (0x00B2, b"\x32", "2"),
    (0x00B3, b"\x33", "3"), (0x00B4, b"\xA1\xE4", "\u2032"),
    (0x00B5, b"\xA6\xCC", "\u03BC"), (0x00B9, b"\x31", "1"),
    (0x00BA, b"\x6F", "o"), (0x00C0, b"\xA8\xA4", "\u00E0"),
    (0x00C1, b"\xA8\xA2", "\u00E1"), (0x00C8, b"\xA8\xA8", "\u00E8"),
    (0x00C9, b"\xA8\xA6", "\u00E9"), (0x00CA, b"\xA8\xBA", "\u00EA"),
    (0x00CC, b"\xA8\xAC", "\u00EC"), (0x00CD, b"\xA8\xAA", "\u00ED"),
    (0x00D0, b"\x44", "D"), (0x00D2, b"\xA8\xB0", "\u00F2"),
    (0x00D3, b"\xA8\xAE", "\u00F3"), (0x00D9, b"\xA8\xB4", "\u00F9"),
    (0x00DA, b"\xA8\xB2", "\u00FA"), (0x00DC, b"\xA8\xB9", "\u00FC"),
    (0x00DD, b"\x59", "Y"), (0x00DE, b"\x54", "T"),
    (0x00E2, b"\x61", "a"), (0x00F0, b"\x65", "e"),
    (0x00FD, b"\x79", "y"), (0x00FE, b"\x74", "t"),
    (0x0100, b"\xA8\xA1", "\u0101"), (0x0112, b"\xA8\xA5", "\u0113"),
    (0x011A, b"\xA8\xA7", "\u011B"), (0x012A, b"\xA8\xA9", "\u012B"),
    (0x014C, b"\xA8\xAD", "\u014D"), (0x016A, b"\xA8\xB1", "\u016B"),
    (0x01C1, b"\xA1\xCE", "\u2225"), (0x01CD, b"\xA8\xA3", "\u01CE"),
    (0x01CF, b"\xA8\xAB", "\u01D0"), (0x01D1, b"\xA8\xAF", "\u01D2"),
    (0x01D3, b"\xA8\xB3", "\u01D4"), (0x01D5, b"\xA8\xB5", "\u01D6"),
    (0x01D7, b"\xA8\xB6", "\u01D8"), (0x01D9, b"\xA8\xB7", "\u01DA"),
    (0x01DB, b"\xA8\xB8", "\u01DC"), (0x203E, b"\xA3\xFE", "\uFFE3"),
    (0x20AC, b"\x80", None),  # the lone byte 80, which is no GBK code
    (0x2218, b"\xA1\xE3", "\u00B0"), (0x223C, b"\xA1\xAB", "\uFF5E"),
]

# Enclosed and annotation ideographs, written as the plain (simplified) ideograph.
LOOKALIKE_ENCLOSED = [
    (0x3192, 0x319F, "一二三四上中下甲乙丙丁天地人"),
    (0x322A, 0x3230, "月火水木金土日"),
    (0x3232, 0x3243, "有社名特财祝劳代呼学监企资协祭休自至"),
    (0x3280, 0x329D, "一二三四五六七八九十月火水木金土日株有社名特财祝劳秘男女适优"),
    (0x329F, 0x32A2, "注项休写"),
    (0x32A9, 0x32B0, "医宗学监企资协夜"),
]

# Compatibility ideographs up to FA2D give their canonical equivalent, except this one.
COMPAT_FIRST, COMPAT_LAST = 0xF900, 0xFA2D
COMPAT_EXCEPTIONS = {0xFA16: 0x8C6C}


def fail(message):
    sys.exit("gen_gbk_tables: " + message)


def expect(condition, message):
    if not condition:
        fail(message)


def code_of(lead, trail):
    return lead << 8 | trail


def gbk_index(lead, trail):
    return ROW * (lead - 0x81) + (trail - 0x40)


def uni_index(u):
    base = 0
    for first, pages in BLOCKS:
        if first <= u < first + 256 * pages:
            return base + (u - first)
        base += 256 * pages
    return None


def entry_of(data):
    """unicode2_gbk entry: first output byte low, second byte high."""
    if len(data) == 1:
        return data[0]
    return data[0] | data[1] << 8


def gbk_code_of_char(ch, what):
    data = ch.encode("gbk")
    expect(len(data) == 2, "%s: %r is no two-byte GBK code" % (what, ch))
    return data


def parse_group4():
    codes = []
    for item in PUA_GROUP4_RANGES.split():
        first, _, last = item.partition("-")
        first = int(first, 16)
        last = int(last or item, 16)
        expect(first >> 8 == last >> 8, "group 4 range %s spans rows" % item)
        codes += [c for c in range(first, last + 1) if c & 0xFF != 0x7F]
    return codes


def build_gbk_table():
    table = [0x003F] * GBK_TABLE_SIZE
    defined = {}
    undefined = []
    for lead in LEADS:
        for trail in TRAILS:
            if trail == 0x7F:
                continue
            try:
                text = bytes((lead, trail)).decode("gbk")
            except UnicodeDecodeError:
                undefined.append((lead, trail))
                continue
            expect(len(text) == 1 and ord(text) <= 0xFFFF,
                   "%02X %02X decodes to %r" % (lead, trail, text))
            defined[code_of(lead, trail)] = ord(text)
            table[gbk_index(lead, trail)] = ord(text)
    expect(len(defined) == 21791, "the gbk codec defines %d codes, not 21791" % len(defined))
    expect(len(undefined) == 23940 - 21791, "%d undefined codes" % len(undefined))

    remaining = set(code_of(l, t) for l, t in undefined)
    for number, (count, first_value, member) in enumerate(PUA_GROUPS, 1):
        group = [(l, t) for l, t in undefined if member(l, t)]
        expect(len(group) == count, "PUA group %d has %d codes" % (number, len(group)))
        for offset, (lead, trail) in enumerate(group):
            table[gbk_index(lead, trail)] = first_value + offset
            remaining.discard(code_of(lead, trail))
    group4 = parse_group4()
    count, first_value = PUA_GROUP4
    expect(len(group4) == count, "PUA group 4 lists %d codes" % len(group4))
    expect(sorted(remaining) == group4, "PUA group 4 is not the rest of the undefined codes")
    for offset, code in enumerate(group4):
        table[gbk_index(code >> 8, code & 0xFF)] = first_value + offset
    expect(first_value + count - 1 == 0xE864, "PUA group 4 does not end at U+E864")

    for code, u in [(0xD6D0, 0x4E2D), (0xA1A4, 0x00B7), (0xA1AA, 0x2014), (0xA844, 0x2015),
                    (0xA1E9, 0xFFE0), (0xA2E3, 0xE76C), (0xFE50, 0xE815), (0xFEFE, 0xE4C5)]:
        expect(table[gbk_index(code >> 8, code & 0xFF)] == u, "%04X is not U+%04X" % (code, u))
    return table


def build_uni_table(gbk_table):
    table = [0x003F] * UNI_TABLE_SIZE
    for u in range(0x80):
        table[u] = u
    seen = set()
    for lead in LEADS:
        for trail in TRAILS:
            if trail == 0x7F:
                continue
            u = gbk_table[gbk_index(lead, trail)]
            expect(u not in seen, "U+%04X occurs twice" % u)
            seen.add(u)
            index = uni_index(u)
            expect(index is not None, "U+%04X lies outside the six blocks" % u)
            table[index] = entry_of(bytes((lead, trail)))

    def put_lookalike(u, data, what):
        expect(u not in seen, "%s: U+%04X is defined in GBK" % (what, u))
        index = uni_index(u)
        expect(index is not None and table[index] == 0x003F, "%s: U+%04X taken" % (what, u))
        table[index] = entry_of(data)
        seen.add(u)

    lookalikes = 0
    for u, data, shown in LOOKALIKE_SYMBOLS:
        if shown is not None:
            expect(data.decode("gbk") == shown, "U+%04X: %s is not %r" % (u, data.hex(), shown))
        put_lookalike(u, data, "symbol")
        lookalikes += 1
    expect(lookalikes == 51, "%d symbol look-alikes" % lookalikes)

    enclosed = 0
    for first, last, ideographs in LOOKALIKE_ENCLOSED:
        expect(last - first + 1 == len(ideographs), "run U+%04X lists %d" % (first, len(ideographs)))
        for offset, ch in enumerate(ideographs):
            u = first + offset
            expect(unicodedata.decomposition(chr(u)).startswith("<"),
                   "U+%04X is no enclosed ideograph" % u)
            put_lookalike(u, gbk_code_of_char(ch, "U+%04X" % u), "enclosed")
            enclosed += 1
    expect(enclosed == 81, "%d enclosed look-alikes" % enclosed)

    compat = 0
    for u in range(COMPAT_FIRST, COMPAT_LAST + 1):
        if u in seen:
            continue
        target = COMPAT_EXCEPTIONS.get(u)
        if target is None:
            decomposition = unicodedata.decomposition(chr(u)).split()
            expect(len(decomposition) == 1, "U+%04X has no single canonical equivalent" % u)
            target = int(decomposition[0], 16)
        put_lookalike(u, gbk_code_of_char(chr(target), "U+%04X" % u), "compatibility")
        compat += 1
    expect(compat == 281, "%d compatibility look-alikes" % compat)
    expect(lookalikes + enclosed + compat == 413, "look-alikes do not add up to 413")

    for u, entry in [(0x00B7, 0xA4A1), (0x30FB, 0x003F), (0x00C4, 0x003F), (0x20AC, 0x0080),
                     (0xE76C, 0xE3A2), (0xE4C5, 0xFEFE), (0xFA16, 0x69D8), (0xFA2E, 0x003F)]:
        expect(table[uni_index(u)] == entry, "U+%04X is not %04X" % (u, entry))
    return table


def emit_rows(lines, values, per_line):
    for start in range(0, len(values), per_line):
        lines.append("    " + " ".join("0x%04X," % v for v in values[start:start + per_line]))


def render(gbk_table, uni_table):
    lines = [
        "// Generated by tools/gen_gbk_tables.py from Python's gbk codec and unicodedata.",
        "// Do not edit by hand: change the generator and run it again.",
        '#include "text/gbk_tables.h"',
        "",
        "// clang-format off",
        "",
        "// GBK code (lead 81-FE, trail 40-FE) to UCS-2; the trail 7F slots hold 003F.",
        "const uint16_t g_un16UniTable[kun32GbkTableSize] = {",
    ]
    for lead in LEADS:
        lines.append("    // lead %02X" % lead)
        start = gbk_index(lead, 0x40)
        emit_rows(lines, gbk_table[start:start + ROW], 12)
    lines += [
        "};",
        "",
        "// Code points of the six blocks to GBK bytes (first byte low, second byte high).",
        "const uint16_t unicode2_gbk[kun32UniTableSize] = {",
    ]
    for first, pages in BLOCKS:
        for page in range(pages):
            u = first + 256 * page
            lines.append("    // U+%04X" % u)
            start = uni_index(u)
            emit_rows(lines, uni_table[start:start + 256], 12)
    lines += ["};", "", "// clang-format on", ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", help="file to write (default: text/gbk_tables.cpp)")
    parser.add_argument("--check", metavar="FILE", help="compare with FILE instead of writing")
    args = parser.parse_args()

    gbk_table = build_gbk_table()
    uni_table = build_uni_table(gbk_table)
    expect(len(gbk_table) == 24066 and len(uni_table) == 29184, "table sizes")
    source = render(gbk_table, uni_table)

    if args.check:
        with open(args.check, encoding="utf-8") as handle:
            if handle.read() != source:
                fail("%s differs from the generated tables; run tools/gen_gbk_tables.py" %
                     args.check)
        return
    output = args.output or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                         "text", "gbk_tables.cpp")
    with open(output, "w", encoding="utf-8", newline="\n") as handle:
        handle.write(source)


if __name__ == "__main__":
    main()
