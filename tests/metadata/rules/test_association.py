import inspect
import re
import warnings

import numpy as np
import pandas as pd
import psutil
import pytest

from quillane.metadata import rules
from quillane.metadata import Float, IntegerBool, MetaExtractor
from quillane.metadata.base import Meta, Nominal
from quillane.metadata.exceptions import MetaNotExtractedError
from quillane.metadata.rules import Association
from quillane.metadata.rules.association import _create_categories_to_idx, _find_meta
from quillane.metadata.rules.exceptions import AssociatedRuleOverlap

OVERLAP = (
    "Cannot associate a column with its nan counterpart, we currently don't support the "
    "functionality where we associate a column A with B such that A_nan and B are also associated"
)
BAD_BUDGET = (
    "Memory must be (None or) a string comprising a positive number followed by b, kb, mb, gb, "
    "tb, kib, mib, gib, or tib"
)
NO_NANS = (
    "The following columns have no NaNs so no nan_association rules are being applied to them: "
)
HINT = (
    ". Removing a column from the input list of associations will reduce the memory requirement "
    "by the corresponding factor from the array: "
)


def extracted(df, name="df", numbers=()):
    """A meta tree over df: one extracted Nominal per column (a Float for `numbers`) under a
    root meta."""
    children = [(Float if col in numbers else Nominal)(col).extract(df) for col in df.columns]
    return Meta(name, children=children)


def extract(rule, df, root=None):
    return rule.extract(df, root if root is not None else extracted(df))


@pytest.fixture
def two_columns():
    return pd.DataFrame({"A": ["a1", "a1", "a2"], "B": ["b1", "b2", "b1"]})


class TestConstruction:
    def test_defaults(self):
        rule = Association()
        assert (rule.associations, rule.nan_associations, rule.binding_mask) == ([], [], None)
        assert type(rule.allocated_memory) is float
        assert rule.allocated_memory == pytest.approx(psutil.virtual_memory().available, rel=0.5)
        assert repr(rule) == str(rule) == "Association(associations=[], nan_associations=[])"
        assert not hasattr(rule, "binding_dict")
        assert Association() != Association()

    def test_lists_and_mask_are_stored_as_given(self):
        names, nans, mask = ["x", "y"], [], np.ones((2, 2))
        rule = Association(names, nans, mask, "8gb")
        assert rule.associations is names and rule.nan_associations is nans
        assert rule.binding_mask is mask and rule.allocated_memory == 8e9
        names.append("w")
        assert repr(rule) == "Association(associations=['x', 'y', 'w'], nan_associations=[])"

    def test_signature_and_package(self):
        assert str(inspect.signature(Association)) == (
            "(associations: 'Optional[List[str]]' = None, "
            "nan_associations: 'Optional[List[str]]' = None, "
            "binding_mask: 'Optional[np.ndarray]' = None, "
            "allocated_memory: 'Optional[str]' = None)"
        )
        assert Association.__bases__ == (object,)
        assert Association.__doc__.startswith(
            "Define a relationship between two categorical variables that the synthesizer "
            "must obey."
        )
        assert rules.Association is Association

    class ListOfNames(list):
        pass

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"associations": ("x",)}, "associations", "list", "tuple"),
            ({"nan_associations": ListOfNames(["x"])}, "nan_associations", "list", "ListOfNames"),
            ({"allocated_memory": 1024}, "allocated_memory", "str", "int"),
            # the lists are tested before the budget, associations first
            (
                {"associations": "x", "nan_associations": "y", "allocated_memory": 1},
                "associations",
                "list",
                "str",
            ),
            ({"nan_associations": (), "allocated_memory": 1}, "nan_associations", "list", "tuple"),
        ],
    )
    def test_argument_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            Association(**kwargs)

    def test_overlap_is_refused_before_the_budget_is_read(self):
        with pytest.raises(AssociatedRuleOverlap, match=re.escape(OVERLAP)):
            Association(["x", "y"], ["y"], allocated_memory="not a budget")
        assert Association(["x", "y"], ["z"]).nan_associations == ["z"]


