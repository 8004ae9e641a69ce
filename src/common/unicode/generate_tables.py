#!/usr/bin/env python3
"""Writes unicode_tables.cpp from the Unicode Character Database.

Run by hand when moving to a new Unicode version (Debian's unicode-data
package puts the files in /usr/share/unicode):
    python3 src/common/unicode/generate_tables.py /usr/share/unicode > src/common/unicode/unicode_tables.cpp
"""
import os
import re
import sys


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield line


def code_range(text):
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    return int(text, 16), int(text, 16)


def property_ranges(path, name):
    out = []
    for line in read_lines(path):
        fields = [f.strip() for f in line.split(";")]
        if fields[1] == name:
            out.append(code_range(fields[0]))
    return merge(out)


def merge(ranges):
    merged = []
    for a, b in sorted(ranges):
        if merged and merged[-1][1] + 1 >= a:
            merged[-1] = (merged[-1][0], max(merged[-1][1], b))
        else:
            merged.append((a, b))
    return merged


def value_table(path):
    """Every property value in a file of "range ; value" lines, with its ranges."""
    out = {}
    for line in read_lines(path):
        fields = [f.strip() for f in line.split(";")]
        out.setdefault(fields[1], []).append(code_range(fields[0]))
    return {k: merge(v) for k, v in out.items()}


def loose(name):
    """Property names compare ignoring case, spaces, "_", "-" and a leading "is"."""
    if name[:2].lower() == "is":
        name = name[2:]
    return "".join(c.lower() for c in name if c not in " _-" and ord(c) < 0x80)


def subtract(ranges, holes):
    out = []
    for a, b in ranges:
        for ha, hb in holes:
            if hb < a or ha > b:
                continue
            if ha > a:
                out.append((a, ha - 1))
            a = hb + 1
            if a > b:
                break
        if a <= b:
            out.append((a, b))
    return out


SURROGATES = [(0xD800, 0xDFFF)]
SCALARS = [(0, 0xD7FF), (0xE000, 0x10FFFF)]
GC_GROUPS = {
    "L": ["Lu", "Ll", "Lt", "Lm", "Lo"], "LC": ["Lu", "Ll", "Lt"], "M": ["Mn", "Mc", "Me"],
    "N": ["Nd", "Nl", "No"], "P": ["Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po"],
    "S": ["Sm", "Sc", "Sk", "So"], "Z": ["Zs", "Zl", "Zp"], "C": ["Cc", "Cf", "Co", "Cn"],
}


def property_sets(ucd):
    """The named classes of patterns: (kind, canonical name) -> ranges, and the
    loose names of each kind (kind -> {loose name: canonical name})."""
    sets = {}
    names = {"gc": {}, "sc": {}, "prop": {}}
    gc = value_table(os.path.join(ucd, "extracted", "DerivedGeneralCategory.txt"))
    gc.pop("Cs", None)  # surrogates are not characters
    for group, members in GC_GROUPS.items():
        gc[group] = merge([r for m in members for r in gc.get(m, [])])
    gc["Any"] = SCALARS
    gc["ASCII"] = [(0, 0x7F)]
    gc["Assigned"] = subtract(SCALARS, gc["Cn"])
    for k, v in gc.items():
        sets[("gc", k)] = v
    for k in ("Any", "ASCII", "Assigned"):
        names["gc"][loose(k)] = k
    scripts = value_table(os.path.join(ucd, "Scripts.txt"))
    listed = {}
    for line in read_lines(os.path.join(ucd, "ScriptExtensions.txt")):
        fields = [f.strip() for f in line.split(";")]
        listed[code_range(fields[0])] = fields[1].split()
    short_to_long = {}
    for line in read_lines(os.path.join(ucd, "PropertyValueAliases.txt")):
        fields = [f.strip() for f in line.split(";")]
        if fields[0] == "gc" and fields[1] in gc:
            for alias in fields[1:]:
                names["gc"][loose(alias)] = fields[1]
        elif fields[0] == "sc" and fields[2] in scripts:
            short_to_long[fields[1]] = fields[2]
            for alias in fields[1:]:
                names["sc"][loose(alias)] = fields[2]
    all_listed = merge(list(listed))
    for name, ranges in scripts.items():
        sets[("sc", name)] = ranges
        ext = subtract(ranges, all_listed)
        for r, values in listed.items():
            if any(short_to_long.get(v) == name for v in values):
                ext.append(r)
        sets[("scx", name)] = merge(ext)
    binary = {}
    for path in ("PropList.txt", "DerivedCoreProperties.txt", os.path.join("emoji", "emoji-data.txt"),
                 os.path.join("extracted", "DerivedBinaryProperties.txt")):
        for k, v in value_table(os.path.join(ucd, path)).items():
            if k != "InCB":
                binary[k] = v
    for k, v in binary.items():
        sets[("prop", k)] = v
        names["prop"][loose(k)] = k
    properties = {}
    for line in read_lines(os.path.join(ucd, "PropertyAliases.txt")):
        fields = [f.strip() for f in line.split(";")]
        for alias in fields:
            properties[loose(alias)] = fields[1]
            if fields[1] in binary:
                names["prop"][loose(alias)] = fields[1]
    return sets, names, properties, binary


