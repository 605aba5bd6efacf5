import hashlib
import hmac
import re

import numpy as np
import pandas as pd
import pytest

from quillane.privacy.masking import (
    DateShiftMask,
    FormatPreservingMask,
    HashingMask,
    IdentityMask,
    MaskingFactory,
    NanMask,
    RedactionMask,
    RoundingMask,
    TimeExtractionMask,
    TypoMask,
)
from quillane.transformer import DataFrameTransformer

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")

PATTERN = r"[A-Z]{3}\d{2}"


@pytest.fixture
def frame():
    return pd.DataFrame({
        "id": ["a1", "b2", "c3", "a1"],
        "when": ["2020-01-03", "2020-02-10", None, "2021-07-01"],
        "code": ["x", "y", "z", "x"],
        "income": [10.0, 20.0, 30.0, 40.0],
        "born": ["1990-04-09", "1985-12-01", "2001-01-31", "1990-04-09"],
        "note": ["abcd", "efgh", "ijkl", "mnop"],
        "email": ["jo@x.org", "al@y.org", "bo@z.org", "jo@x.org"],
        "words": ["some text here"] * 4,
        "keep": [1, 2, 3, 4],
    })


CONFIG = {
    "typo": [{"name": "words", "typo_rate": 0.5, "seed": 1}],
    "hashing": [{"name": "id", "seed": "key"}],
    "dovashe": [{"name": "when", "upper_bound": 2, "lower_bound": 2}],
    "morvaline": [{"name": "code", "pattern": PATTERN, "seed": 3}],
    "rounding": [{"name": "income", "bins": [0.0, 25.0, 50.0]}],
    "yoskabel": [{"name": "born"}],
    "redaction": [{"name": "note"}],
    "redaction_email": [{"name": "email", "pattern": r"(\w+)[\w.]*@([\w.]+)", "repl": r"***@\2"}],
    "nan": [{"name": "keep"}],
}


def test_every_technique_masks_its_column_in_frame_order(frame):
    transformer = MaskingFactory().create_masks(frame, CONFIG)
    assert isinstance(transformer, DataFrameTransformer) and transformer.name == "df"
    assert transformer.meta.name == "masked_columns_meta"
    assert transformer.meta.columns.tolist() == frame.columns.tolist()
    assert [type(m) for m in transformer.transformers] == [
        HashingMask, DateShiftMask, FormatPreservingMask, RoundingMask, TimeExtractionMask,
        RedactionMask, RedactionMask, TypoMask, NanMask,
    ]
    out = transformer.fit(frame).transform(frame)
    assert out is not frame and frame["note"].tolist() == ["abcd", "efgh", "ijkl", "mnop"]
    assert out["id"].tolist() == [
        hmac.new(b"key", v.encode(), hashlib.sha256).hexdigest() for v in frame["id"]
    ]
    shift = (out["when"] - pd.to_datetime(frame["when"])).dt.days
    assert shift.dropna().between(-2, 2).all() and out["when"].isna().tolist()[2]
    assert all(re.fullmatch(PATTERN, v) for v in out["code"]) and out["code"][0] == out["code"][3]
    assert out["income"].tolist() == ["(-0.001, 25.0]"] * 2 + ["(25.0, 50.0]"] * 2
    assert out["born"].tolist() == [1990, 1985, 2001, 1990]
    assert out["note"].tolist() == ["***d", "***h", "***l", "***p"]
    assert out["email"].tolist() == ["***@x.org", "***@y.org", "***@z.org", "***@x.org"]
    assert (out["words"] != frame["words"]).sum() == 2
    assert out["keep"].tolist() == [""] * 4

    hashing, shift_mask, fpe = transformer.transformers[:3]
    back = frame[["id", "code"]].copy()
    hashing.transform(back)
    fpe.transform(back)
    hashing.inverse_transform(back)
    fpe.inverse_transform(back)
    pd.testing.assert_frame_equal(back, frame[["id", "code"]])


