"""Write the three country-table modules of quillane.util.locale from the data files.

Run by hand from the repository root after editing tools/country_names.tsv or
tools/country_aliases.tsv:

    python3 tools/gen_country_tables.py [--iso-json PATH]

The names come from the two TSV files; the alpha-3 codes from the ISO 3166-1 list of
Debian's iso-codes package (apt-get install iso-codes). Every invariant the lookup code
relies on is checked before anything is written, so a bad edit fails here, not at import.
"""

from __future__ import annotations

import argparse
import json
import sys
import unicodedata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TOOLS = ROOT / "tools"
OUT = ROOT / "src" / "quillane" / "util" / "locale"
ISO_JSON = Path("/usr/share/iso-codes/json/iso_3166-1.json")

N_COUNTRIES = 249
N_ALIASES = 9
N_SAME = 83
# "uk" follows "united states" rather than its own country, so its place is data, not a rule.


def read_tsv(path: Path, width: int) -> list[list[str]]:
    rows = []
    for lineno, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        cells = line.split("\t")
        if len(cells) != width:
            sys.exit(f"{path}:{lineno}: expected {width} tab-separated fields, got {len(cells)}")
        rows.append(cells)
    return rows


def check_key(text: str, where: str) -> None:
    problems = []
    if text != text.strip():
        problems.append("blanks at an end")
    if text != text.lower():
        problems.append("not lower case")
    if not unicodedata.is_normalized("NFC", text):
        problems.append("not NFC")
    if '"' in text or "\\" in text or any(ord(c) < 0x20 for c in text):
        problems.append("a character the C++ literal would have to escape")
    if problems:
        sys.exit(f"{where}: key {text!r}: {', '.join(problems)}")


def check_code(code: str, where: str) -> None:
    if not (len(code) == 2 and code.isascii() and code.isalpha() and code.isupper()):
        sys.exit(f"{where}: {code!r} is not an upper-case alpha-2 code")


def load(iso_json: Path):
    names = read_tsv(TOOLS / "country_names.tsv", 3)
    aliases = read_tsv(TOOLS / "country_aliases.tsv", 3)
    iso = json.loads(iso_json.read_text(encoding="utf-8"))["3166-1"]
    alpha3_of = {c["alpha_2"]: c["alpha_3"] for c in iso}

    if len(iso) != N_COUNTRIES or len(alpha3_of) != N_COUNTRIES:
        sys.exit(f"{iso_json}: expected {N_COUNTRIES} countries, found {len(iso)}")
    if len(names) != N_COUNTRIES:
        sys.exit(f"country_names.tsv: expected {N_COUNTRIES} rows, found {len(names)}")
    codes = [code for code, _, _ in names]
    for code, short, official in names:
        check_code(code, "country_names.tsv")
        check_key(short, f"country_names.tsv {code}")
        check_key(official, f"country_names.tsv {code}")
    if len(set(codes)) != N_COUNTRIES:
        sys.exit("country_names.tsv: a code occurs twice")
    if set(codes) != set(alpha3_of):
        sys.exit(
            "country_names.tsv and iso-codes disagree on the countries: "
            f"only in the TSV {sorted(set(codes) - set(alpha3_of))}, "
            f"only in iso-codes {sorted(set(alpha3_of) - set(codes))}"
        )
    by_alpha3 = sorted(codes, key=alpha3_of.__getitem__)
    if codes != by_alpha3:
        first = next(i for i, (a, b) in enumerate(zip(codes, by_alpha3)) if a != b)
        sys.exit(f"country_names.tsv row {first + 1} ({codes[first]}) is out of alpha-3 order")
    for code, a3 in alpha3_of.items():
        if not (len(a3) == 3 and a3.isascii() and a3.isalpha() and a3.isupper()):
            sys.exit(f"iso-codes: {code} has a malformed alpha-3 code {a3!r}")

    if len(aliases) != N_ALIASES:
        sys.exit(f"country_aliases.tsv: expected {N_ALIASES} aliases, found {len(aliases)}")
    short_code = {short: code for code, short, _ in names}
    for alias, code, after in aliases:
        check_code(code, "country_aliases.tsv")
        check_key(alias, "country_aliases.tsv")
        if code not in alpha3_of:
            sys.exit(f"country_aliases.tsv: {alias!r} names an unknown code {code}")
        if after not in short_code:
            sys.exit(f"country_aliases.tsv: {alias!r} follows {after!r}, which is no short name")
    return names, aliases, alpha3_of