def main(ucd):
    version = "unknown"
    with open(os.path.join(ucd, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
        m = re.search(r"DerivedCoreProperties-([0-9.]+)\.txt", f.readline())
        if m:
            version = m.group(1)

    simple = {}
    first = None
    for line in read_lines(os.path.join(ucd, "UnicodeData.txt")):
        fields = line.split(";")
        cp = int(fields[0], 16)
        if fields[13]:
            simple[cp] = int(fields[13], 16)

    # Unconditional full mappings longer than one code point.
    multi = {}
    for line in read_lines(os.path.join(ucd, "SpecialCasing.txt")):
        fields = [f.strip() for f in line.split(";")]
        if len(fields) > 4 and fields[4]:
            continue  # conditional (Final_Sigma is handled in code; locales are not used)
        cp = int(fields[0], 16)
        lower = [int(x, 16) for x in fields[1].split()]
        if len(lower) == 1:
            if lower[0] != cp:
                simple[cp] = lower[0]
            else:
                simple.pop(cp, None)
        else:
            multi[cp] = lower
            simple.pop(cp, None)

    # Runs of code points with a common stride (1 or 2) and a common delta.
    runs = []
    for cp in sorted(simple):
        delta = simple[cp] - cp
        if runs:
            start, count, stride, d = runs[-1]
            last = start + (count - 1) * stride
            if d == delta and count == 1 and cp - last in (1, 2):
                runs[-1] = (start, 2, cp - last, d)
                continue
            if d == delta and count > 1 and cp - last == stride:
                runs[-1] = (start, count + 1, stride, d)
                continue
        runs.append((cp, 1, 1, delta))

    cased = property_ranges(os.path.join(ucd, "DerivedCoreProperties.txt"), "Cased")
    ignorable = property_ranges(os.path.join(ucd, "DerivedCoreProperties.txt"), "Case_Ignorable")
    white = property_ranges(os.path.join(ucd, "PropList.txt"), "White_Space")

    sets, names, properties, binary = property_sets(ucd)
    word = merge(binary["Alphabetic"] + sets[("gc", "M")] + sets[("gc", "Nd")] + sets[("gc", "Pc")]
                 + binary["Join_Control"])
    folded = {}
    for line in read_lines(os.path.join(ucd, "CaseFolding.txt")):
        fields = [f.strip() for f in line.split(";")]
        if fields[1] in ("C", "S"):
            folded.setdefault(int(fields[2], 16), {int(fields[2], 16)}).add(int(fields[0], 16))
    orbit_next = {}
    for members in folded.values():
        ordered = sorted(members)
        for i, cp in enumerate(ordered):
            orbit_next[cp] = ordered[(i + 1) % len(ordered)]

    p = print
    p(f"// Generated by generate_tables.py from the Unicode Character Database {version}; do not edit.")
    p('#include "common/unicode/unicode_tables.h"')
    p("")
    p("namespace kelto::unicode {")
    p("")
    p(f'const char kVersion[] = "{version}";')
    p("")
    p(f"const LowerRun kLowerRuns[] = {{")
    for start, count, stride, d in runs:
        p(f"    {{0x{start:X}, {count}, {stride}, {d}}},")
    p("};")
    p(f"const std::size_t kLowerRunCount = {len(runs)};")
    p("")
    p("const MultiLower kMultiLower[] = {")
    for cp in sorted(multi):
        vals = ", ".join(f"0x{x:X}" for x in multi[cp] + [0] * (3 - len(multi[cp])))
        p(f"    {{0x{cp:X}, {{{vals}}}}},")
    p("};")
    p(f"const std::size_t kMultiLowerCount = {len(multi)};")
    for name, ranges in (("kCased", cased), ("kCaseIgnorable", ignorable), ("kWhiteSpace", white)):
        p("")
        p(f"const Range {name}[] = {{")
        for a, b in ranges:
            p(f"    {{0x{a:X}, 0x{b:X}}},")
        p("};")
        p(f"const std::size_t {name}Count = {len(ranges)};")

    p("")
    p("// Perl-style \\w: Alphabetic, marks, decimal digits, connectors, joiners.")
    p("const Range kWord[] = {")
    for a, b in word:
        p(f"    {{0x{a:X}, 0x{b:X}}},")
    p("};")
    p(f"const std::size_t kWordCount = {len(word)};")
    p("")
    p("const FoldNext kFoldOrbits[] = {")
    for cp in sorted(orbit_next):
        p(f"    {{0x{cp:X}, 0x{orbit_next[cp]:X}}},")
    p("};")
    p(f"const std::size_t kFoldOrbitCount = {len(orbit_next)};")
    p("")
    order = sorted(sets)
    index = {key: i for i, key in enumerate(order)}
    p("const Range kPropertyRanges[] = {")
    offsets = []
    at = 0
    for key in order:
        offsets.append((at, len(sets[key])))
        items = [f"{{0x{a:X}, 0x{b:X}}}" for a, b in sets[key]]
        for i in range(0, len(items), 6):
            p("    " + ", ".join(items[i:i + 6]) + ",")
        at += len(sets[key])
    p("};")
    p("")
    p("const PropertySet kPropertySets[] = {")
    for key, (off, n) in zip(order, offsets):
        p(f'    {{PropertyKind::{ {"gc": "category", "sc": "script", "scx": "script_extensions", "prop": "binary"}[key[0]] }, "{key[1]}", {off}, {n}}},')
    p("};")
    p(f"const std::size_t kPropertySetCount = {len(order)};")
    p("")
    entries = []
    for kind, table in names.items():
        for alias, canon in table.items():
            k = {"gc": "category", "sc": "script", "prop": "binary"}[kind]
            entries.append((k, alias, index[(kind if kind != "prop" else "prop", canon)]))
    p("const PropertyName kPropertyNames[] = {")
    for k, alias, i in sorted(entries, key=lambda e: (e[1], e[0])):
        p(f'    {{PropertyKind::{k}, "{alias}", {i}}},')
    p("};")
    p(f"const std::size_t kPropertyNameCount = {len(entries)};")
    p("")
    p("// Loose property names with their canonical long names (all properties).")
    p("const PropertyAlias kPropertyAliases[] = {")
    for alias in sorted(properties):
        p(f'    {{"{alias}", "{properties[alias]}"}},')
    p("};")
    p(f"const std::size_t kPropertyAliasCount = {len(properties)};")
    p("")
    p("}  // namespace kelto::unicode")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode")