KEYS = {
    HashingMask: "hashing", DateShiftMask: "dovashe", FormatPreservingMask: "morvaline",
    RoundingMask: "rounding", TimeExtractionMask: "yoskabel", RedactionMask: "redaction",
    TypoMask: "typo", NanMask: "nan",
}


def test_dictionary_forms_are_column_dictionaries(frame):
    masks = MaskingFactory.create_masks(frame, CONFIG).fit(frame).transformers
    again = {}
    for mask in masks:
        again.setdefault(KEYS[type(mask)], []).append(mask.to_dict())
    rebuilt = MaskingFactory.create_masks(frame, again).transformers
    assert [m.to_dict() for m in rebuilt] == [m.to_dict() for m in masks]


def test_stored_transformer_loads_back(frame):
    transformer = MaskingFactory.create_masks(frame, CONFIG).fit(frame)
    loaded = DataFrameTransformer.from_dict(transformer.to_dict())
    assert [m.to_dict() for m in loaded.transformers] == [
        m.to_dict() for m in transformer.transformers
    ]


@pytest.mark.parametrize(
    ("config", "expected"),
    [
        ({}, [("IdentityMask", "b"), ("IdentityMask", "a"), ("IdentityMask", "c")]),
        ({"unknown": []}, [("IdentityMask", "b"), ("IdentityMask", "a"), ("IdentityMask", "c")]),
        (
            {"nan": [{"name": "c"}, {"name": "gone"}], "hashing_x": [{"name": "b"}],
             "hashing": [{"name": "c"}]},
            [("HashingMask", "b"), ("IdentityMask", "a"), ("NanMask", "c"), ("HashingMask", "c")],
        ),
    ],
    ids=["empty", "empty-unknown-key", "order-and-absent-columns"],
)
def test_masks_follow_the_frame(config, expected):
    df = pd.DataFrame({"b": ["x"], "a": ["y"], "c": ["z"]})
    masks = MaskingFactory.create_masks(df, config).transformers
    assert [(type(m).__name__, m.name) for m in masks] == expected


def test_an_adopted_record_fills_the_configuration():
    df = pd.DataFrame({"a": ["x", "y"]})
    record = {}
    transformer = MaskingFactory.create_masks(df, {"hashing": [{"name": "a", "mapping": record}]})
    transformer.fit(df)
    transformer.transform(pd.DataFrame({"a": ["z"]}))
    assert list(record) == ["x", "y", "z"]


@pytest.mark.parametrize(
    ("df", "config", "error", "message"),
    [
        (pd.DataFrame({"a": [1]}), {"masking": [{"name": "a"}]}, ValueError,
         "Given masking technique 'masking' for column 'a' not supported."),
        (pd.DataFrame({"a": [1]}), {7: [{"name": "a"}]}, ValueError,
         "Given masking technique '7' for column 'a' not supported."),
        (pd.DataFrame({"a": [1]}), {"hashing": [{"seed": "k"}]}, KeyError, "name"),
        (pd.DataFrame({"a": [1]}), {"morvaline": [{"name": "a"}]}, ValueError,
         "Config for FormatPreservingMask doesn't have the property `pattern`."),
        (pd.DataFrame({0: [1]}), {}, TypeError,
         "Argument 'name' has incorrect type (expected str, got int)"),
        (pd.DataFrame({"a": [1]}), None, AttributeError, "items"),
        (pd.DataFrame([[1, 2]], columns=["a", "a"]), {}, ValueError,
         "Column 'a' appears more than once in the frame"),
    ],
    ids=["unknown", "number-key", "no-name", "mask-error", "int-label", "none", "repeated"],
)
def test_failures(df, config, error, message):
    with pytest.raises(error, match=re.escape(message)):
        MaskingFactory.create_masks(df, config)


def test_identity_mask_passes_the_frame_through():
    df = pd.DataFrame({"a": [1, np.nan]})
    mask = IdentityMask("a")
    assert mask.fit(df) is mask
    assert mask.transform(df, inplace=True) is df and mask.inverse_transform(df) is df
    assert df["a"].tolist()[0] == 1
    assert repr(IdentityMask("x y")) == 'IdentityMask(name="x y")'
