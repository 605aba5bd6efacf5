import contextlib
import inspect
import io
import re

import numpy as np
import pandas as pd
import pytest
from packaging.version import Version

from quillane import ChronelDifferenceSynthesizer, MetaExtractor, PlexarSynthesizer
from quillane.complex import get_valid_kwargs
from quillane.config import PlexarConfig
from quillane.transformer import ChronelDifferenceTransformer


def entities(n=50, sizes=(1, 2, 3, 4), seed=1):
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(n):
        start = pd.Timestamp("2022-01-01") + pd.Timedelta(days=int(rng.integers(0, 300)))
        for k in range(int(rng.choice(sizes))):
            rows.append({"pid": e, "when": str((start + pd.Timedelta(days=3 * k)).date()),
                         "kind": str(rng.choice(["admit", "test", "treat"])),
                         "amount": float(rng.normal(100, 20))})
    return pd.DataFrame(rows).astype({"kind": object})


@pytest.fixture(scope="module")
def trained():
    df = entities()
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        synth = ChronelDifferenceSynthesizer.from_df(
            df, "pid", "when", ["when", "kind", "amount"], ["when"], num_iterations=30,
            verbose=0, misspelt_option=1,
            config=PlexarConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32))
    return df, synth, printed.getvalue().splitlines()


class TestKeywordRouting:
    def test_filtering_by_signature(self):
        def f(a, b=1):
            return a

        def g(a, **rest):
            return a

        kwargs = {"b": 2, "c": 3, "config": 4}
        assert get_valid_kwargs(kwargs, f) == {"b": 2}
        assert get_valid_kwargs(kwargs, PlexarSynthesizer) == {"config": 4}
        assert get_valid_kwargs(kwargs, MetaExtractor.extract, force_remove=["config"]) == {}
        assert get_valid_kwargs(kwargs, lambda: None) == {}
        assert get_valid_kwargs(kwargs, g) is kwargs and kwargs == {"b": 2, "c": 3, "config": 4}
        assert get_valid_kwargs(kwargs, g, ["c", "absent"]) is kwargs and kwargs == {"b": 2,
                                                                                    "config": 4}

    @pytest.mark.parametrize(("args", "arg", "expected", "got"),
                             [(([], print), "kwargs", "dict", "list"),
                              (({}, print, ("a",)), "force_remove", "list", "tuple")])
    def test_argument_types(self, incorrect_type, args, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            get_valid_kwargs(*args)


class TestSynthesizer:
    def test_training_lines_and_default_counts(self, trained):
        df, synth, printed = trained
        assert printed == ["Training single-row synthesizer", "Training multi-row synthesizer"]
        assert synth.synth_single_row.config.capacity == synth.synth_multi_row.config.capacity == 16
        counts = synth.time_diff_transformer.category_counts
        calls = []
        out = synth.synthesize(progress_callback=calls.append)
        multi = out[out["UNIQUE_ID"].notna()]
        sizes = multi.groupby("UNIQUE_ID").size()
        assert sizes.value_counts().sort_index().to_dict() == counts
        assert multi["UNIQUE_ID"].tolist() == sorted(multi["UNIQUE_ID"])
        assert sizes.index.tolist() == list(range(1, sum(counts.values()) + 1))
        assert out["UNIQUE_ID"].isna().sum() == len(synth.df_single_row)
        assert out["UNIQUE_ID"].iloc[-len(synth.df_single_row):].isna().all()
        assert list(out.columns) == ["UNIQUE_ID", "pid", "kind", "when", "amount"]
        assert pd.api.types.is_datetime64_any_dtype(out["when"])
        assert calls.count(0) == 2 and calls.count(100) == 2

    def test_counts_above_the_training_counts(self, trained):
        synth = trained[1]
        out = synth.synthesize(num_rows=3, multi_row_category_counts={2: 150, 4: 40})
        sizes = out.groupby("UNIQUE_ID").size().value_counts().sort_index().to_dict()
        assert sizes == {2: 150, 4: 40} and out["UNIQUE_ID"].isna().sum() == 3

    @pytest.mark.parametrize(("kwargs", "arg", "expected", "got"),
                             [({"num_rows": True}, "num_rows", "int", "bool"),
                              ({"num_rows": np.int64(3)}, "num_rows", "int", "numpy.int64"),
                              ({"multi_row_category_counts": [2]}, "multi_row_category_counts",
                               "dict", "list")])
    def test_synthesize_argument_types(self, trained, incorrect_type, kwargs, arg, expected,
                                       got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            trained[1].synthesize(**kwargs)


class TestLifecycle:
    def test_class_surface(self):
        cls = ChronelDifferenceSynthesizer
        assert cls.__doc__ == ("Synthesizer that can learn to generate data from a single "
                               "chronel tabular dataset.")
        assert cls._MIN_COMPATIBLE_VERSION == Version("2.2")
        assert cls.fit is cls.learn and cls.sample is cls.synthesize
        assert str(inspect.signature(cls.synthesize)).startswith(
            "(self, num_rows: 'Optional[int]' = None")

    def test_guards_and_repr(self, capsys):
        only_multi = entities(n=6, sizes=(2, 3))
        synth = ChronelDifferenceSynthesizer(
            ChronelDifferenceTransformer(only_multi, "pid", "when", ["amount"]))
        assert repr(synth).endswith("synth_single_row=None, synth_multi_row=None, )")
        assert synth.df_single_row is synth.time_diff_transformer.df_1_entry_per_group
        with pytest.raises(AssertionError, match=re.escape(
                "Synthesizer has not been extracted. Call .extract() before .learn().")):
            synth.learn()
        with pytest.raises(AssertionError, match=re.escape(
                "Synthesizer has not been trained. Call .learn() before .synthesize().")):
            synth.synthesize()
        synth.extract(num_iterations=3)
        assert capsys.readouterr().out.startswith(
            "Note: No records with just 1 row exist in original data so no records with 1 row "
            "will be produced")
        assert synth.synth_single_row is None and isinstance(synth.synth_multi_row,
                                                              PlexarSynthesizer)
        with pytest.raises(AttributeError, match="df_meta is not set"):
            synth.df_meta

    def test_only_single_rows(self):
        synth = ChronelDifferenceSynthesizer(
            ChronelDifferenceTransformer(entities(n=5, sizes=(1,)), "pid", "when", ["amount"]))
        msg = ("No id in the 'pid' column has more than 1 record associated with it, so this "
               "data is not real chronel data and this synthesizer should not be used on it.")
        with pytest.raises(AssertionError, match=re.escape(msg)):
            synth.extract()
        assert isinstance(synth.synth_single_row, PlexarSynthesizer)
        assert synth.synth_multi_row is None

    def test_export_and_import_are_refused(self, tmp_path):
        synth = ChronelDifferenceSynthesizer(
            ChronelDifferenceTransformer(entities(n=4), "pid", "when", ["amount"]))
        for call in (synth.export_model, ChronelDifferenceSynthesizer.import_model,
                     ChronelDifferenceSynthesizer.check_model_dict_compatibility,
                     lambda: ChronelDifferenceSynthesizer._from_dict({})):
            with pytest.raises(NotImplementedError):
                call()
        with pytest.raises(TypeError):
            synth.export_model(tmp_path / "model.bin", "title")