class TestBudget:
    @pytest.mark.parametrize(
        ("text", "expected"),
        [
            ("8gb", 8e9),
            ("8 GiB", 8 * 2**30),
            ("8Kb", 8000.0),
            ("1.5kb", 1500.0),
            ("1e3kb", 1e6),
            ("512b", 512.0),
            ("  2 \t tib", 2.0 * 2**40),
            ("1_000mb", 1e9),
            (".5MiB", 2.0**19),
        ],
    )
    def test_parse(self, text, expected):
        parsed = Association.parse_allocated_memory(text)
        assert type(parsed) is float and parsed == expected
        assert Association(allocated_memory=text).allocated_memory == expected

    @pytest.mark.parametrize(
        "text", ["8", "8g", "8 gbytes", "8kb ", "0gb", "-1gb", "1k2gb", "gb", "x8gb", "8pb", ""]
    )
    def test_parse_refuses(self, text):
        with pytest.raises(ValueError, match=re.escape(BAD_BUDGET)):
            Association.parse_allocated_memory(text)

    def test_parse_none_is_available_memory(self, incorrect_type):
        parsed = Association.parse_allocated_memory(None)
        assert type(parsed) is float
        assert parsed == pytest.approx(psutil.virtual_memory().available, rel=0.5)
        with pytest.raises(TypeError, match=incorrect_type("allocated_memory", "str", "bytes")):
            Association.parse_allocated_memory(b"8gb")


class TestMemoryCheck:
    @pytest.fixture
    def metas(self):
        return [Nominal("x", categories=["a", "b", "c"]), Nominal("y", categories=[1, 2, 3, 4])]

    @pytest.mark.parametrize(
        ("associated", "budget", "outcome"),
        [
            (False, "100b", "warns"),  # 8 bytes > 100 / 16
            (False, "128b", "silent"),  # 8 bytes == 128 / 16
            (True, "5120b", "silent"),  # 320 bytes == 5120 / 16
            (True, "320b", "warns"),  # equal to the budget is still allowed
            (True, "319b", "raises"),
        ],
    )
    def test_thresholds(self, metas, associated, budget, outcome):
        if associated:
            rule, given = Association(["x", "y"], ["z"], allocated_memory=budget), metas
        else:
            rule, given = Association(allocated_memory=budget), []
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if outcome == "raises":
                with pytest.raises(MemoryError):
                    rule._validate_sufficient_memory_for_association(given)
            else:
                assert rule._validate_sufficient_memory_for_association(given) is None
        assert [w.category for w in caught] == ([RuntimeWarning] if outcome == "warns" else [])

    def test_messages(self, metas):
        shape = (
            "[[<Nominal[object]: Nominal(name=x)>, 4], [<Nominal[object]: Nominal(name=y)>, 5], "
            "['z', 2]]"
        )
        head = (
            "The memory required for the association "
            "Association(associations=['x', 'y'], nan_associations=['z']) is more than 2.98E-07 gb"
        )
        rule = Association(["x", "y"], ["z"], allocated_memory="319b")
        msg = head + ", where only 2.97E-07 gb are allocated" + HINT + shape
        with pytest.raises(MemoryError, match=re.escape(msg)):
            rule._validate_sufficient_memory_for_association(association_metas=metas)
        rule = Association(["x", "y"], ["z"], allocated_memory="320b")
        with pytest.warns(RuntimeWarning, match=re.escape(head + HINT + shape)):
            rule._validate_sufficient_memory_for_association(association_metas=metas)

    def test_requirement_beyond_64_bits_and_doubles(self):
        wide = [Nominal(f"c{i}", categories=list(range(999))) for i in range(110)]
        rule = Association(allocated_memory="1gb")
        # 8 * 1000**110 bytes: past what a double holds once divided into gigabytes
        msg = "is more than 1.0E+331 gb, where only 9.31E-01 gb are allocated"
        with pytest.raises(MemoryError, match=re.escape(msg)):
            rule._validate_sufficient_memory_for_association(wide)
        # 8 * 100**10 bytes is past 64 bits; equal to the budget it only warns
        ten = [Nominal(f"d{i}", categories=list(range(99))) for i in range(10)]
        rule = Association(allocated_memory=f"{8 * 100**10}b")
        with pytest.warns(RuntimeWarning, match=re.escape("is more than 7.45E+11 gb.")):
            rule._validate_sufficient_memory_for_association(ten)

    def test_unextracted_and_missing_metas(self):
        rule = Association(["x"], allocated_memory="1gb")
        with pytest.raises(
            MetaNotExtractedError, match=re.escape("Meta 'x' hasn't been extracted yet.")
        ):
            rule._validate_sufficient_memory_for_association([Nominal("x")])
        msg = (
            "The associated column 'x' has no meta in the data-frame meta, so its categories "
            "are unknown."
        )
        with pytest.raises(ValueError, match=re.escape(msg)):
            rule._validate_sufficient_memory_for_association([None])


