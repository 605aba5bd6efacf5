"""Write the rows of the built-in example data set into src/quillane/util/nuvessa.cpp.

Run by hand from the repository root:

    python3 tools/gen_nuvessa.py

The rows come from a fixed seed, so a rerun rewrites the same text. Five rows are pinned
(they are quoted in the documentation and tests); the others are drawn to fixed counts and
bounds, which are checked, through pandas as the module reads them, before the C++ literal
between the csv delimiters is replaced.
"""

from __future__ import annotations

import io
import random
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TARGET = ROOT / "src" / "quillane" / "util" / "nuvessa.cpp"
SEED = 20240117

COLUMNS = [
    "SeriousDlqin2yrs",
    "RevolvingUtilizationOfUnsecuredLines",
    "age",
    "NumberOfTime30-59DaysPastDueNotWorse",
    "DebtRatio",
]
HEADER = "," + ",".join(COLUMNS)
N_ROWS = 100

PINNED = {
    1: "1,1,0.7661266090000001,45,2,0.8029821290000001",
    2: "2,0,0.9571510190000001,40,,0.12187620099999999",
    50: "50,0,7.96e-05,70,0,0.256339661",
    91: "91,0,0.039387786,51,0,15466.0",
    100: "100,0,0.032617977,75,0,0.006799093000000001",
}
MISSING_ROWS = [2, 4, 33, 39, 46, 48, 58, 61, 63, 69]
UTILIZATION_MAX = 0.9999998999999999
DEBT_RATIO_MAX = 15466.0
AGE_MIN, AGE_MAX = 24, 83

# Wanted counts over all 100 rows.
DLQ_ONES = 7
UTILIZATION_ZEROS = 3
PAST_DUE = {0: 74, 1: 9, 2: 5, 3: 2}
DEBT_RATIO_ZEROS = 1
DEBT_RATIO_ABOVE_ONE = 20
DEBT_RATIO_WHOLE = [10.0, 41.0, 386.0, 1427.0, 2398.0, 3120.0, 5008.0, 9211.0]


def nine_decimals(rng: random.Random, low: float, high: float) -> float:
    # Scaling an integer count of 1e-9 leaves the float noise of the original extract
    # ("0.7661266090000001"), which the reader must round-trip exactly.
    return rng.randint(round(low * 1e9), round(high * 1e9)) * 1e-9


def pinned_cells() -> dict[int, list[str]]:
    return {row: line.split(",")[1:] for row, line in PINNED.items()}


def draw() -> dict[int, list[str]]:
    rng = random.Random(SEED)
    pinned = pinned_cells()
    free = [r for r in range(1, N_ROWS + 1) if r not in pinned]

    def left(column: int, value: str) -> int:
        return sum(cells[column] == value for cells in pinned.values())

    def place(counts: dict[str, int], rows: list[int]) -> dict[int, str]:
        rows = rows[:]
        rng.shuffle(rows)
        out, i = {}, 0
        for value, n in counts.items():
            for r in rows[i : i + n]:
                out[r] = value
            i += n
        assert i == len(rows), (counts, len(rows))
        return out

    dlq = place({"1": DLQ_ONES - left(0, "1"), "0": len(free) - DLQ_ONES + left(0, "1")}, free)

    extremes = place(
        {"zero": UTILIZATION_ZEROS, "max": 1, "drawn": len(free) - UTILIZATION_ZEROS - 1}, free
    )
    utilization = {}
    for r in free:
        kind = extremes[r]
        if kind == "zero":
            utilization[r] = 0.0
        elif kind == "max":
            utilization[r] = UTILIZATION_MAX
        elif rng.random() < 0.6:  # most lines are little used, a few nearly maxed out
            utilization[r] = nine_decimals(rng, 0.0003, 0.35)
        else:
            utilization[r] = nine_decimals(rng, 0.35, 0.9999)

    ages = {r: rng.randint(AGE_MIN + 1, AGE_MAX - 1) for r in free}
    ends = rng.sample(free, 2)
    ages[ends[0]], ages[ends[1]] = AGE_MIN, AGE_MAX

    present = [r for r in free if r not in MISSING_ROWS]
    past_due = place({str(v): n - left(3, str(v)) for v, n in PAST_DUE.items()}, present)
    past_due.update({r: "" for r in MISSING_ROWS if r in free})

    above_one = DEBT_RATIO_ABOVE_ONE - sum(float(c[4]) > 1 for c in pinned.values())
    whole = len(DEBT_RATIO_WHOLE)
    kinds = place(
        {
            "zero": DEBT_RATIO_ZEROS,
            "whole": whole,
            "above": above_one - whole,
            "below": len(free) - DEBT_RATIO_ZEROS - above_one,
        },
        free,
    )
    wholes = iter(DEBT_RATIO_WHOLE)
    debt = {}
    for r in free:
        kind = kinds[r]
        if kind == "zero":
            debt[r] = 0.0
        elif kind == "whole":
            debt[r] = next(wholes)
        elif kind == "above":
            debt[r] = nine_decimals(rng, 1.0001, 6.0)
        else:
            debt[r] = nine_decimals(rng, 0.0005, 0.9999)

    rows = dict(pinned)
    for r in free:
        rows[r] = [dlq[r], repr(utilization[r]), str(ages[r]), past_due[r], repr(debt[r])]
    return rows


