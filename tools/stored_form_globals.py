"""List the globals and opcodes that the kit's stored forms hold, for the restricted loader.

Run by hand from the repository root, with the kit installed:

    python3 tools/stored_form_globals.py [PICKLE_FILE ...]

It writes the stored forms of a frame with a column of every kind (the data-frame transformer
with each scaler, the kernels of a data-frame model, the masks of a masking transformer, and an
export file) and reads the given pickle files, then
prints every global with the forms that name it, and the opcodes they use. The pickles are only
scanned, never loaded. Whatever a new stored form names beyond the allow-list of
src/quillane/util/unpickling.cpp is what that list has to admit, with the least use it needs.
"""

from __future__ import annotations

import base64
import collections
import pickletools
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

STRING_OPS = {"SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "UNICODE"}
MEMO_GETS = {"BINGET", "LONG_BINGET", "GET"}
MEMO_PUTS = {"BINPUT", "LONG_BINPUT", "PUT"}


def scan(data):
    """The (module, name) globals and the opcode names of a pickle, without loading it.

    The pickler writes the two names of a STACK_GLOBAL just before it, as strings or memo
    references to strings, so following the strings through the memo is enough.
    """
    globals_, ops = set(), set()
    memo, recent, last = {}, [], None
    for op, arg, _ in pickletools.genops(data):
        ops.add(op.name)
        if op.name == "MEMOIZE":
            memo[len(memo)] = last
            continue
        if op.name in MEMO_PUTS:
            memo[arg] = last
            continue
        if op.name == "GLOBAL":
            globals_.add(tuple(arg.split(" ", 1)))
        elif op.name == "STACK_GLOBAL":
            globals_.add((recent[-2], recent[-1]))
        last = arg if op.name in STRING_OPS else memo.get(arg) if op.name in MEMO_GETS else None
        recent = (recent + [last])[-2:]
    return globals_, ops


def frame_of_every_kind(n=60):
    rng = np.random.default_rng(3)
    start = pd.Timestamp("2020-01-01")
    when = pd.Series(start + pd.to_timedelta(rng.integers(0, 400 * 86400, n), unit="s"))
    when.iloc[::7] = pd.NaT
    return pd.DataFrame({
        "int": rng.integers(-5, 10_000, n),
        "float": rng.normal(50.0, 10.0, n),
        "float32": rng.normal(5.0, 1.0, n).astype("float32"),
        "bool": rng.integers(0, 2, n).astype(bool),
        "flag": rng.integers(0, 2, n),
        "nullable": pd.array(rng.integers(0, 5, n), dtype="Int64"),
        "string": pd.array(rng.choice(["a", "b"], n), dtype="string"),
        "text": pd.Series(rng.choice(["red", "green", None], n), dtype=object),
        "category": pd.Categorical(rng.choice(["x", "y"], n)),
        "size": pd.Categorical(rng.choice(["S", "M", "L"], n), ["S", "M", "L"], ordered=True),
        "wait": pd.to_timedelta(rng.integers(0, 10**6, n), unit="s"),
        "when": when,
        "zoned": (start + pd.to_timedelta(rng.integers(0, 400, n), unit="D")).tz_localize("UTC"),
        "bus": pd.bdate_range("2021-01-01", periods=n),
        "day": pd.Series((start + pd.to_timedelta(rng.integers(0, 300, n), unit="D"))
                         .strftime("%Y-%m-%d"), dtype=object),
        "code": [f"AB-{i:03d}" for i in range(n)],
        "constant": 1,
        "never": pd.Series([pd.NaT] * n, dtype="M8[ns]"),
    })


def kit_forms():
    import io

    from quillane.common.gostrand import ModelBinary
    from quillane.config import MetaTransformerConfig
    from quillane.metadata import BusDateTime, FormattedString, MetaExtractor
    from quillane.model import DataFrameModel
    from quillane.privacy.masking import MaskingFactory
    from quillane.transformer.trivanel import DataFrameTransformer

    frame = frame_of_every_kind()

    def extract(df):
        overrides = [FormattedString("code"), BusDateTime("bus")]
        return MetaExtractor.extract(df, type_overrides=overrides)

    forms = {}
    configs = {"scalers": None, "quantiles": MetaTransformerConfig(quantile=True),
               "numeric dates": MetaTransformerConfig(continuous_only_dates=True)}
    for label, config in configs.items():
        t = DataFrameTransformer.from_meta(DataFrameModel(extract(frame)), config=config)
        t.fit(frame.copy())
        forms[f"transformer ({label})"] = base64.b64decode(t.to_dict()["pickle"])
    for column in frame.columns:
        sub = frame[[column]]
        try:
            children = DataFrameModel(extract(sub)).fit(sub).to_dict()["children"]
        except Exception as e:  # a column the models do not take yet
            print(f"# no model for {column!r}: {e}", file=sys.stderr)
            continue
        for name, child in children.items():
            if child.get("kernel") is not None:
                forms[f"kernel ({name})"] = child["kernel"]
    masks = {
        "typo": [{"name": "text", "typo_rate": 0.5, "seed": 1}],
        "hashing": [{"name": "code", "seed": "key"}],
        "dovashe": [{"name": "when", "upper_bound": 2, "lower_bound": 2}],
        "morvaline": [{"name": "day", "pattern": r"[A-Z]{3}\d{2}", "seed": 3}],
        "rounding": [{"name": "float", "bins": [-100.0, 50.0, 100.0]}],
        "nan": [{"name": "int"}],
    }
    masked = frame[["text", "code", "when", "day", "float", "int"]].fillna({"text": "x"})
    masking = MaskingFactory.create_masks(masked, masks).fit(masked)
    forms["transformer (masks)"] = base64.b64decode(masking.to_dict()["pickle"])
    export = ModelBinary.from_model_dict({"name": "s", "global_step": np.int64(3),
                                          "weights": [np.zeros((2, 3), "float32")]})
    stream = io.BytesIO()
    export.serialize(stream)
    forms["export file"] = stream.getvalue()
    forms["export body"] = export.get_body()
    return forms


def main(paths):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        forms = kit_forms()
    forms.update({path: Path(path).read_bytes() for path in paths})
    holders, ops = collections.defaultdict(set), set()
    for label, data in forms.items():
        found, used = scan(data)
        ops |= used
        for g in found:
            holders[g].add(label.split(" (")[0])
    for module, name in sorted(holders):
        print(f"{module}.{name}: {', '.join(sorted(holders[module, name]))}")
    print("opcodes:", " ".join(sorted(ops)))


if __name__ == "__main__":
    main(sys.argv[1:])