class TestValidateRules:
    @pytest.mark.parametrize(
        ("lists", "repeated"),
        [
            ([], None),
            ([(["x", "y"], []), (["z"], ["x"])], None),  # associated in one, NaN in another
            ([(["x", "y"], []), (["z", "x"], [])], "x"),
            ([(["x", "y"], []), (["y", "x"], [])], "x"),  # first repeated entry, not first found
            ([(["x", "x"], [])], "x"),
            ([(["x"], ["n"]), (["y"], ["n"])], "n"),
            ([(["x"], ["n", "n"]), (["x"], [])], "x"),  # associated columns are tested first
        ],
    )
    def test_repetitions(self, lists, repeated):
        rule_list = [Association(a, n) for a, n in lists]
        if repeated is None:
            assert Association._validate_association_rules(rule_list) is None
            return
        msg = (
            f"Column {repeated} occurs in more than one association which is currently not "
            "supported"
        )
        with pytest.raises(AssociatedRuleOverlap, match=re.escape(msg)):
            Association._validate_association_rules(association_rules=rule_list)

    def test_needs_a_list(self, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("association_rules", "list", "tuple")):
            Association._validate_association_rules((Association(),))


class TestDictionaryForm:
    def test_round_trip(self, two_columns):
        rule = extract(Association(["A", "B"], allocated_memory="3 KiB"), two_columns)
        d = rule.to_dict()
        assert list(d) == ["associations", "nan_associations", "allocated_memory", "binding_mask"]
        assert d["associations"] is rule.associations
        assert d["allocated_memory"] == 3072.0
        assert d["binding_mask"] == [[1, 1], [1, 0]]
        back = Association.from_dict(d)
        assert (back.associations, back.nan_associations) == (["A", "B"], [])
        assert back.allocated_memory == 3072.0
        assert back.binding_mask.dtype == np.int64 and back.binding_mask.tolist() == [
            [1, 1],
            [1, 0],
        ]
        assert not hasattr(back, "binding_dict")

    def test_stored_budget_is_kept(self):
        foreign = 123456789.0  # not what this machine has available
        back = Association.from_dict({"binding_mask": None, "allocated_memory": foreign})
        assert back.allocated_memory == foreign
        assert (
            Association.from_dict(
                {"binding_mask": None, "allocated_memory": "2kb"}
            ).allocated_memory
            == 2000.0
        )
        fresh = Association.from_dict({"binding_mask": None})
        assert fresh.allocated_memory == pytest.approx(psutil.virtual_memory().available, rel=0.5)
        assert (fresh.associations, fresh.nan_associations, fresh.to_dict()["binding_mask"]) == (
            [],
            [],
            None,
        )

    def test_subclass(self):
        class Strict(Association):
            pass

        assert type(Strict.from_dict(Association(["x"]).to_dict())) is Strict

    def test_errors(self, incorrect_type):
        with pytest.raises(KeyError, match="binding_mask"):
            Association.from_dict({"associations": ["x"]})
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "NoneType")):
            Association.from_dict(None)
        with pytest.raises(TypeError, match=incorrect_type("associations", "list", "tuple")):
            Association.from_dict({"associations": ("x",), "binding_mask": None})
        with pytest.raises(AssociatedRuleOverlap, match=re.escape(OVERLAP)):
            Association.from_dict(
                {"associations": ["x"], "nan_associations": ["x"], "binding_mask": None}
            )
        with pytest.raises(ValueError, match=re.escape(BAD_BUDGET)):
            Association.from_dict({"binding_mask": None, "allocated_memory": "8"})


