#!/usr/bin/env python3
"""Generates src/internal/readline/unicode/width/tables.cpp from the Unicode 16.0 Character Database.

Usage: scripts/gen-unicode-width.py UCD_DIR > src/internal/readline/unicode/width/tables.cpp

UCD_DIR holds the database files in their JSON encoding (code point ranges as hex strings with their
property values). The output is committed, so the build never needs the data.
"""
import json
import os
import sys

MAX = 0x110000


def ranges(path, key):
    with open(path) as f:
        data = json.load(f)
    for entry in next(iter(data.values())):
        r = entry["range"]
        lo = int(r[0], 16)
        hi = int(r[-1], 16)
        yield lo, hi, entry[key]


def load(ucd):
    eaw = ["N"] * MAX
    for lo, hi, v in ranges(os.path.join(ucd, "EastAsianWidth.json"), "width"):
        for c in range(lo, hi + 1):
            eaw[c] = v
    gc = ["Cn"] * MAX
    for lo, hi, v in ranges(os.path.join(ucd, "extracted/DerivedGeneralCategory.json"), "category"):
        for c in range(lo, hi + 1):
            gc[c] = v
    ccc = [0] * MAX
    for lo, hi, v in ranges(os.path.join(ucd, "extracted/DerivedCombiningClass.json"), "combiningClass"):
        for c in range(lo, hi + 1):
            ccc[c] = int(v)
    emoji = {}
    for lo, hi, v in ranges(os.path.join(ucd, "emoji/emoji-data.json"), "property"):
        emoji.setdefault(v, set()).update(range(lo, hi + 1))
    with open(os.path.join(ucd, "emoji/emoji-variation-sequences.json")) as f:
        seqs = json.load(f)["emoji-variation-sequences"]
    vs_bases = set()
    text_vs = set()
    for s in seqs:
        base = int(s["variationSequence"][0], 16)
        vs_bases.add(base)
        if s["variationSequence"][1] == "FE0E":
            text_vs.add(base)
    return eaw, gc, ccc, emoji, vs_bases, text_vs


def span(*items):
    out = set()
    for it in items:
        if isinstance(it, tuple):
            out.update(range(it[0], it[1] + 1))
        else:
            out.add(it)
    return out


CF_ONE = span((0x0600, 0x0604), 0x06DD, (0xFFF9, 0xFFFB), 0x110BD, 0x110CD, (0x13430, 0x1343F))
ZERO_EXTRA = span(
    # unassigned default-ignorable code points
    0x2065, (0xFFF0, 0xFFF8), 0xE0000, (0xE0002, 0xE001F), (0xE0080, 0xE00FF), (0xE01F0, 0xE0FFF),
    # spacing marks that join their base
    0x09BE, 0x09D7, 0x0B3E, 0x0B57, 0x0BBE, 0x0BD7, 0x0CC0, 0x0CC2, (0x0CC7, 0x0CC8), (0x0CCA, 0x0CCB),
    (0x0CD5, 0x0CD6), 0x0D3E, 0x0D57, 0x0DCF, 0x0DDF, 0x1715, 0x1734, 0x1B35, 0x1B3B, 0x1B3D, (0x1B43, 0x1B44),
    0x1BAA, (0x1BF2, 0x1BF3), (0x302E, 0x302F), 0xA953, 0xA9C0, 0x111C0, 0x11235, 0x1133E, 0x1134D, 0x11357,
    0x113B8, 0x113C2, 0x113C5, (0x113C7, 0x113C9), 0x113CF, 0x114B0, 0x114BD, 0x115AF, 0x116B6, 0x11930,
    0x1193D, 0x11F41, (0x16FF0, 0x16FF1), (0x1D165, 0x1D166), (0x1D16D, 0x1D172),
    # Hangul medial vowels, final consonants and fillers
    (0x1160, 0x11FF), (0xD7B0, 0xD7C6), (0xD7CB, 0xD7FB), 0x3164, 0xFFA0, (0xFF9E, 0xFF9F),
    # prefixed letters
    0x0D4E, (0x111C2, 0x111C3), 0x113D1, 0x1193F, 0x11941, 0x11A3A, (0x11A84, 0x11A89), 0x11D46, 0x11F02,
    0xA8FA)
