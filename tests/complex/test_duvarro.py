import re
from collections import namedtuple

import numpy as np
import pandas as pd
import pytest

from quillane import MetaExtractor
from quillane.complex import TwoTableDeepSynthesizer


def metas(parent, child):
    return MetaExtractor.extract(parent), MetaExtractor.extract(child)


class TestConstruction:
    def test_child_meta_holds_code_metas(self, related_tables, related_config):
        meta_a, meta_b = metas(*related_tables)
        synth = TwoTableDeepSynthesizer((meta_a, meta_b), "id", ["customer_id"],
                                        config=related_config)
        code = meta_b["customer_id"]
        assert code.categories == list(range(50)) and code.nan_freq == 0.0
        assert (code.unit_meta.name, code.unit_meta.categories) == ("diff_customer_id", [0, 1])
        assert synth.df_metas[1] is meta_b and synth.df_metas[0] is meta_a
        assert repr(synth).startswith("TwoTableDeepSynthesizer(df_metas=(")
        with pytest.raises(NotImplementedError, match="cannot be exported"):
            synth.export_model(None)

    @pytest.mark.parametrize(
        ("key", "fks", "msg"),
        [("nope", ["customer_id"], "nope is not a valid primary_key"),
         ("id", ["y", "nope", "other"], "nope is not a valid foreign_key")],
    )
    def test_unknown_keys(self, related_tables, key, fks, msg):
        with pytest.raises(ValueError, match=re.escape(msg)):
            TwoTableDeepSynthesizer(metas(*related_tables), key, fks)

    @pytest.mark.parametrize(
        ("wrap", "got"), [(list, "list"), (namedtuple("Pair", "a b")._make, "Pair")]
    )
    def test_df_metas_must_be_a_tuple(self, related_tables, wrap, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("df_metas", "tuple", got)):
            TwoTableDeepSynthesizer(wrap(metas(*related_tables)), "id", ["customer_id"])


class TestRoad:
    @pytest.fixture(scope="class")
    def trained(self, related_tables, related_config):
        parent, child = related_tables
        synth = TwoTableDeepSynthesizer(metas(parent, child), "id", ["customer_id"],
                                        config=related_config)
        with pytest.raises(ValueError, match=re.escape("learn() must run before synthesize()")):
            synth.synthesize((10, 10))
        # Fewer parents than codes: k-means is asked for at most one centre per parent.
        synth.learn((parent.head(30), child), num_iterations=10, verbose=0)
        return synth

    @pytest.mark.filterwarnings("ignore:Generated:RuntimeWarning")
    def test_every_child_key_is_a_generated_parent_key(self, trained, related_tables):
        parent, child = related_tables
        child_before = child.copy()
        a, b = trained.synthesize((40, 60))
        assert len(a) == 40 and 0 < len(b) <= 60
        assert b.index.equals(pd.RangeIndex(len(b)))
        assert b["customer_id"].dtype == a["id"].dtype
        assert b["customer_id"].isin(a["id"]).all()
        pd.testing.assert_frame_equal(child, child_before)

    def test_short_child_frame_is_reported(self, trained):
        # One synthetic parent holds one code: most child rows are dropped.
        with pytest.warns(RuntimeWarning, match=r"Generated \d+ of the 400 child rows"):
            a, b = trained.synthesize((1, 400), max_retries=0)
        assert len(b) < 400 and b["customer_id"].isin(a["id"]).all()

    @pytest.mark.filterwarnings("ignore:Generated:RuntimeWarning")
    def test_synthetic_parents_are_coded_in_training_units(self, trained, related_tables,
                                                           monkeypatch):
        """A synthetic parent equal to a training parent gets that parent's code, whatever the
        spread of the synthetic parents."""
        parent = related_tables[0].head(30)
        every_code = pd.DataFrame({"customer_id": np.arange(50), "y": np.arange(50.0)})
        inner_a, inner_b = trained._synthesizer_a, trained._synthesizer_b
        monkeypatch.setattr(inner_b, "synthesize", lambda n, produce_nans: every_code.copy())

        def run(parents):
            monkeypatch.setattr(inner_a, "synthesize", lambda n, produce_nans: parents.copy())
            _, b = trained.synthesize((1, 50), max_retries=0)
            return b

        # With every training parent, each kept code ("y") maps to parents of that code.
        full = run(parent)
        code_of = {}
        for code, key in zip(full["y"], full["customer_id"]):
            code_of.setdefault(key, code)
        for key in list(code_of)[:3]:
            alone = run(parent[parent["id"] == key].reset_index(drop=True))
            assert set(alone["y"]) == {code_of[key]}

    @pytest.mark.parametrize(
        ("call", "arg", "expected", "got"),
        [
            (lambda s: s.learn(((), ()), verbose=True), "verbose", "int", "bool"),
            (lambda s: s.synthesize([1, 2]), "num_rows", "tuple", "list"),
            (lambda s: s.synthesize((1, 2), max_retries=1.0), "max_retries", "int", "float"),
        ],
    )
    def test_argument_types(self, trained, call, arg, expected, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            call(trained)


@pytest.mark.filterwarnings("ignore:Generated:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:Column .id. holds 40 distinct texts")
def test_text_parent_keys_are_new_and_distinct(rekeyed, related_config):
    keys = [f"P{i:04d}" for i in range(40)]
    parent, child = rekeyed(np.array(keys, dtype=object))
    synth = TwoTableDeepSynthesizer(metas(parent, child), "id", ["customer_id"],
                                    config=related_config)
    synth.learn((parent, child), num_iterations=10, verbose=0)
    a, b = synth.synthesize((200, 60))
    assert a["id"].is_unique and a["id"].str.fullmatch(r"P\d{4}").all()
    assert not a["id"].isin(keys).any()
    assert len(b) > 0 and b["customer_id"].isin(a["id"]).all()
