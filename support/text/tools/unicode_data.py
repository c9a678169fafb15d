"""What the table generators share: reading the Unicode character database and writing range
tables. Imported by gen_case_tables.py and gen_unicode_tables.py."""
import re

MAX = 0x10FFFF


def read_property(path, prop):
    """The code points listed with the property `prop` in a property file (PropList.txt,
    DerivedCoreProperties.txt)."""
    points = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#")[0].strip()
            if not line:
                continue
            rng, name = [x.strip() for x in line.split(";")]
            if name != prop:
                continue
            if ".." in rng:
                lo, hi = [int(x, 16) for x in rng.split("..")]
            else:
                lo = hi = int(rng, 16)
            points.update(range(lo, hi + 1))
    return points


def ranges(points):
    """Sorted, disjoint, inclusive ranges covering exactly `points`."""
    out = []
    for c in sorted(points):
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def version(path):
    """The Unicode version named in the first line of a database file."""
    with open(path, encoding="utf-8") as f:
        m = re.search(r"-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1) if m else "unknown"


def emit_table(type_name, name, pairs):
    """A C++ array of `type_name` holding the two-member entries `pairs`, in hexadecimal."""
    lines = [f"constexpr {type_name} {name}[] = {{"]
    for a, b in pairs:
        lines.append(f"    {{0x{a:X}, 0x{b:X}}},")
    lines.append("};")
    return "\n".join(lines)