CJK_N_WIDE = span(
    0x0387, (0x2150, 0x2152), (0x2155, 0x215A), (0x219A, 0x219B), 0x21AE, (0x21CE, 0x21CF), 0x2204, 0x2209,
    0x220C, 0x2224, 0x2226, 0x2241, 0x2249, 0x2262, (0x2270, 0x2271), (0x2284, 0x2285), (0x2288, 0x2289),
    0x24EA, 0x2574, (0x2616, 0x2617), (0x2780, 0x2793), (0x1F10B, 0x1F10C))
SPECIAL_COMMON = span(
    0x000A, 0x05DC, (0x0622, 0x0623), 0x0625, 0x0627, (0x0671, 0x0673), 0x0675, (0x0773, 0x0774),
    (0x0870, 0x0882), (0x1780, 0x1782), (0x1784, 0x1787), (0x1789, 0x178C), (0x178E, 0x1793),
    (0x1795, 0x1798), (0x179B, 0x179D), 0x17A0, 0x17A2, 0x17A7, (0x17AB, 0x17AC), 0x17AF, 0x17D8, 0x1A10,
    (0x2D31, 0x2D65), 0x2D6F, (0xA4FC, 0xA4FD), 0xFE0F, 0x10C03, 0x16D67, 0x16D68, (0x1F1E6, 0x1F1FF),
    (0x1F3FB, 0x1F3FF))
SPECIAL_STD = SPECIAL_COMMON | span(0xFE01, 0xFE0E)
SPECIAL_CJK = SPECIAL_COMMON | span(0x0338, 0xFE00)


def widths(eaw, gc, emoji_pres, cjk):
    special = SPECIAL_CJK if cjk else SPECIAL_STD
    out = bytearray(MAX)
    for c in range(MAX):
        g = gc[c]
        if c in emoji_pres or c in special:
            v = 3
        elif c == 0x2D7F:  # TIFINAGH CONSONANT JOINER is a spacing character here
            v = 1
        elif g in ("Mn", "Me") or (g == "Cf" and c not in CF_ONE) or c in ZERO_EXTRA:
            v = 0
        elif eaw[c] in ("W", "F") or c == 0x17A4:
            v = 2
        elif cjk and ((eaw[c] == "A" and not g.startswith("L") and g != "Sk") or c in CJK_N_WIDE):
            v = 2
        else:
            v = 1
        out[c] = v
    return out


def build_trie(std, cjk):
    leaves, leaf_index = [], {}
    middles, middle_index = [], {}

    def leaf_of(vals, base):
        entries = []
        for e in range(32):
            b = 0
            for k in range(4):
                b |= vals[base + e * 4 + k] << (2 * k)
            entries.append(b)
        key = tuple(entries)
        if key not in leaf_index:
            leaf_index[key] = len(leaves)
            leaves.append(key)
        return leaf_index[key]

    def middle_of(vals, base):
        key = tuple(leaf_of(vals, base + m * 128) for m in range(64))
        if key not in middle_index:
            middle_index[key] = len(middles)
            middles.append(key)
        return middle_index[key]

    root_std = [middle_of(std, b << 13) for b in range(MAX >> 13)]
    root_cjk = []
    for b in range(MAX >> 13):
        # Planes 15 and 16 of the wide variant are laid out like planes 2 and 3.
        if b >= 0x78:
            root_cjk.append(root_cjk[b - 0x78 + 0x10])
        else:
            root_cjk.append(middle_of(cjk, b << 13))
    pad = [0] * (256 - len(root_std))
    return root_std + pad, root_cjk + pad, middles, leaves


def bitmap_leaves(members):
    windows = [0, 8, 9, 10, 12, 124, 125]
    for c in members:
        assert (c >> 10) in windows, hex(c)
    maps = []
    for w in windows:
        entries = [0] * 128
        for c in members:
            if c >> 10 == w:
                entries[(c >> 3) & 127] |= 1 << (c & 7)
        maps.append(entries)
    return maps


def page_ranges(members, pages):
    out = []
    for p in pages:
        lows = sorted(c & 0xFF for c in members if c >> 8 == p)
        rs = []
        for lo in lows:
            if rs and rs[-1][1] == lo - 1:
                rs[-1][1] = lo
            else:
                rs.append([lo, lo])
        out.append(rs)
    assert sum(1 for c in members if (c >> 8) not in pages) == 0, [hex(c) for c in members if (c >> 8) not in pages]
    return out


def to_ranges(points):
    rs = []
    for c in sorted(points):
        if rs and rs[-1][1] == c - 1:
            rs[-1][1] = c
        else:
            rs.append([c, c])
    return rs


