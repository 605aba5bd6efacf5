import importlib
import re
import sys
import types

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import MetaExtractor
from quillane.metadata.rules import Association, NanAsValidCategory


@pytest.fixture
def synthesizer_class(monkeypatch):
    """The single-table synthesizer class; a stand-in module where the kit has none yet."""
    try:
        return importlib.import_module("quillane.complex.plexar").PlexarSynthesizer
    except ImportError:
        module = types.ModuleType("quillane.complex.plexar")

        class PlexarSynthesizer:
            def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
                raise AssertionError("replaced in the tests")

        module.PlexarSynthesizer = PlexarSynthesizer
        monkeypatch.setitem(sys.modules, "quillane.complex.plexar", module)
        return PlexarSynthesizer


@pytest.fixture
def generated(monkeypatch, synthesizer_class):
    """Makes every synthesize call of the class return the frame put in the list."""
    out = []
    monkeypatch.setattr(synthesizer_class, "synthesize", lambda self, *args, **kwargs: out[0].copy())
    return out


@pytest.fixture
def df():
    return pd.DataFrame(
        {
            "colour": ["red", None, "green", "red"],
            "size": pd.Categorical(["s", "m", None, "s"]),
            "price": [1.0, 2.0, np.nan, 4.0],
        }
    )


def test_construction(incorrect_type):
    block = NanAsValidCategory()
    assert (block.original_extract, block.original_synthesize, block.columns_to_process) == (None, None, None)
    assert re.fullmatch(r"__DREMMOTH_[0-9a-f]{32}__", block.placeholder)
    assert NanAsValidCategory().placeholder != block.placeholder
    rules = [Association(associations=["colour", "size"], nan_associations=["price"]), Association(["x"])]
    assert NanAsValidCategory(rules).columns_to_process == ["colour", "size", "price", "x"]
    assert NanAsValidCategory([]).columns_to_process == []
    with pytest.raises(TypeError, match=incorrect_type("associations", "list", "tuple")):
        NanAsValidCategory(())


def test_missing_values_become_a_category(df, generated, synthesizer_class):
    before = (MetaExtractor.extract, synthesizer_class.synthesize)
    block = NanAsValidCategory([Association(associations=["colour", "size"])])
    with block as entered:
        assert entered is block
        meta = MetaExtractor.extract(df)
        generated.append(pd.DataFrame({"colour": ["red", block.placeholder], "price": [1.0, 2.0]}))
        out = synthesizer_class.__new__(synthesizer_class).synthesize(2)
    placeholder = block.placeholder
    assert meta["colour"].categories == sorted(["red", "green", placeholder])
    assert placeholder in meta["size"].categories and meta["price"].nan_freq == 0.25
    assert out["colour"].isna().tolist() == [False, True]
    assert df.isna().sum().tolist() == [1, 1, 1]
    assert (MetaExtractor.extract, synthesizer_class.synthesize) == before
    assert (block.original_extract, block.original_synthesize) == before


def test_without_associations_every_column_is_filled(df, generated, synthesizer_class):
    with NanAsValidCategory() as block:
        meta = MetaExtractor.extract(df=df)
        generated.append(pd.DataFrame({"colour": [block.placeholder], "price": [block.placeholder]}))
        out = synthesizer_class.__new__(synthesizer_class).synthesize(1)
    assert block.placeholder in meta["price"].categories
    assert out.isna().all().all()


def test_empty_associations_change_nothing(df, generated, synthesizer_class):
    with NanAsValidCategory([]) as block:
        meta = MetaExtractor.extract(df)
        generated.append(pd.DataFrame({"colour": [block.placeholder]}))
        out = synthesizer_class.__new__(synthesizer_class).synthesize(1)
    assert meta["colour"].nan_freq == 0.25 and out["colour"].tolist() == [block.placeholder]


def test_missing_columns(df, generated, synthesizer_class):
    with NanAsValidCategory([Association(associations=["nope"])]):
        with pytest.raises(KeyError, match=re.escape("A column in the association is not present in the dataframe: 'nope'")):
            MetaExtractor.extract(df)
    with NanAsValidCategory([Association(associations=["nope", "colour"])]) as block:
        generated.append(pd.DataFrame({"colour": [block.placeholder]}))
        assert synthesizer_class.__new__(synthesizer_class).synthesize(1)["colour"].isna().all()


def test_entry_points_come_back_after_an_exception(df, synthesizer_class):
    before = (MetaExtractor.extract, synthesizer_class.synthesize)
    with pytest.raises(ZeroDivisionError):
        with NanAsValidCategory():
            assert MetaExtractor.extract is not before[0]
            1 / 0
    assert (MetaExtractor.extract, synthesizer_class.synthesize) == before


def test_blocks_are_not_reentrant(synthesizer_class):
    before = (MetaExtractor.extract, synthesizer_class.synthesize)
    block = NanAsValidCategory()
    with pytest.raises(RuntimeError, match="was not entered"):
        block.__exit__(None, None, None)
    with block:
        with pytest.raises(RuntimeError, match="already active"):
            block.__enter__()
    with pytest.raises(RuntimeError, match="was not entered"):
        block.__exit__(None, None, None)
    assert (MetaExtractor.extract, synthesizer_class.synthesize) == before
    with block:  # entered again after it was left
        pass
    assert (MetaExtractor.extract, synthesizer_class.synthesize) == before


def test_nested_blocks(df, generated, synthesizer_class):
    before = (MetaExtractor.extract, synthesizer_class.synthesize)
    with NanAsValidCategory() as outer:
        with NanAsValidCategory([Association(associations=["colour"])]) as inner:
            meta = MetaExtractor.extract(df)
            generated.append(pd.DataFrame({"c": [outer.placeholder, inner.placeholder, "x"]}))
            both = synthesizer_class.__new__(synthesizer_class).synthesize(3)
        only_outer = synthesizer_class.__new__(synthesizer_class).synthesize(3)
    assert inner.placeholder in meta["colour"].categories and outer.placeholder in meta["size"].categories
    assert both["c"].isna().tolist() == [True, False, False]
    assert only_outer["c"].tolist()[1:] == [inner.placeholder, "x"]
    assert (MetaExtractor.extract, synthesizer_class.synthesize) == before


def test_a_failing_install_restores_the_first_entry_point(monkeypatch, synthesizer_class):
    before = MetaExtractor.extract

    class Locked(type):
        def __setattr__(cls, name, value):
            raise AttributeError("locked")

    locked = Locked("PlexarSynthesizer", (), {"synthesize": lambda self, n: None})
    module = types.ModuleType("quillane.complex.plexar")
    module.PlexarSynthesizer = locked
    monkeypatch.setitem(sys.modules, "quillane.complex.plexar", module)
    with pytest.raises(AttributeError, match="locked"):
        NanAsValidCategory().__enter__()
    assert MetaExtractor.extract is before


def test_the_kit_synthesizer():
    plexar = pytest.importorskip("quillane.complex.plexar")
    cls = plexar.PlexarSynthesizer
    before = cls.synthesize
    with pytest.raises(KeyError):
        with NanAsValidCategory() as block:
            assert cls.synthesize is not before and block.original_synthesize is before
            raise KeyError("stop")
    assert cls.synthesize is before
