import pickle

import numpy as np
import pandas as pd
import pytest

from quillane.metadata.value import String
from quillane.model.models.person import GenderModel
from quillane.transformer.child.gender import GenderTransformer
from quillane.transformer.factory import TransformerFactory


class TestGenderTransformer:
    @pytest.mark.parametrize(
        ("collections", "values", "keys"),
        [({"F": ["Mrs", "Ms"], "M": ["Mr"]}, ["Mr", "Ms", "Dr", None], ["M", "F", None, None]),
         ({"F": ["x"], "M": ["x"]}, ["x"], ["M"]),
         ({}, ["Mr", "Ms"], [None, None]),
         ({"M": ["1"]}, [1, 2], ["M", None])],
        ids=["example", "later-key", "empty", "text-form"],
    )
    def test_transform_in_place(self, collections, values, keys):
        t = GenderTransformer("g", collections)
        df = pd.DataFrame({"g": values, "other": 1})
        assert t.is_fitted() and t.transform(df, produce_nans=True) is df
        assert [None if pd.isna(v) else v for v in df["g"]] == keys
        assert df["other"].tolist() == [1] * len(values)
        kept = df.copy()
        assert t.inverse_transform(df) is df
        pd.testing.assert_frame_equal(df, kept)

    def test_text_form_and_columns(self, incorrect_type):
        t = GenderTransformer("gender", collections={"F": ["Mrs", "Ms"], "M": ["Mr"]})
        assert repr(t) == ('GenderTransformer(name="gender", collections="{\'F\': [\'Mrs\', '
                           '\'Ms\'], \'M\': [\'Mr\']}")')
        assert GenderTransformer("title", {}).in_columns == ["title"]
        assert repr(pickle.loads(pickle.dumps(t))) == repr(t)
        with pytest.raises(TypeError, match=incorrect_type("name", "str", "NoneType")):
            GenderTransformer(None, {})
        with pytest.raises(TypeError, match=incorrect_type("collections", "dict", "list")):
            GenderTransformer("gender", [])

    def test_chain_of_a_gender_model(self):
        meta = String("t")
        values = ["Mrs", "Mr", "Ms", "Dr", "mx"] * 4
        meta.extract(pd.DataFrame({"t": values}))
        model = GenderModel(meta).fit(pd.DataFrame({"t": values}))
        chain = TransformerFactory().create_transformer(model)
        assert [type(c).__name__ for c in chain] == ["GenderTransformer", "CategoricalTransformer"]
        assert chain[0].collections == model.collections
        coded = chain.fit_transform(pd.DataFrame({"t": values}))["t"]
        assert coded.nunique() == 5 and (coded[np.array(values) == "Dr"] == 0).all()