class TestFindMeta:
    @pytest.fixture
    def tree(self):
        inner = Nominal("dup")
        first = Nominal("a", children=[Nominal("a_child", children=[inner])])
        return Meta("df", children=[first, Nominal("dup"), Nominal("b")]), inner

    def test_depth_first(self, tree):
        root, inner = tree
        assert _find_meta(root, "df") is root
        assert _find_meta(root, "dup") is inner
        assert _find_meta(root, association="b") is root["b"]
        assert _find_meta(root, "absent") is None

    def test_deep_trees(self, capped):
        out = capped(
            "from quillane.metadata.base import Nominal\n"
            "from quillane.metadata.rules.association import _find_meta\n"
            "meta = Nominal('leaf')\n"
            "for i in range(100000):\n"
            "    meta = Nominal(f'n{i}', children=[meta, Nominal(f'side{i}')])\n"
            "print(_find_meta(meta, 'leaf').name, _find_meta(meta, 'side0').name,\n"
            "      _find_meta(meta, 'absent'))\n"
        )
        assert out == ["leaf side0 None"]

    def test_needs_text(self, tree, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("association", "str", "int")):
            _find_meta(tree[0], 1)


class TestExtraction:
    def test_binding_dict_and_mask(self, two_columns):
        rule = Association(["A", "B"])
        assert extract(rule, two_columns) is rule
        assert rule.binding_dict == {
            "A": {"B": {"b1": ["a1", "a2"], "b2": ["a1"]}},
            "B": {"A": {"a1": ["b1", "b2"], "a2": ["b1"]}},
        }
        assert rule.binding_mask.dtype == np.int32
        assert rule.binding_mask.tolist() == [[1, 1], [1, 0]]
        assert list(two_columns.columns) == ["A", "B"]

    def test_nan_axes(self, capsys):
        df = pd.DataFrame(
            {
                "x": ["p", "q", "r", "p", None],
                "y": [1, 2, 1, 2, 1],
                "n": [1.0, np.nan, 2.0, 3.0, 4.0],
                "full": [1.0] * 5,
            }
        )
        nans = ["n", "full"]
        rule = extract(Association(["x", "y"], nans), df, extracted(df, numbers=nans))
        assert capsys.readouterr().out == NO_NANS + "['full']\n"
        assert rule.nan_associations == ["n"] and rule.nan_associations is not nans
        mask = rule.binding_mask
        assert (mask.shape, mask.dtype) == ((3, 2, 2), np.int32)
        marked = {tuple(int(i) for i in c) for c in zip(*np.nonzero(mask))}
        # the row with a missing x marks nothing; the missing n marks slot 1 of its axis
        assert marked == {(0, 0, 0), (1, 1, 1), (2, 0, 0), (0, 1, 0)}
        assert rule.to_dict()["nan_associations"] == ["n"]

    def test_nothing_printed_when_every_nan_column_has_nans(self, capsys):
        df = pd.DataFrame({"x": ["p", "q"], "n": [np.nan, 1.0]})
        extract(Association(["x"], ["n"]), df, extracted(df, numbers=["n"]))
        assert capsys.readouterr().out == ""

    def test_category_order_and_unknown_values(self):
        df = pd.DataFrame({"c": ["z", "x", "w"]})
        root = Meta("df", children=[Nominal("c", categories=["x", "y", "z"], nan_freq=0.0)])
        rule = extract(Association(["c"]), df, root)
        assert rule.binding_mask.tolist() == [1, 0, 1]  # "w" is no category
        assert rule.binding_dict == {"c": {}}

    def test_missing_values_in_the_binding_dict(self):
        df = pd.DataFrame({"a": ["u", None, "v", "u"], "b": ["s", "s", None, "t"]})
        rule = extract(Association(["a", "b"]), df)
        by_b = rule.binding_dict["a"]["b"]
        assert list(by_b) == ["s", None, "t"]
        assert (by_b["s"], by_b[None], by_b["t"]) == (["u", None], [], ["u"])
        # a missing conditioning value matches no row
        assert rule.binding_dict["b"]["a"] == {"u": ["s", "t"], None: [], "v": [None]}

    @pytest.mark.parametrize(
        "column",
        [
            pd.Series([2.0, np.nan, 1.0, 2.0, 1.0]),
            pd.Series([2, None, 1, 2, 1], dtype="Int64"),
            pd.Series(pd.Categorical([2, None, 1, 2, 1], categories=[1, 2], ordered=True)),
            pd.Series([2, np.nan, 1, 2, None], dtype=object),  # two kinds of missing value
        ],
        ids=["float", "Int64", "categorical", "object-mixed-missing"],
    )
    def test_column_kinds(self, column):
        df = pd.DataFrame({"k": column, "g": ["a", "a", "b", "c", "b"]})
        root = Meta(
            "df",
            children=[
                Nominal("k", categories=[1, 2], nan_freq=0.2),
                Nominal("g").extract(df),
            ],
        )
        rule = extract(Association(["k", "g"]), df, root)
        assert rule.binding_mask.tolist() == [[0, 1, 0], [1, 0, 1]]
        by_k = rule.binding_dict["g"]["k"]
        assert [by_k[key] for key in by_k if not pd.isna(key)] == [["a", "c"], ["b"]]
        assert all(by_k[key] == [] for key in by_k if pd.isna(key))
        assert rule.binding_dict["k"]["g"]["c"] == [2]
        assert all(
            type(v) is not np.float64 for vals in rule.binding_dict["k"]["g"].values() for v in vals
        )

    def test_empty_frame(self):
        df = pd.DataFrame({"x": pd.Series([], dtype=object), "y": pd.Series([], dtype=object)})
        root = Meta(
            "df", children=[Nominal("x", categories=["p"]), Nominal("y", categories=["q", "r"])]
        )
        rule = extract(Association(["x", "y"]), df, root)
        assert rule.binding_mask.tolist() == [[0, 0]]
        assert rule.binding_dict == {"x": {"y": {}}, "y": {"x": {}}}

    def test_existing_mask_is_kept(self, two_columns):
        mask = np.zeros((5, 5))
        rule = Association(["A", "B"], binding_mask=mask)
        extract(rule, two_columns)
        assert rule.binding_mask is mask
        assert rule.binding_dict["A"]["B"] == {"b1": ["a1", "a2"], "b2": ["a1"]}

    def test_memory_budget_refuses_the_mask(self, two_columns):
        df = two_columns.assign(n=[np.nan, 1.0, 2.0], full=1.0)
        # 8 * 3 * 3 * 2 = 144 bytes for A, B and n
        rule = Association(["A", "B"], ["n", "full"], allocated_memory="143b")
        with pytest.raises(
            MemoryError, match=re.escape("is more than 1.34E-07 gb, where only 1.33E-07")
        ):
            extract(rule, df, extracted(df, numbers=["n", "full"]))
        assert rule.nan_associations == ["n"]  # already narrowed
        assert rule.binding_mask is None and not hasattr(rule, "binding_dict")

    @pytest.mark.parametrize(
        ("meta", "kind"),
        [(Nominal, "Nominal"), (IntegerBool, "IntegerBool")],
    )
    def test_nan_columns_of_categories_are_refused(self, two_columns, meta, kind):
        df = two_columns.assign(c=[1, None, 0])
        root = Meta("df", children=[Nominal(c).extract(df) for c in "AB"] + [meta("c").extract(df)])
        rule = Association(["A", "B"], ["c"])
        msg = (f"The association {rule!r} lists the column 'c' in nan_associations, but its "
               f"values are categories ({kind}), which keep a missing value as one of them and "
               "have no missing-value indicator; nan_associations takes columns of numbers or "
               "dates.")
        with pytest.raises(ValueError, match=re.escape(msg)):
            extract(rule, df, root)
        assert rule.nan_associations == ["c"] and rule.binding_mask is None

    def test_nan_columns_as_extracted_from_a_table(self, capsys):
        df = pd.DataFrame({"stage": [1, 2, 3, 1, 2, 3] * 5, "edema": ["a", "b"] * 15,
                           "ascites": [1, 0, None] * 10, "sex": ["f", "m", "f"] * 10,
                           "chol": [float(i) if i % 4 else None for i in range(30)]})
        with pytest.raises(ValueError, match="lists the column 'ascites' in nan_associations"):
            MetaExtractor.extract(df, associations=[Association(["stage", "edema"], ["ascites"])])
        # a column of numbers has the indicator; a text column without missing values is let go
        rule = Association(["stage", "edema"], ["chol", "sex"])
        MetaExtractor.extract(df, associations=[rule])
        assert rule.nan_associations == ["chol"] and rule.binding_mask.shape[-1] == 2
        assert capsys.readouterr().out == NO_NANS + "['sex']\n"

    def test_extraction_errors(self, two_columns):
        with pytest.raises(KeyError):
            extract(Association(["A", "B"], ["C"]), two_columns)  # no such frame meta child
        with pytest.raises(ValueError, match=re.escape("The associated column 'Z' has no meta")):
            extract(Association(["A", "Z"]), two_columns.assign(Z=1), extracted(two_columns))
        with pytest.raises(KeyError):
            extract(Association(["A", "Q"]), two_columns, extracted(two_columns.assign(Q=1)))