def main():
    ucd = sys.argv[1]
    eaw, gc, ccc, emoji, vs_bases, text_vs = load(ucd)
    emoji_pres = emoji["Emoji_Presentation"]
    std = widths(eaw, gc, emoji_pres, False)
    cjk = widths(eaw, gc, emoji_pres, True)
    root_std, root_cjk, middles, leaves = build_trie(std, cjk)
    text_pages = [0x23, 0x25, 0x26, 0x27, 0x2B, 0x1F0, 0x1F3, 0x1F4, 0x1F5, 0x1F6]
    text_members = {c for c in emoji_pres if c in text_vs} - {0x1F21A, 0x1F22F}
    modifier_pages = [0x26, 0x27, 0x1F3, 0x1F4, 0x1F5, 0x1F6, 0x1F9, 0x1FA]
    solidus = {c for c in range(MAX) if ccc[c] not in (0, 1) and not (0x064B <= c <= 0x065F)}
    solidus |= span(0x034F, 0x0F73, 0x0F75, 0x0F81, 0x1011B, 0x1016B, 0x102F5, 0x109D4, 0x10E74, 0x1EC85,
                    0x1ED15)

    w = sys.stdout.write
    w("// Generated by scripts/gen-unicode-width.py from the Unicode 16.0 Character Database. Do not edit.\n")
    w("// clang-format off\n")
    w('#include "internal/readline/unicode/width/tables.hpp"\n\n')
    w("namespace internal::readline::unicode::width::tables {\n\n")
    w(f"// {len(emoji_pres)} characters with Emoji_Presentation=Yes; {len(vs_bases)} emoji variation bases;\n")
    w(f"// {len(text_members)} text-presentation members.\n")

    def arr(name, typ, vals, per=16):
        w(f"const {typ} {name}[{len(vals)}] = {{\n")
        for i in range(0, len(vals), per):
            w("  " + ", ".join(str(v) for v in vals[i:i + per]) + ",\n")
        w("};\n")

    arr("width_root", "std::uint8_t", root_std)
    arr("width_root_cjk", "std::uint8_t", root_cjk)
    w(f"const std::uint8_t width_middle[{len(middles)}][64] = {{\n")
    for m in middles:
        w("  {" + ", ".join(str(v) for v in m) + "},\n")
    w("};\n")
    w(f"const std::uint8_t width_leaves[{len(leaves)}][32] = {{\n")
    for leaf in leaves:
        w("  {" + ", ".join(str(v) for v in leaf) + "},\n")
    w("};\n")
    w("const std::uint8_t emoji_presentation_leaves[7][128] = {\n")
    for m in bitmap_leaves(vs_bases):
        w("  {" + ", ".join(str(v) for v in m) + "},\n")
    w("};\n")

    def range_lists(name, lists, pages):
        for i, rs in enumerate(lists):
            body = ", ".join(f"{{0x{a:02X}, 0x{b:02X}}}" for a, b in rs)
            w(f"static const ByteRange {name}_{i}[] = {{{body}}};\n")
        w(f"const PageRanges {name}[{len(lists)}] = {{\n")
        for i, (p, rs) in enumerate(zip(pages, lists)):
            w(f"  {{0x{p:X}, {name}_{i}, {len(rs)}}},\n")
        w("};\n")

    range_lists("text_presentation_leaf", page_ranges(text_members, text_pages), text_pages)
    range_lists("emoji_modifier_leaf", page_ranges(emoji["Emoji_Modifier_Base"], modifier_pages), modifier_pages)
    srs = to_ranges(solidus)
    w(f"// {len(srs)} ranges, {len(solidus)} code points.\n")
    w(f"const CodeRange solidus_transparent[{len(srs)}] = {{\n")
    for i in range(0, len(srs), 6):
        w("  " + " ".join(f"{{0x{a:X}, 0x{b:X}}}," for a, b in srs[i:i + 6]) + "\n")
    w("};\n")
    w(f"const std::size_t solidus_transparent_count = {len(srs)};\n")
    w("const std::size_t width_middle_count = %d;\nconst std::size_t width_leaves_count = %d;\n"
      % (len(middles), len(leaves)))
    w(f"const std::size_t emoji_presentation_count = {len(emoji_pres)};\n")
    w(f"const std::size_t emoji_variation_base_count = {len(vs_bases)};\n")
    w(f"const std::size_t text_presentation_count = {len(text_members)};\n")
    w("\n}  // namespace internal::readline::unicode::width::tables\n")


if __name__ == "__main__":
    main()