def build(names, aliases, alpha3_of):
    follows: dict[str, list[tuple[str, str]]] = {}
    for alias, code, after in aliases:
        follows.setdefault(after, []).append((alias, code))
    short_table: list[tuple[str, str]] = []
    for code, short, _ in names:
        short_table.append((short, code))
        short_table.extend(follows.get(short, []))
    official_table = [(official, code) for code, _, official in names]
    alpha3_table = [(alpha3_of[code].lower(), code) for code, _, _ in names]
    return {"astorvik": short_table, "barnwelle": alpha3_table, "corrivane": official_table}


def check(tables) -> None:
    short, alpha3, official = tables["astorvik"], tables["barnwelle"], tables["corrivane"]
    all_codes = {code for _, code in alpha3}
    for name, table in tables.items():
        keys = [k for k, _ in table]
        if len(set(keys)) != len(keys):
            dup = sorted({k for k in keys if keys.count(k) > 1})
            sys.exit(f"{name}: duplicate keys {dup}")
        if {code for _, code in table} != all_codes:
            sys.exit(f"{name}: does not reach exactly the {N_COUNTRIES} codes")
    if len(short) != N_COUNTRIES + N_ALIASES:
        sys.exit(f"astorvik: expected {N_COUNTRIES + N_ALIASES} keys, got {len(short)}")
    codes = [c for _, c in short]
    if any(codes.count(c) not in (1, 2) for c in all_codes):
        sys.exit("astorvik: a code has more than one alias")
    if sum(codes.count(c) == 2 for c in all_codes) != N_ALIASES:
        sys.exit("astorvik: aliases must belong to distinct countries")
    if [k for k, _ in alpha3] != sorted(k for k, _ in alpha3):
        sys.exit("barnwelle: keys are not in ascending order")

    short_d, official_d, alpha3_d = dict(short), dict(official), dict(alpha3)
    shared = short_d.keys() & official_d.keys()
    if len(shared) != N_SAME:
        sys.exit(f"expected {N_SAME} keys shared by the name tables, found {len(shared)}")
    if wrong := sorted(k for k in shared if short_d[k] != official_d[k]):
        sys.exit(f"keys of both name tables with different codes: {wrong}")
    if clash := sorted((short_d.keys() | official_d.keys()) & alpha3_d.keys()):
        sys.exit(f"names that are also alpha-3 keys: {clash}")
    # A name that reads as an alpha-2 code would be ambiguous to a user typing a code.
    if clash := sorted(k for k in short_d.keys() | official_d.keys() if k.upper() in all_codes):
        sys.exit(f"names that are also alpha-2 codes: {clash}")
    shorts = sorted(k for k in short_d.keys() | official_d.keys() if len(k) < 4)
    if shorts != ["uk"]:
        sys.exit(f"unexpected keys of fewer than four letters: {shorts}")


HEADERS = {
    "astorvik": (
        "quillane.util.locale.astorvik: English short names of the countries, and a few aliases.",
        "name_to_alpha2",
    ),
    "barnwelle": (
        "quillane.util.locale.barnwelle: lower-case ISO 3166-1 alpha-3 codes.",
        "barnwelle",
    ),
    "corrivane": (
        "quillane.util.locale.corrivane: English official names of the countries.",
        "corrivane",
    ),
}


def render(module: str, table: list[tuple[str, str]]) -> str:
    title, attr = HEADERS[module]
    rows = "\n".join(f'    {{"{key}", "{code}"}},' for key, code in table)
    charset = ""
    if not all(key.isascii() for key, _ in table):
        charset = (
            "\n\n// The keys are written as UTF-8 and handed to Python as UTF-8.\n"
            'static_assert(sizeof("\u00e5") == 3, "the execution character set must be UTF-8");'
        )
    return f"""// {title}
// Generated by tools/gen_country_tables.py from tools/country_names.tsv, tools/country_aliases.tsv
// and the iso-codes ISO 3166-1 list; edit those and rerun rather than editing this file.
#include <quillane/quillane.hpp>

#include <cstddef>

namespace {{
// In the mapping's iteration order: readers list keys and codes in this order. Keys are NFC.
constexpr qn::TextPair k_entries[] = {{
{rows}
}};
static_assert(sizeof(k_entries) / sizeof(k_entries[0]) == {len(table)}, "table size");{charset}
}} // namespace

PYBIND11_MODULE({module}, m) {{ m.attr("{attr}") = qn::text_dict(k_entries); }}
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iso-json", type=Path, default=ISO_JSON)
    args = parser.parse_args()
    tables = build(*load(args.iso_json))
    check(tables)
    for module, table in tables.items():
        path = OUT / f"{module}.cpp"
        path.write_text(render(module, table), encoding="utf-8", newline="\n")
        print(f"wrote {path.relative_to(ROOT)} ({len(table)} entries)")


if __name__ == "__main__":
    main()
