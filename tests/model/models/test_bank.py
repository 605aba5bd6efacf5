import re

import numpy as np
import pandas as pd
import pytest

from quillane.config import BankLabels
from quillane.metadata.value import Bank
from quillane.model import ModelNotFittedError
from quillane.model.models.bank import BankModel


def model_of(labels, nan_freq=None):
    meta = Bank("bank", labels, nan_freq=nan_freq)
    return BankModel(meta)


class TestBankModel:
    def test_fields_are_cut_from_one_iban(self):
        model = model_of(BankLabels(bic="b", sort_code="s", account="a"), nan_freq=0.0)
        out = model.sample(50, conditions=pd.DataFrame({"x": [1]}))
        assert list(out) == ["bank"] and len(out) == 50
        model.meta.convert_df_for_children(out)
        assert out["b"].str.fullmatch(r"[A-Z]{4}").all()
        assert out["s"].str.fullmatch(r"\d{6}").all() and out["a"].str.fullmatch(r"\d{8}").all()

    def test_unset_labels_and_empty_samples(self):
        model = model_of(BankLabels(account="a"))
        out = model.sample(3)
        model.meta.convert_df_for_children(out)
        assert list(out) == ["a"] and out["a"].str.len().eq(8).all()
        assert len(model.sample(0)) == 0

    @pytest.mark.parametrize(("nan_freq", "produce_nans", "missing"),
                             [(1.0, True, 1.0), (1.0, False, 0.0), (None, True, 0.0),
                              (0.0, True, 0.0)])
    def test_missing_values(self, nan_freq, produce_nans, missing):
        model = model_of(BankLabels(bic="b", sort_code="s"), nan_freq=nan_freq)
        state = np.random.get_state()[1].copy()
        out = model.sample(20, produce_nans=produce_nans)
        model.meta.convert_df_for_children(out)
        assert out.isna().mean().tolist() == [missing, missing]
        if missing == 0.0:
            assert (np.random.get_state()[1] == state).all()

    def test_properties_and_dictionary_form(self):
        model = model_of(BankLabels(bic="b"))
        assert model.labels == BankLabels(bic="b") and model.params == {"bic": "b"}
        with pytest.raises(ModelNotFittedError):
            model.categories
        model.fit(pd.DataFrame({"bank": ["REAL", None]}))
        assert model.categories == []
        d = model.to_dict()
        assert d["meta"]["categories"] == [] and d["meta"]["children"]["b"]["categories"] == []
        back = BankModel.from_dict(d)
        assert type(back) is BankModel and back.meta == model.meta

    @pytest.mark.parametrize(
        ("kwargs", "msg"),
        [({"n": 10.0}, "Argument 'n' has incorrect type (expected int, got float)"),
         ({"n": True}, "Argument 'n' has incorrect type (expected int, got bool)"),
         ({"n": 1, "associations": ()},
          "Argument 'associations' has incorrect type (expected list, got tuple)")],
    )
    def test_argument_types(self, kwargs, msg):
        with pytest.raises(TypeError, match=re.escape(msg)):
            model_of(BankLabels(bic="b")).sample(**kwargs)
        with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
            BankModel.from_dict([])