class TestHelpers:
    def test_categories_to_idx(self):
        metas = [
            Nominal("m", categories=["p", "q", "p"]),
            Nominal("o", categories=[]),
            Nominal("m", categories=["r"]),
        ]
        assert _create_categories_to_idx(metas[:2]) == {"m": {"p": 3, "q": 2}, "o": {}}
        assert _create_categories_to_idx(association_metas=metas) == {"m": {"r": 1}, "o": {}}

    def test_binding_mask_rewrites_the_frame(self):
        rule = Association(["x"], ["n"])
        frame = pd.DataFrame({"x": ["b", "a", "c"], "n_nan": [False, True, False]})
        mask = rule._get_binding_mask(
            association_metas=[Nominal("x", categories=["a", "b"])], df_associated=frame
        )
        assert mask.tolist() == [[0, 1], [1, 0]]
        assert frame["x"].tolist() == [2, 1, 0] and frame["x"].dtype == np.int64

    @pytest.mark.parametrize("method", ["_get_binding_dict", "_get_binding_mask"])
    def test_metas_must_be_a_list(self, method, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("association_metas", "list", "tuple")):
            getattr(Association(), method)((), pd.DataFrame())
        with pytest.raises(TypeError, match=incorrect_type("association_metas", "list", "tuple")):
            _create_categories_to_idx(())

    def test_overrides_are_called_with_keywords(self, two_columns):
        calls = []

        class Traced(Association):
            def _validate_sufficient_memory_for_association(self, association_metas):
                calls.append([m.name for m in association_metas])

            def _get_binding_mask(self, association_metas, df_associated):
                calls.append(list(df_associated.columns))
                return "mask"

        rule = extract(Traced(["A", "B"]), two_columns)
        assert calls == [["A", "B"], ["A", "B"]] and rule.binding_mask == "mask"
