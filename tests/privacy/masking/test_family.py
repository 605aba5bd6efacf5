import pickle
import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import DateTime, FormattedString, String
from quillane.privacy.masking import (
    AcronymMask,
    DateShiftMask,
    FormatPreservingMask,
    HashingMask,
    IdentityMask,
    NanMask,
    RedactionMask,
    RoundingMask,
    TimeExtractionMask,
    TypoMask,
    WhitespaceMask,
)
from quillane.transformer import NonInvertibleTransformError, Transformer
from quillane.util.unpickling import restricted_loads

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")


@pytest.fixture
def frame():
    return pd.DataFrame({
        "date": ["2020-01-03", "2020-02-10", None, "2021-07-01"],
        "text": ["ab cd", "ef", None, "ab cd"],
        "code": ["AB-12", "CD-34", "EF-56", "AB-12"],
        "num": [1.5, 2.0, np.nan, 7.25],
        "word": ["hello world", "good bye", "x", "a b c"],
    })


MASKS = [
    lambda: DateShiftMask("date", upper_bound=3, lower_bound=2, entity_col="text"),
    lambda: FormatPreservingMask("code", pattern=r"[A-Z]{2}-\d{2}", seed=11),
    lambda: HashingMask("text", seed="key"),
    lambda: RoundingMask("num", bins=3),
    lambda: TypoMask("word", typo_rate=0.5, seed=3),
    lambda: RedactionMask("word", portion=0.5, mask_start=False),
    lambda: NanMask("text"),
    lambda: IdentityMask("num"),
    lambda: TimeExtractionMask("date", portion="month"),
    lambda: WhitespaceMask("word", whitespace_rate=0.5, seed=2),
    lambda: AcronymMask("word", delimeters=["-", "."]),
]
IDS = [
    "date-shift", "format-preserving", "hashing", "rounding", "typo", "redaction", "nan",
    "identity", "time-extraction", "whitespace", "acronym",
]


@pytest.mark.parametrize("make", MASKS, ids=IDS)
def test_protocol(make, frame):
    mask = make()
    assert isinstance(mask, Transformer)
    assert repr(mask) == f'{type(mask).__name__}(name="{mask.name}")'
    assert mask.fit(frame) is mask and mask.is_fitted()
    stored = mask.to_dict()
    rebuilt = type(mask).from_dict(stored)
    assert type(rebuilt) is type(mask) and not rebuilt.is_fitted()
    assert rebuilt.to_dict() == stored
    restored = restricted_loads(pickle.dumps(mask))
    assert restored.to_dict() == stored
    df = frame.copy()
    assert mask.transform(df, inplace=False, produce_nans=True, max_workers=1) is df
    assert df.columns.tolist() == frame.columns.tolist()


@pytest.mark.parametrize(
    "make",
    [
        lambda: RoundingMask("num"),
        lambda: RedactionMask("word"),
        lambda: NanMask("text"),
        lambda: TimeExtractionMask("date"),
    ],
    ids=["rounding", "redaction", "nan", "time-extraction"],
)
def test_no_way_back_is_a_bare_error(make, frame):
    with pytest.raises(NonInvertibleTransformError) as info:
        make().inverse_transform(frame.iloc[:0], produce_nans=True)
    assert info.value.args == ()


@pytest.mark.parametrize(
    ("cls", "extra"),
    [
        (DateShiftMask, {}),
        (FormatPreservingMask, {"pattern": "[a-z]"}),
        (HashingMask, {}),
        (RoundingMask, {}),
        (RedactionMask, {}),
        (NanMask, {}),
        (IdentityMask, {}),
        (TimeExtractionMask, {}),
    ],
)
def test_from_dict_builds_its_own_class_and_from_meta_the_caller(cls, extra):
    sub = type("Sub", (cls,), {})
    built = sub.from_dict({"__class__": "Other", "name": "c", **extra})
    assert type(built) is cls and built.name == "c"
    meta = FormattedString("c", pattern="[a-z]") if extra else String("c")
    assert type(sub.from_meta(meta)) is sub


@pytest.mark.parametrize("cls", [TypoMask, AcronymMask, WhitespaceMask])
def test_dictionary_forms_without_stored_class_rebuild_the_caller(cls):
    sub = type("Sub", (cls,), {})
    assert type(sub.from_dict(cls("c").to_dict() | {"name": "c"})) is sub


@pytest.mark.parametrize(
    ("build", "arg", "expected", "got"),
    [
        (lambda: DateShiftMask("d", upper_bound=True), "upper_bound", "int", "bool"),
        (lambda: DateShiftMask("d", lower_bound=1.0), "lower_bound", "int", "float"),
        (lambda: DateShiftMask("d", entity_col=1), "entity_col", "str", "int"),
        (lambda: FormatPreservingMask("c", "x", seed=np.int64(1)), "seed", "int", "numpy.int64"),
        (lambda: FormatPreservingMask("c", 1), "pattern", "str", "int"),
        (lambda: HashingMask("c", seed=5), "seed", "str", "int"),
        (lambda: HashingMask("c", mapping=[]), "mapping", "dict", "list"),
        (lambda: RedactionMask("c", portion=1), "portion", "float", "int"),
        (lambda: TypoMask("c", seed=True), "seed", "int", "bool"),
        (lambda: WhitespaceMask("c", seed=np.int64(3)), "seed", "int", "numpy.int64"),
        (lambda: TimeExtractionMask("c", portion=1), "portion", "str", "int"),
        (lambda: AcronymMask(None), "name", "str", "NoneType"),
        (lambda: NanMask(3), "name", "str", "int"),
        (lambda: IdentityMask(type("Text", (str,), {})("c")), "name", "str", "Text"),
        (lambda: RoundingMask(("c",)), "name", "str", "tuple"),
    ],
)
def test_arguments_of_the_wrong_type(build, arg, expected, got, incorrect_type):
    with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
        build()


def test_non_invertible_error_is_the_exceptions_modules_own():
    from quillane.transformer import base, exceptions

    assert base.NonInvertibleTransformError is exceptions.NonInvertibleTransformError


def test_from_dict_without_name():
    for cls in (DateShiftMask, HashingMask, RoundingMask, RedactionMask, NanMask, IdentityMask):
        with pytest.raises(KeyError, match="name"):
            cls.from_dict({"__class__": cls.__name__})
    with pytest.raises(KeyError, match="name"):
        FormatPreservingMask.from_dict({"pattern": "x"})


def test_from_meta_of_a_date_column():
    mask = DateShiftMask.from_meta(DateTime("d"))
    assert (mask.upper_bound, mask.lower_bound, mask.maintain_order) == (5, 0, True)
    assert TimeExtractionMask.from_meta(DateTime("d")).to_dict()["portion"] == "year"
    message = "Meta doesn't have the property `pattern` defined."
    with pytest.raises(ValueError, match=re.escape(message)):
        FormatPreservingMask.from_meta(FormattedString("c"))
