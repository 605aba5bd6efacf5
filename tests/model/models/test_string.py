import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import FormattedString, MetaNotExtractedError, String
from quillane.model.exceptions import ModelNotFittedError
from quillane.model.models.string import FormattedStringModel, SequentialFormattedString

PATTERN = r"[A-Z]{2}-\d{3}"


def formatted(pattern=PATTERN, nan_freq=0.0, name="code"):
    return FormattedString(name, pattern=pattern, nan_freq=nan_freq)


def sequential(nan_freq=0.0, **kwargs):
    return SequentialFormattedString(String("id", nan_freq=nan_freq), **kwargs)


def rng_untouched(call):
    np.random.seed(9)
    call()
    after = np.random.random()
    np.random.seed(9)
    return after == np.random.random()


class TestFormattedStringModel:
    def test_sample_matches_the_pattern(self):
        out = FormattedStringModel(formatted()).sample(50, conditions=pd.DataFrame({"y": range(3)}))
        assert list(out.columns) == ["code"] and out.index.tolist() == list(range(50))
        assert all(isinstance(v, str) and re.fullmatch(PATTERN, v) for v in out["code"])

    def test_sample_of_nothing_reads_no_pattern(self):
        out = FormattedStringModel(formatted(pattern=None)).sample(0)
        assert list(out.columns) == ["code"] and len(out) == 0

    def test_pattern_errors(self):
        model = FormattedStringModel(formatted(pattern=None))
        msg = "FormattedStringModel doesn't have a pattern specified."
        with pytest.raises(ModelNotFittedError, match=re.escape(msg)):
            model.sample(1)
        model.meta.pattern = 7
        with pytest.raises(TypeError, match=re.escape("Expected str, got int")):
            model.pattern

    @pytest.mark.parametrize(
        ("nan_freq", "produce_nans", "missing"),
        [(1.0, True, 20), (1.0, False, 0), (0.0, True, 0)],
    )
    def test_missing_values(self, nan_freq, produce_nans, missing):
        model = FormattedStringModel(formatted(nan_freq=nan_freq))
        out = model.sample(20, produce_nans=produce_nans)
        assert len(out) == 20 and out["code"].isna().sum() == missing

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"n": 5.0}, "n", "int", "float"),
            ({"n": 2, "associations": ()}, "associations", "list", "tuple"),
        ],
    )
    def test_sample_argument_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            FormattedStringModel(formatted()).sample(**kwargs)

    def test_from_dict(self, incorrect_type):
        class Mine(FormattedStringModel):
            pass

        back = Mine.from_dict({"meta": formatted().to_dict(), "length": 3})
        assert type(back) is Mine and type(back.meta) is FormattedString
        assert back.pattern == PATTERN
        plain = FormattedStringModel.from_dict(
            {"meta": {**String("code").to_dict(), "pattern": "a"}}
        )
        assert type(plain.meta) is FormattedString
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "tuple")):
            FormattedStringModel.from_dict(())
        with pytest.raises(KeyError, match="meta"):
            FormattedStringModel.from_dict({})


class TestSequentialFormattedString:
    @pytest.mark.parametrize(
        ("kwargs", "n", "expected"),
        [
            ({"length": 3, "prefix": "ID-"}, 3, ["ID-000", "ID-001", "ID-002"]),
            ({"length": 1, "suffix": "_x"}, 2, ["0_x", "1_x"]),
            ({}, 3, ["0", "1", "2"]),
            ({"length": 4, "prefix": "é", "suffix": "\udc80"}, 1, ["é0000\udc80"]),
            ({"length": 3}, 0, []),
        ],
        ids=["prefix", "suffix", "no-padding", "non-ascii", "empty"],
    )
    def test_sample(self, kwargs, n, expected):
        out = sequential(**kwargs).sample(n, produce_nans=False)
        assert list(out.columns) == ["id"]
        assert out["id"].tolist() == expected
        assert out["id"].dtype == object

    @pytest.mark.parametrize("length", [2**40, 2**62, 2**63 - 1])
    def test_padding_past_the_memory_there_is_is_a_memory_error(self, length):
        msg = (f"SequentialFormattedString of column 'id' cannot make 2 identifiers of at least "
               f"{length} digits")
        with pytest.raises(MemoryError, match=re.escape(msg)):
            sequential(length=length).sample(2)

    def test_long_numbers_stay_whole(self):
        values = sequential(length=2).sample(150)["id"].tolist()
        assert values[:100] == [f"{i:02d}" for i in range(100)]
        assert values[100:] == [str(i) for i in range(100, 150)]

    def test_every_call_starts_again(self):
        model = sequential(length=2, prefix="A")
        pd.testing.assert_frame_equal(model.sample(5), model.sample(5))

    @pytest.mark.parametrize(("nan_freq", "produce_nans"), [(0.0, True), (0.5, False)])
    def test_no_missing_values_leaves_the_generator_alone(self, nan_freq, produce_nans):
        model = sequential()
        model.meta.nan_freq = nan_freq
        out = []
        assert rng_untouched(lambda: out.append(model.sample(30, produce_nans=produce_nans)))
        assert out[0]["id"].notna().all()

    def test_missing_values_follow_the_rate(self):
        out = sequential(nan_freq=1.0, length=2).sample(10)
        assert len(out) == 10 and out["id"].isna().all()
        np.random.seed(0)
        half = sequential(nan_freq=0.5).sample(1000)["id"]
        assert 400 < half.isna().sum() < 600
        assert half.dropna().tolist() == [str(i) for i in half.dropna().index]

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"length": 2.0}, "length", "int", "float"),
            ({"length": True}, "length", "int", "bool"),
            ({"prefix": 1}, "prefix", "str", "int"),
            ({"suffix": b"x"}, "suffix", "str", "bytes"),
        ],
    )
    def test_constructor_argument_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            sequential(**kwargs)

    def test_meta_without_missing_fraction_cannot_be_modelled(self):
        with pytest.raises(MetaNotExtractedError):
            SequentialFormattedString(String("id"))

    def test_model_is_fitted_from_the_start(self):
        model = sequential(length=2)
        assert model._fitted is True
        with pytest.raises(MetaNotExtractedError):
            model.categories

    def test_dictionary_round_trip(self):
        model = sequential(length=3, prefix="P", suffix="S")
        back = SequentialFormattedString.from_dict(model.to_dict())
        assert (back.length, back.prefix, back.suffix) == (3, "P", "S")
        pd.testing.assert_frame_equal(back.sample(4), model.sample(4))
        bare = SequentialFormattedString.from_dict({"meta": String("id", nan_freq=0.0).to_dict()})
        assert (bare.length, bare.prefix, bare.suffix) == (None, None, None)
        assert bare.sample(2)["id"].tolist() == ["0", "1"]
        other = SequentialFormattedString.from_dict({"meta": formatted(name="id").to_dict()})
        assert type(other.meta) is String
