import re

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from scipy import stats  # noqa: E402

from quillane.metadata import (  # noqa: E402
    DateTime,
    Float,
    GroupedString,
    Integer,
    MetaExtractor,
    Nominal,
    String,
)
from quillane.metadata.exceptions import ExtractionError, MetaNotExtractedError  # noqa: E402
from quillane.metadata.rules import Association  # noqa: E402
from quillane.model.exceptions import ModelNotFittedError  # noqa: E402
from quillane.model.models.histogram import DeepCategorical, Histogram  # noqa: E402
from quillane.model.models.kde import KernelDensityEstimate  # noqa: E402
from quillane.model import DataFrameModel  # noqa: E402

MODELS = [Histogram, DeepCategorical]
LONG = "the customer asked for a refund after the second failed delivery"
MAILS = [f"user{i}@example.org" for i in range(30)]
NOTES = [f"Call {i}: the Harbour Trust clerk reported a delayed shipment to the depot"
         for i in range(25)]


def over(categories, name="s", **meta_attrs):
    """An unfitted histogram over a preset, already counted Nominal meta."""
    meta = Nominal(name, categories=list(categories), nan_freq=0.0, num_rows=0)
    for key, value in meta_attrs.items():
        setattr(meta, key, value)
    return Histogram(meta)


def with_table(table, name="s", cls=Histogram, nan_freq=0.0):
    model = cls(Nominal(name, categories=list(table), nan_freq=nan_freq, num_rows=10))
    model.probabilities = dict(table)
    return model


def extracted(meta, values):
    df = pd.DataFrame({meta.name: values})
    return meta.extract(df), df


def choice_reference(table, n):
    """What numpy's choice draws over the renormalised table."""
    keys = list(table)
    p = np.array(list(table.values()), dtype=float)
    return [keys[i] for i in np.random.choice(len(keys), size=n, p=p / p.sum())]


def associated_reference(model, rule, column, conditions):
    """Row by row, as the per-row draw of the model: the categories seen with the row's value,
    or the whole table for a missing or never seen value."""
    binding = rule.binding_dict[model.name][column]
    out = []
    for value in conditions[column]:
        table = model.probabilities
        if not pd.isna(value) and value in binding:
            table = {c: p for c, p in table.items() if c in binding[value]}
        table = Histogram.normalize_probabilities(table)
        out.append(list(table)[np.random.choice(len(table), p=list(table.values()))])
    return out


@pytest.fixture
def associated():
    """Column b tied to column a: x -> {p, q}, y -> {p, r}, z -> {r}."""
    df = pd.DataFrame({"a": ["x", "x", "y", "y", "z", "x"], "b": ["p", "q", "p", "r", "r", "p"]})
    rule = Association(associations=["a", "b"])
    df_meta = MetaExtractor.extract(df, associations=[rule])
    return Histogram(df_meta["b"]).fit(df), rule


