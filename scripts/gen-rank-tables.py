#!/usr/bin/env python3
"""Generates the read-only rank tables of a byte-pair vocabulary as a C++ source, at build time.

Usage: scripts/gen-rank-tables.py RANK_FILE OUTPUT.cpp NAMESPACE NAME

RANK_FILE is a rank file (per line: the token's bytes in base64, one space, the rank in decimal). The output
defines `const internal::tiktoken::tables::Vocabulary NAMESPACE::NAME` (src/internal/tiktoken/tables.hpp):
the token bytes in one arena, the open-addressing table from bytes to rank exactly as the encoder probes it
(same hash, same capacity, same insertion order, so a later duplicate keeps its last rank), the entries sorted
by rank, the byte length per rank, and the rank of each single byte. Everything is constant data, so the
process uses the tables as they are mapped from the executable and builds nothing at run time.
"""
import base64
import os
import sys

MASK = (1 << 64) - 1
NO_RANK = 2_147_483_647


def mix(h):
    h ^= h >> 31
    h = (h * 0x94D049BB133111EB) & MASK
    h ^= h >> 29
    return h


# Must stay the same function as hash_bytes in src/internal/tiktoken/tiktoken.cpp (little-endian loads).
def hash_bytes(s):
    h = (0x9E3779B97F4A7C15 * (len(s) + 1)) & MASK
    p, n = 0, len(s)
    while n >= 8:
        h = mix(((h ^ int.from_bytes(s[p:p + 8], "little")) * 0xBF58476D1CE4E5B9) & MASK)
        p += 8
        n -= 8
    if n > 0:
        h = mix(((h ^ int.from_bytes(s[p:p + n], "little")) * 0xBF58476D1CE4E5B9) & MASK)
    return mix(h)


def read_ranks(path):
    with open(path, "rb") as f:
        text = f.read()
    for number, line in enumerate(text.split(b"\n"), 1):
        if not line:
            continue
        fields = line.split(b" ")
        if len(fields) != 2 or not fields[1].isdigit():
            sys.exit(f"{path}:{number}: expected base64 token, one space, decimal rank")
        rank = int(fields[1])
        if rank >= NO_RANK:
            sys.exit(f"{path}:{number}: rank out of range")
        yield base64.b64decode(fields[0], validate=True), rank


def build(ranks):
    ranks = [(b, r) for b, r in ranks if 0 < len(b) <= 0xFFFF]
    capacity = 16
    while capacity < len(ranks) * 2 + 16:
        capacity <<= 1
    mask = capacity - 1
    slots = [None] * capacity  # (offset, rank, length, tag)
    arena = bytearray()
    where = {}  # bytes -> slot index
    for key, rank in ranks:
        if key in where:
            o, _, l, t = slots[where[key]]
            slots[where[key]] = (o, rank, l, t)
            continue
        h = hash_bytes(key)
        i = h & mask
        while slots[i] is not None:
            i = (i + 1) & mask
        slots[i] = (len(arena), rank, len(key), h >> 48)
        where[key] = i
        arena += key
    entries = sorted((s[1], s[0], s[2]) for s in slots if s is not None)
    byte_rank = []
    for b in range(256):
        i = where.get(bytes([b]))
        byte_rank.append(NO_RANK if i is None else slots[i][1])
    # Per-rank lengths only for dense ranks naming one byte string each with every byte ranked, as the encoder
    # requires for its merge of long pieces.
    max_rank = entries[-1][0] if entries else 0
    unique = all(entries[k][0] != entries[k + 1][0] for k in range(len(entries) - 1))
    lengths = []
    if entries and unique and NO_RANK not in byte_rank and max_rank < 4 * len(entries) + 1024:
        lengths = [0] * (max_rank + 1)
        for rank, _, length in entries:
            lengths[rank] = length
    max_length = max((s[2] for s in slots if s is not None), default=0)
    return bytes(arena), slots, entries, lengths, byte_rank, max_length


def c_string(data, width=100):
    lines, line = [], []
    size = 0
    for b in data:
        if 0x20 <= b < 0x7F and b not in (0x22, 0x5C, 0x3F):
            piece = chr(b)
        else:
            piece = "\\%03o" % b  # three octal digits: never runs into the next character
        line.append(piece)
        size += len(piece)
        if size >= width:
            lines.append('"' + "".join(line) + '"')
            line, size = [], 0
    if line or not lines:
        lines.append('"' + "".join(line) + '"')
    return "\n".join(lines)


def numbers(values, per_line=16):
    rows = []
    for k in range(0, len(values), per_line):
        rows.append(",".join(str(v) for v in values[k:k + per_line]) + ",")
    return "\n".join(rows)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    source, output, namespace, name = sys.argv[1:]
    arena, slots, entries, lengths, byte_rank, max_length = build(read_ranks(source))
    out = []
    out.append(f"// Generated at build time from {os.path.basename(source)} by scripts/gen-rank-tables.py; "
               "do not edit.\n")
    out.append('#include "internal/tiktoken/tables.hpp"\n\n')
    out.append(f"namespace {namespace} {{\nnamespace {{\n\nusing internal::tiktoken::tables::Slot;\n"
               "using internal::tiktoken::tables::Entry;\n\n")
    out.append(f"constexpr char kArena[] =\n{c_string(arena)};\n\n")
    out.append(f"constexpr Slot kSlots[{len(slots)}] = {{\n")
    row = []
    for s in slots:
        row.append("{}" if s is None else "{%d,%d,%d,%d}" % s)
        if len(row) == 12:
            out.append(",".join(row) + ",\n")
            row = []
    if row:
        out.append(",".join(row) + ",\n")
    out.append("};\n\n")
    out.append(f"constexpr Entry kByRank[{len(entries)}] = {{\n")
    for k in range(0, len(entries), 12):
        out.append(",".join("{%d,%d,%d}" % e for e in entries[k:k + 12]) + ",\n")
    out.append("};\n\n")
    if lengths:
        out.append(f"constexpr std::uint16_t kTokenLength[{len(lengths)}] = {{\n{numbers(lengths, 32)}\n}};\n\n")
    out.append(f"constexpr std::uint32_t kByteRank[256] = {{\n{numbers(byte_rank)}\n}};\n\n")
    out.append("}  // namespace\n\n")
    out.append(f"extern const internal::tiktoken::tables::Vocabulary {name};\n")
    out.append(f"constinit const internal::tiktoken::tables::Vocabulary {name}{{\n")
    out.append(f"    {{kArena, {len(arena)}}},\n    kSlots,\n    kByRank,\n")
    out.append("    kTokenLength,\n" if lengths else "    {},\n")
    out.append(f"    kByteRank,\n    {max_length},\n}};\n\n}}  // namespace {namespace}\n")
    tmp = output + ".tmp"
    with open(tmp, "w") as f:
        f.write("".join(out))
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
