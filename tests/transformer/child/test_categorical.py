import re

import numpy as np
import pandas as pd
import pytest

from quillane.transformer import Transformer, TransformerNotFitError
from quillane.transformer.child.categorical import CategoricalTransformer


def frame(values, dtype=None):
    return pd.DataFrame({"c": pd.Series(values, dtype=dtype), "other": range(len(values))})


class TestCategoricalTransformer:
    @pytest.mark.parametrize(
        ("values", "dtype", "codes"),
        [
            (["b", "a", np.nan, "b"], None, [2, 1, 0, 2]),
            ([2.5, np.nan, 0.5, 2.5], "float64", [2, 0, 1, 2]),
            ([3.0, 1.0], "float32", [2, 1]),
            ([30, 10, 20], "int64", [3, 1, 2]),
            ([2, None, 1], "Int64", [2, 0, 1]),
            ([True, False, True], "bool", [2, 1, 2]),
            (["2021-01-02", None, "2021-01-01"], "datetime64[ns]", [2, 0, 1]),
            (["b", None, "a"], "string", [2, 0, 1]),
            (["x", 1, np.nan, "x"], "object", [2, 1, 0, 2]),
            ([], "float64", []),
        ],
        ids=[
            "object", "float-nan", "float32", "int", "nullable-int", "bool", "datetime",
            "string", "mixed-types", "empty",
        ],
    )
    def test_codes_one_to_n_and_back(self, values, dtype, codes):
        df = frame(values, dtype)
        original = df.copy()
        t = CategoricalTransformer("c")
        assert t.fit(df) is t and t.is_fitted()
        pd.testing.assert_frame_equal(df, original)  # fit reads only
        out = t.transform(df, produce_nans=True)
        assert out is df and out["c"].dtype == "int64" and out["c"].tolist() == codes
        assert out["other"].tolist() == original["other"].tolist()
        back = t.inverse_transform(out, produce_nans=False)
        assert back is out
        expected = original["c"]
        if expected.dtype == "bool" or expected.dtype == "float32":
            expected = expected.astype(back["c"].dtype)
        pd.testing.assert_series_equal(back["c"], expected, check_dtype=len(values) > 0)

    def test_unseen_values_encode_as_missing(self):
        t = CategoricalTransformer("c").fit(frame(["a", "b"]))
        assert t.transform(frame(["b", "z", None]))["c"].tolist() == [2, 0, 0]

    def test_values_that_cannot_be_sorted_keep_their_first_order(self):
        t = CategoricalTransformer("c").fit(frame([(1, 2), "a", (1, 2)], "object"))
        assert t.transform(frame(["a", (1, 2)], "object"))["c"].tolist() == [2, 1]

    @pytest.mark.parametrize(
        ("codes", "dtype"),
        [
            ([1.2, 2.6, 0.0, 3.0, -1.0, np.nan], "float64"),
            ([1, 3, 0, 2, -2, 0], "int64"),
            ([1.0, 2.6, 0.4, 3.0, -1.0, np.nan], "float32"),
        ],
        ids=["float", "int", "float32"],
    )
    def test_inverse_rounds_codes_and_blanks_the_rest(self, codes, dtype):
        t = CategoricalTransformer("c").fit(frame(["a", "b", "c"]))
        back = t.inverse_transform(pd.DataFrame({"c": pd.Series(codes, dtype=dtype)}))
        decoded = [None if pd.isna(v) else v for v in back["c"]]
        assert decoded == ["a", "c", None, {"int64": "b"}.get(dtype, "c"), None, None]

    def test_inverse_keeps_the_frame_index(self):
        t = CategoricalTransformer("c").fit(frame(["a", "b"]))
        df = pd.DataFrame({"c": [2, 1]}, index=[7, 3])
        assert t.inverse_transform(df)["c"].to_dict() == {7: "b", 3: "a"}

    @pytest.mark.parametrize("method", ["transform", "inverse_transform"])
    def test_needs_a_fit(self, method):
        t = CategoricalTransformer("c")
        msg = "CategoricalTransformer(name=c) has not been fit."
        with pytest.raises(TransformerNotFitError, match=re.escape(msg)):
            getattr(t, method)(frame(["a"]))

    def test_missing_column_raises_the_frames_key_error(self):
        with pytest.raises(KeyError):
            CategoricalTransformer("zz").fit(frame(["a"]))

    @pytest.mark.parametrize("bad", [None, 1])
    def test_name_must_be_str(self, bad, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("name", "str", type(bad).__name__)):
            CategoricalTransformer(bad)

    def test_is_a_transformer_with_the_base_protocol(self):
        t = CategoricalTransformer(name="c")
        assert isinstance(t, Transformer) and not t.is_fitted()
        assert repr(t) == "CategoricalTransformer(name=c)"
        assert (t.in_columns, t.out_columns) == (["c"], ["c"])
        assert t.categories_ is None