class TestTable:
    def test_new_histogram_is_unfitted(self):
        model = Histogram(String("s"))
        assert model.get_weights() == {"probabilities": {}}
        assert model.probabilities == {}
        msg = "Model (s) not fitted: its probability table is empty; call fit first."
        with pytest.raises(ModelNotFittedError, match=re.escape(msg)):
            model.sample()

    def test_fit_counts_shares_of_present_values_in_category_order(self):
        model = over(["a", "b", "c"])
        assert model.fit(pd.DataFrame({"s": ["b", "a", "a", None]})) is model
        assert list(model.probabilities.items()) == [("a", 2 / 3), ("b", 1 / 3), ("c", 0.0)]

    def test_fit_extracts_the_meta(self):
        model = Histogram(String("s")).fit(pd.DataFrame({"s": ["q", "p", "q", "q"]}))
        assert model.probabilities == {"p": 0.25, "q": 0.75}
        assert model.categories == ["p", "q"]

    @pytest.mark.parametrize("cls", MODELS)
    @pytest.mark.parametrize(
        ("column", "holds", "categories"),
        [(MAILS[:28] + MAILS[:1] + [None], "28 distinct texts in 29 values", 28),
         # a marker in most rows, narratives in the others
         (["\\N"] * 60 + NOTES + NOTES[:3], "25 free texts (over 40 characters, with spaces, "
          "each in at most 2 rows) among its 26 distinct values", 26)],
        ids=["nearly-distinct", "free-texts"],
    )
    def test_texts_of_real_values_only_warn_once_at_fit(
        self, cls, column, holds, categories, recwarn
    ):
        model = cls(String("s")).fit(pd.DataFrame({"s": column}))
        msg = (f"Column 's' holds {holds} and is modelled as categories, so every synthetic "
               "value of it is a real one; to keep them private, mask the column (a HashingMask "
               "or a FormatPreservingMask, say) or give it another model with type_overrides.")
        warned = [w for w in recwarn if w.category is UserWarning]
        # shown at the caller's line, not inside the kit
        assert [(str(w.message), w.filename) for w in warned] == [(msg, __file__)]
        assert len(model.probabilities) == categories

    @pytest.mark.parametrize(
        "values",
        [[f"r{i % 20}" for i in range(40)], [f"r{i}" for i in range(19)], list(range(30)),
         # labels, long or with spaces, that repeat; long texts without spaces; too few texts
         [f"Category {i % 5} of the long product line of garden furniture" for i in range(60)],
         [f"New town {i}" for i in range(30)] + ["none"] * 30,
         [f"{i:064x}" for i in range(25)] + ["\\N"] * 35,
         [f"{LONG} {i}" for i in range(9)] * 2 + ["\\N"] * 40,
         [f"{LONG} {i}" for i in range(12)] * 3 + ["\\N"] * 40],
        ids=["repeated", "few-rows", "numbers", "long-labels", "short-texts-with-spaces",
             "digests", "nine-texts", "texts-in-three-rows"],
    )
    def test_other_columns_do_not_warn(self, values, recwarn):
        meta = String("s") if isinstance(values[0], str) else Integer("s")
        Histogram(meta).fit(pd.DataFrame({"s": values}))
        assert not [w for w in recwarn if w.category is UserWarning]

    def test_all_missing_column_gives_zero_table_that_counts_as_fitted(self):
        model = over(["a", "b"]).fit(pd.DataFrame({"s": [None, None]}))
        assert model.probabilities == {"a": 0.0, "b": 0.0}
        msg = "The probabilities of column 's' sum to 0, so no value can be drawn."
        with pytest.raises(ValueError, match=re.escape(msg)):
            model.sample(3)

    def test_values_outside_the_categories_are_ignored(self):
        model = over(["a", "b"]).fit(pd.DataFrame({"s": ["a", "b", "zz", "zz"]}))
        assert model.probabilities == {"a": 0.25, "b": 0.25}

    def test_meta_without_categories_stays_unfitted(self):
        model = over([]).fit(pd.DataFrame({"s": ["a"]}))
        assert model.probabilities == {}
        with pytest.raises(ModelNotFittedError):
            model.sample(1)

    @pytest.mark.parametrize(
        ("dtype", "categories", "values", "expected"),
        [
            ("int64", [1, 2], pd.Series(["1", "2", "x"], dtype=object), [0.0, 0.0]),
            ("i8", [1, 2], pd.Series(["1", "2", "x"], dtype=object), [0.5, 0.5]),
            (
                "m8[ns]",
                [1000, 2000],
                pd.Series([1000, 2000, -9223372036854775808], dtype=object),
                [0.5, 0.5],
            ),
            (
                "M8[ns]",
                [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02")],
                pd.Series(["2020-01-01", "nonsense", "2020-01-01"], dtype=object),
                [1.0, 0.0],
            ),
        ],
        ids=["long-name-not-converted", "short-code-converted", "sentinel-dropped", "dates-parsed"],
    )
    def test_column_coercion_follows_the_meta_dtype(self, dtype, categories, values, expected):
        model = over(categories, dtype=dtype).fit(pd.DataFrame({"s": values}))
        assert list(model.probabilities.values()) == expected

    def test_interval_categories_bin_the_values(self):
        bins = [pd.Interval(0, 5, closed="left"), pd.Interval(5, 10, closed="left")]
        model = over(bins).fit(pd.DataFrame({"s": [0, 5, 4.9, 10, 12, np.nan]}))
        assert model.probabilities == {bins[0]: 2 / 3, bins[1]: 1 / 3}

    def test_update_weighs_the_batch_by_its_rows(self):
        model = Histogram(String("s")).fit(pd.DataFrame({"s": ["a", "b"]}))
        assert model.update_model(pd.DataFrame({"s": ["a", "c"]})) is model
        assert list(model.probabilities.items()) == [("a", 0.5), ("b", 0.25), ("c", 0.25)]
        model.update_model(pd.DataFrame({"s": pd.Series([], dtype=object)}))
        assert list(model.probabilities.items()) == [("a", 0.5), ("b", 0.25), ("c", 0.25)]

    def test_update_counts_missing_rows_in_the_weights(self):
        model = Histogram(String("s")).fit(pd.DataFrame({"s": ["a", "a"]}))
        model.update_model(pd.DataFrame({"s": ["b", None]}))
        # The batch is half the rows, its one present value is all of its share.
        assert model.probabilities == {"a": 0.5, "b": 0.5}

    def test_update_of_unfitted_histogram_fits(self):
        df = pd.DataFrame({"s": ["a", "b", "b"]})
        assert Histogram(String("s")).update_model(df).probabilities == {"a": 1 / 3, "b": 2 / 3}

    def test_probability(self):
        model = with_table({"a": np.float64(0.25), "b": 0.75}, nan_freq=0.125)
        assert model.probability(None) == 0.125
        assert type(model.probability("a")) is float and model.probability("a") == 0.25
        assert model.probability("zz") == 0.0

    def test_normalize_probabilities(self):
        table = {"x": 1, "y": 3}
        assert Histogram.normalize_probabilities(table) == {"x": 0.25, "y": 0.75}
        assert table == {"x": 1, "y": 3}
        assert Histogram.normalize_probabilities({}) == {}

    @pytest.mark.parametrize(
        ("call", "arg"),
        [
            (lambda m, v: setattr(m, "probabilities", v), "probs"),
            (lambda m, v: Histogram.normalize_probabilities(v), "probabilities"),
            (lambda m, v: Histogram.from_dict(v), "d"),
        ],
        ids=["setter", "normalize", "from_dict"],
    )
    @pytest.mark.parametrize("bad", [None, [("a", 1.0)]])
    def test_table_arguments_must_be_dicts(self, incorrect_type, call, arg, bad):
        with pytest.raises(TypeError, match=incorrect_type(arg, "dict", type(bad).__name__)):
            call(over(["a"]), bad)

    def test_table_read_back_must_be_a_dict(self):
        model = over(["a"])
        model._probabilities = [("a", 1.0)]
        with pytest.raises(TypeError, match=re.escape("Expected dict, got list")):
            model.probabilities

    def test_dtype_and_bin_width_of_plain_metas(self):
        meta, _ = extracted(Integer("i"), [1, 2, 4])
        model = Histogram(meta)
        assert (model.dtype, model.bin_width) == ("int64", None)
        assert over(["a"]).dtype == "object"
        model.meta.dtype = None
        with pytest.raises(TypeError, match=re.escape("Expected unicode, got NoneType")):
            model.dtype

    def test_bin_width_when_precision_exceeds_the_smallest_gap(self):
        meta, _ = extracted(Integer("i"), [0, 5, 10])
        meta.categories = [0, 1, 5, 10]
        model = Histogram(meta)
        assert (model.bin_width, model.dtype) == (5, "interval[int64]")

    def test_unextracted_meta_raises_on_categories(self):
        msg = "Meta 's' hasn't been extracted yet."
        with pytest.raises(MetaNotExtractedError, match=re.escape(msg)):
            Histogram(String("s")).categories

    @pytest.mark.parametrize("cls", MODELS)
    def test_dictionary_round_trip(self, cls):
        meta, df = extracted(Integer("i"), [3, 1, 1, None])
        model = cls(meta).fit(df)
        d = model.to_dict()
        assert (d["class_name"], d["probabilities"]) == (cls.__name__, {1: 2 / 3, 3: 1 / 3})
        back = cls.from_dict(d)
        assert type(back) is cls and type(back.meta) is Nominal
        assert back.categories == [1, 3] and back.bin_width is None
        assert back.probabilities == d["probabilities"]

    def test_from_dict_without_table_is_unfitted(self):
        d = with_table({"a": 1.0}).to_dict()
        del d["probabilities"]
        model = Histogram.from_dict(d)
        assert model.probabilities is None
        with pytest.raises(ModelNotFittedError):
            model.sample(1)
        with pytest.raises(KeyError, match="meta"):
            Histogram.from_dict({"probabilities": {}})


class TestSampling:
    @pytest.mark.parametrize("cls", MODELS)
    def test_draws_follow_numpys_choice_over_the_renormalised_table(self, cls):
        table = {"a": 0.2, "b": 0.0, "c": 0.6}  # sums to 0.8: renormalised before the draw
        model = with_table(table, cls=cls)
        np.random.seed(7)
        drawn = model.sample(500, produce_nans=False)
        np.random.seed(7)
        assert drawn["s"].tolist() == choice_reference(table, 500)
        assert list(drawn.columns) == ["s"] and drawn.index.equals(pd.RangeIndex(500))

    def test_samples_follow_the_fitted_marginal(self):
        rng = np.random.default_rng(11)
        data = pd.DataFrame({"s": rng.choice(list("abcde"), 10_000, p=[0.4, 0.3, 0.15, 0.1, 0.05])})
        model = Histogram(String("s")).fit(data)
        np.random.seed(12)
        drawn = model.sample(10_000, produce_nans=False)["s"]
        counts = pd.DataFrame({"real": data["s"].value_counts(), "drawn": drawn.value_counts()})
        _, p_value, _, _ = stats.chi2_contingency(counts.fillna(0).to_numpy().T)
        assert p_value > 0.01

    @pytest.mark.parametrize(
        ("categories", "dtype"),
        [([1, 2], "int64"), (["a", "b"], "object"), ([1, "a"], "object"), ([1.5, 2.5], "float64")],
    )
    def test_column_holds_the_category_objects(self, categories, dtype):
        model = with_table({c: 0.5 for c in categories})
        drawn = model.sample(50, produce_nans=False)["s"]
        assert drawn.dtype == dtype and set(drawn) == set(categories)

    def test_binned_histogram_draws_intervals(self):
        meta, df = extracted(Integer("x"), np.arange(0, 101))
        model = Histogram.bin_affine_meta(meta).fit(df)
        drawn = model.sample(300, produce_nans=False)["x"]
        # Left-closed bins and the closed last one: the frame keeps the Interval objects.
        assert drawn.dtype == object and set(drawn) <= set(model.categories)
        assert all(isinstance(b, pd.Interval) for b in drawn)

    def test_zero_rows(self, associated):
        model, rule = associated
        assert model.sample(0).shape == (0, 1)
        empty = pd.DataFrame({"a": pd.Series([], dtype=object)})
        out = model.sample(conditions=empty, associations=[rule])
        assert list(out.columns) == ["b"] and len(out) == 0

    def test_row_count(self):
        model = with_table({"a": 1.0})
        assert len(model.sample(conditions=pd.DataFrame({"c": range(4)}))) == 4
        assert len(model.sample(2, conditions=pd.DataFrame({"c": range(4)}))) == 2
        with pytest.raises(ValueError, match=re.escape("n or conditions must be provided")):
            model.sample()

    @pytest.mark.parametrize(
        ("bad", "got"), [(True, "bool"), (np.int64(3), "numpy.int64"), (3.0, "float"), ("3", "str")]
    )
    def test_n_must_be_an_int(self, incorrect_type, associated, bad, got):
        model, rule = associated
        conditions = pd.DataFrame({"a": ["x"] * 3})
        for call in (
            lambda: model.sample(bad),
            lambda: model._sample(bad),
            lambda: model._sample_associated(bad, rule, "a", conditions),
        ):
            with pytest.raises(TypeError, match=incorrect_type("n", "int", got)):
                call()

    def test_associated_draws_follow_the_per_row_choice(self, associated):
        model, rule = associated
        # Missing and never seen values draw from the whole table instead of failing.
        values = ["x", "y", "z", None, "w", np.nan, "y", "x"] * 30
        conditions = pd.DataFrame({"a": values}, index=range(1000, 1000 + len(values)))
        np.random.seed(3)
        drawn = model.sample(conditions=conditions, associations=[rule], produce_nans=False)
        np.random.seed(3)
        assert drawn["b"].tolist() == associated_reference(model, rule, "a", conditions)
        assert drawn.index.equals(pd.RangeIndex(len(values)))
        seen = dict(zip(values, drawn["b"]))
        assert seen["z"] == "r"
        assert set(drawn["b"][conditions["a"].isna().to_numpy()]) <= {"p", "q", "r"}

    def test_single_allowed_category(self, associated):
        model, rule = associated
        drawn = model.sample(conditions=pd.DataFrame({"a": ["z"] * 40}), associations=[rule])
        assert set(drawn["b"]) == {"r"}

    def test_categorical_conditions(self, associated):
        model, rule = associated
        conditions = pd.DataFrame({"a": pd.Categorical(["z", "z", None], categories=["x", "z"])})
        drawn = model.sample(conditions=conditions, associations=[rule], produce_nans=False)
        assert drawn["b"].tolist()[:2] == ["r", "r"] and len(drawn) == 3

    @pytest.mark.parametrize(
        ("rules", "columns"),
        [
            (None, ["a"]),
            ([], ["a"]),
            ([Association(associations=["c", "d"])], ["a"]),
            ("rule", ["c"]),  # the rule names b, but a is not among the conditions
            ("rule", ["b"]),  # the model's own column never conditions it
        ],
        ids=["none", "empty", "other-rule", "column-absent", "own-column"],
    )
    def test_unconditioned_draw_without_a_usable_rule(self, associated, rules, columns):
        model, rule = associated
        rules = [rule] if rules == "rule" else rules
        conditions = pd.DataFrame({c: ["z"] * 200 for c in columns})
        np.random.seed(5)
        drawn = model.sample(conditions=conditions, associations=rules, produce_nans=False)
        np.random.seed(5)
        assert drawn["b"].tolist() == choice_reference(model.probabilities, 200)

    def test_only_the_first_rule_and_its_first_present_column_condition(self, associated):
        model, rule = associated
        later = Association(associations=["b", "c"])
        first = Association(associations=["b", "e"])
        assert model._get_relevant_association([first, rule]) is first
        assert model._get_relevant_association([rule, later]) is rule
        assert model._get_relevant_association([later]) is later
        assert model._get_relevant_association(None) is None
        wide = Association(associations=["c", "b", "a"])
        conditions = pd.DataFrame({"a": [1], "c": [2]})
        assert model._get_associated_column(wide, conditions) == "c"
        assert model._get_associated_column(None, conditions) is None
        assert model._get_associated_column(wide, None) is None

    def test_chosen_conditioning_label_must_be_a_string(self, associated):
        model, _ = associated
        rule = Association(associations=["b", 3])
        with pytest.raises(TypeError, match=re.escape("Expected unicode, got int")):
            model._get_associated_column(rule, pd.DataFrame({3: [1]}))

    @pytest.mark.parametrize(
        ("values", "dtype"),
        [
            ([0, 1, 2, 1, None, 0], "Int64"),
            (["p", "q", "p", "r", None, "p"], "string"),
            ([True, False, True, False, None, True], "boolean"),
            (["p", "q", "p", "r", pd.NA, "p"], "object"),
            ([0.0, 1.0, 2.0, 1.0, np.nan, 0.0], "float64"),
        ],
        ids=["Int64", "string", "boolean", "object", "nan"],
    )
    def test_pandas_na_among_the_allowed_values_is_missing_like_nan(self, values, dtype):
        df = pd.DataFrame({"a": ["x", "x", "y", "z", "z", "x"] * 3, "b": values * 3})
        df["b"] = df["b"].astype(dtype)
        rule = Association(associations=["a", "b"])
        model = DataFrameModel(MetaExtractor.extract(df, associations=[rule])).fit(df)
        allowed = rule.binding_dict["b"]["a"]
        assert pd.isna(allowed["z"]).any()  # z is seen with a missing b
        drawn = model.sample(60, associations=[rule], produce_nans=False)
        # a missing value allows no category: each row draws among the others seen with it
        seen = {a: [v for v in values if not pd.isna(v)] for a, values in allowed.items()}
        assert all(b in seen[a] for a, b in zip(drawn["a"], drawn["b"]))

    def test_associated_path_requires_matching_lengths(self, associated, incorrect_type):
        model, rule = associated
        conditions = pd.DataFrame({"a": ["x", "y"]})
        msg = "Histogram of column 'b': the conditions hold 2 rows, not n = 3."
        with pytest.raises(AssertionError, match=re.escape(msg)):
            model.sample(3, conditions=conditions, associations=[rule])
        with pytest.raises(TypeError, match=incorrect_type("associated_column", "str", "int")):
            model._sample_associated(2, rule, 1, conditions)

    def test_allowed_values_without_probability(self, associated):
        model, rule = associated
        model.probabilities = {"p": 0.0, "q": 0.0, "r": 1.0}
        msg = (
            "The probabilities of column 'b' among the values seen with 'x' in column 'a' sum "
            "to 0, so no value can be drawn."
        )
        with pytest.raises(ValueError, match=re.escape(msg)):
            model.sample(conditions=pd.DataFrame({"a": ["z", "x"]}), associations=[rule])

    @pytest.mark.parametrize(
        ("table", "msg"),
        [
            ({"a": -0.5, "b": 1.5}, "probabilities are not non-negative"),
            ({"a": np.nan, "b": 1.0}, "probabilities contain NaN"),
        ],
    )
    def test_unusable_tables(self, table, msg):
        with pytest.raises(ValueError, match=re.escape(msg)):
            with_table(table).sample(2)

    def test_missing_values_are_added_after_the_draw(self):
        model = with_table({"a": 1.0}, nan_freq=0.5)
        np.random.seed(0)
        drawn = model.sample(2000)["s"]
        assert 0.4 < drawn.isna().mean() < 0.6
        assert model.sample(2000, produce_nans=False)["s"].notna().all()

    def test_grouped_string_fills_missing_entries(self):
        meta = GroupedString("g", labels={"x": "g1", "y": "g2"}, nan_freq=0.5, num_rows=4)
        model = Histogram(meta)
        model.probabilities = {"u|v": 1.0}
        np.random.seed(0)
        drawn = model.sample(300)["g"]
        assert set(drawn) == {"u|v", "<NA>|<NA>"}
        assert set(model.sample(300, produce_nans=False)["g"]) == {"u|v"}

    def test_sample_nans_changes_the_frame_in_place(self):
        model = with_table({"a": 1.0}, nan_freq=1.0)
        frame = pd.DataFrame({"s": ["a", "a"]})
        assert model._sample_nans(frame) is frame
        assert frame["s"].isna().all()

    def test_check_associations_accepts_every_list(self, incorrect_type, associated):
        model, rule = associated
        assert model.check_associations([]) is None
        assert model.check_associations([rule, Association(associations=["b"])]) is None
        for bad in (None, (rule,)):
            pattern = incorrect_type("associations", "list", type(bad).__name__)
            with pytest.raises(TypeError, match=pattern):
                model.check_associations(bad)


def binned(breaks):
    """Left-closed bins between the breaks, the last one closed on both sides."""
    bins = [pd.Interval(lo, hi, closed="left") for lo, hi in zip(breaks, breaks[1:])]
    bins[-1] = pd.Interval(breaks[-2], breaks[-1], closed="both")
    return bins


class TestBinning:
    @pytest.mark.parametrize(
        ("values", "max_bins", "breaks", "last_share"),
        [
            (np.arange(0, 101), 20, list(range(0, 101, 5)), 6 / 101),
            (np.arange(0, 11), 20, list(range(0, 11)), 2 / 11),
            (np.arange(0, 21), 20, list(range(0, 21)), 2 / 21),  # width equal to the precision
            # past the last whole step from the minimum, 10 is in no bin and not counted
            ([0, 3, 6, 10], 20, [0, 3, 6, 9], 1 / 3),
            (np.arange(0, 11), 3, [0, 4, 7, 10], 4 / 11),
        ],
        ids=["equal-width", "precision-wide", "width-equals-precision", "step-3", "uneven"],
    )
    def test_integer_bins_close_the_last_on_the_maximum(self, values, max_bins, breaks, last_share):
        meta, df = extracted(Integer("x"), values)
        model = Histogram.bin_affine_meta(meta, max_bins=max_bins)
        assert model.categories == binned(breaks)
        assert (model.dtype, model.probabilities) == ("interval[int64]", {})
        assert (model.meta.nan_freq, model.meta.num_rows) == (0.0, len(values))
        table = model.fit(df).probabilities
        assert sum(table.values()) == pytest.approx(1.0)
        assert table[model.categories[-1]] == pytest.approx(last_share)

    @pytest.mark.parametrize("dtype", [None, "M8[ns]"])
    def test_date_bins(self, dtype):
        dates = pd.to_datetime(["2020-01-01", "2020-01-05", "2020-01-31", None])
        meta, df = extracted(DateTime("d"), dates)
        if dtype is not None:
            meta.dtype = dtype
        model = Histogram.bin_affine_meta(meta, max_bins=3)
        assert model.dtype == f"interval[{meta.dtype}]"
        assert model.categories[0].left == pd.Timestamp("2020-01-01")
        last = model.categories[-1]
        assert last.right == pd.Timestamp("2020-01-31") and last.closed == "both"
        assert pd.Timestamp("2020-01-31") in last
        table = model.fit(df).probabilities
        assert sum(table.values()) == pytest.approx(1.0) and table[last] == pytest.approx(1 / 3)
        assert model.meta.nan_freq == 0.25

    def test_daily_dates_take_one_bin_a_day(self):
        days = pd.Series(pd.date_range("2020-01-01", periods=11))
        meta, df = extracted(DateTime("d"), days)
        model = Histogram.bin_affine_meta(meta)
        assert model.categories == binned(list(days))
        # ten bins for eleven days: the last one holds the last two
        assert list(model.fit(df).probabilities.values()) == pytest.approx([1 / 11] * 9 + [2 / 11])

    def test_float_bins(self):
        meta, df = extracted(Float("f"), [0.0, 0.25, 1.0, 3.3])
        model = Histogram.bin_affine_meta(meta, max_bins=4)
        assert len(model.categories) == 4 and model.dtype == "interval[float64]"
        assert model.categories[-1].right == pytest.approx(3.3)
        assert model.fit(df).probabilities[model.categories[-1]] == 0.25

    def test_density_source(self):
        values = np.random.default_rng(4).normal(50, 10, 400).round()
        df = pd.DataFrame({"x": values.astype("int64")})
        kde = KernelDensityEstimate(Integer("x")).fit(df)
        model = DeepCategorical.bin_affine_meta(kde, max_bins=7)
        assert type(model) is Histogram
        table = model.probabilities
        masses = [
            kde.integrate(np.array(b.left, dtype="int64"), np.array(b.right, dtype="int64"))
            for b in model.categories
        ]
        assert list(table.values()) == pytest.approx(list(np.array(masses) / sum(masses)))
        assert sum(table.values()) == pytest.approx(1.0)
        assert set(model.sample(100, produce_nans=False)["x"]) <= set(model.categories)

    def test_unfitted_sources_give_an_empty_table(self):
        meta, _ = extracted(Integer("x"), [1, 5, 9])
        assert Histogram.bin_affine_meta(KernelDensityEstimate(meta)).probabilities == {}
        with pytest.raises(ModelNotFittedError):
            Histogram.bin_affine_meta(meta).sample(3)

    def test_errors(self, incorrect_type):
        meta, _ = extracted(Integer("x"), pd.Series([None], dtype="Int64"))
        msg = "Meta doesn't have both max and min defined."
        with pytest.raises(ExtractionError, match=re.escape(msg)):
            Histogram.bin_affine_meta(meta)
        meta, _ = extracted(Integer("x"), [1, 5, 9])
        for bad in (True, 20.0):
            pattern = incorrect_type("max_bins", "int", type(bad).__name__)
            with pytest.raises(TypeError, match=pattern):
                Histogram.bin_affine_meta(meta, max_bins=bad)
        with pytest.raises(ZeroDivisionError):
            Histogram.bin_affine_meta(meta, max_bins=0)


class TestPlot:
    def test_into_given_axes(self):
        model = with_table({"a": 0.25, "b": 0.75})
        fig, ax = plt.subplots()
        figures = plt.get_fignums()
        assert model.plot(ax=ax) is fig
        assert plt.get_fignums() == figures
        assert [t.get_rotation() for t in ax.get_xticklabels()] == [90.0, 90.0]
        assert [p.get_height() for p in ax.patches] == [0.25, 0.75]
        plt.close("all")

    def test_new_figure(self):
        meta, df = extracted(Integer("x"), np.arange(0, 40))
        fig = Histogram.bin_affine_meta(meta, max_bins=4).fit(df).plot()
        assert tuple(fig.get_size_inches()) == (7.0, 4.0)
        assert all(t.get_rotation() == 90.0 for t in fig.axes[0].get_xticklabels())
        plt.close("all")