def render(rows: dict[int, list[str]]) -> str:
    lines = [HEADER] + [",".join([str(r), *rows[r]]) for r in range(1, N_ROWS + 1)]
    return "\n" + "\n".join(lines) + "\n\n"


def check(text: str) -> None:
    import numpy as np
    import pandas as pd

    def fail(why: str) -> None:
        sys.exit(f"generated data: {why}")

    if not (text.startswith("\n" + HEADER + "\n") and text.endswith("\n\n")) or text.endswith(
        "\n\n\n"
    ):
        fail("text must be a line feed, the header, the rows and two line feeds")
    lines = text.split("\n")[2:-2]
    if len(lines) != N_ROWS or any(line.count(",") != 5 for line in lines):
        fail("every data line must have exactly 6 fields")
    if re.search(r'[ "\t]', text):
        fail("no blanks or quotes are allowed")
    for row, line in PINNED.items():
        if lines[row - 1] != line:
            fail(f"row {row} is {lines[row - 1]!r}, not {line!r}")
    for line in lines:
        _, dlq, util, age, due, debt = line.split(",")
        for field in (util, debt):
            if field != repr(float(field)):
                fail(f"{field!r} in {line!r} is not a float repr")
    if [line for line in lines if "e" in line] != [PINNED[50]]:
        fail("only row 50 may use exponent form")

    df = pd.read_csv(io.StringIO(text), index_col=0)
    dtypes = ["int64", "float64", "int64", "float64", "float64"]
    if list(df.columns) != COLUMNS or [str(t) for t in df.dtypes] != dtypes:
        fail(f"columns/dtypes are {list(df.columns)} / {list(df.dtypes)}")
    if df.index.name is not None or df.index.tolist() != list(range(1, N_ROWS + 1)):
        fail("the index must be unnamed and run from 1 to 100")
    if str(df.index.dtype) != "int64":
        fail("the index must be int64")
    na = df.isna().sum()
    if na.drop(COLUMNS[3]).any() or df.index[df[COLUMNS[3]].isna()].tolist() != MISSING_ROWS:
        fail("missing values must be exactly the past-due ones in the listed rows")

    dlq, util, age, due, debt = (df[c] for c in COLUMNS)
    # The bound is the text as written; pandas' default float parser does not round-trip
    # every repr, so the frame may hold a neighbouring float.
    top = repr(UTILIZATION_MAX)
    counts = {
        "SeriousDlqin2yrs": dlq.value_counts().to_dict() == {0: N_ROWS - DLQ_ONES, 1: DLQ_ONES},
        "utilization zeros": (util == 0).sum() == UTILIZATION_ZEROS,
        "utilization bounds": util.min() == 0 and lines[util.idxmax() - 1].split(",")[2] == top,
        "utilization max once": (util == util.max()).sum() == 1,
        "age bounds": age.min() == AGE_MIN and age.max() == AGE_MAX,
        "past due": due.value_counts().to_dict() == {float(k): n for k, n in PAST_DUE.items()},
        "debt zeros": (debt == 0).sum() == DEBT_RATIO_ZEROS,
        "debt in [0, 1]": debt.between(0, 1).sum() == N_ROWS - DEBT_RATIO_ABOVE_ONE,
        "debt above 1": (debt > 1).sum() == DEBT_RATIO_ABOVE_ONE,
        "debt max": debt.max() == DEBT_RATIO_MAX and debt.idxmax() == 91,
        "debt 10.0": (debt == 10.0).sum() == 1,
        "no 1.0": not (debt == 1.0).any() and not (util == 1.0).any(),
        "finite": np.isfinite(df.drop(columns=COLUMNS[3]).to_numpy()).all(),
    }
    if bad := [name for name, ok in counts.items() if not ok]:
        fail(f"failed checks: {bad}")


def main() -> None:
    text = render(draw())
    check(text)
    source = TARGET.read_text(encoding="utf-8")
    opening, closing = 'R"csv(', ')csv"'
    start = source.index(opening) + len(opening)
    end = source.index(closing, start)
    if ")csv" in text:
        sys.exit("the data would close the raw string literal")
    TARGET.write_text(source[:start] + text + source[end:], encoding="utf-8", newline="\n")
    print(f"wrote {N_ROWS} rows into {TARGET.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
