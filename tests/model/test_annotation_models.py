import pickle

import numpy as np
import pandas as pd
import pytest

from quillane.config import AddressLabels, BankLabels, PersonLabels
from quillane.metadata import DataFrameMeta, MetaExtractor
from quillane.metadata.value import Address, Bank, Person
from quillane.model import DataFrameModel, ModelFactory
from quillane.model.models import AddressModel, BankModel, GenderModel, PersonModel
from quillane.transformer.factory import TransformerFactory
from quillane.transformer.trivanel import DataFrameTransformer
from quillane.util.unpickling import restricted_loads

TITLES = {"F": {"Mrs", "Ms"}, "M": {"Mr"}}
SECRET_COLUMNS = ["first", "last", "email", "pwd", "phone", "sort", "acct", "bic"]


@pytest.fixture(scope="module")
def raw():
    n = 120
    rng = np.random.default_rng(7)
    gender = rng.choice(["F", "M"], n)
    return pd.DataFrame({
        "id": np.arange(n),
        "gender": gender,
        "title": [rng.choice(sorted(TITLES[g])) for g in gender],
        "country": rng.choice(["GB", "US"], n),
        "first": [f"Realfirst{i}" for i in range(n)],
        "last": [f"Reallast{i}" for i in range(n)],
        "email": [f"real.person{i}@private.example" for i in range(n)],
        "pwd": [f"S3cret!{i:05d}" for i in range(n)],
        "phone": [f"0799{i:07d}" for i in range(n)],
        "postcode": rng.choice(["AB12 3CD", "EC1A 1BB", "M1 4XY"], n),
        "city": [f"Realcity{i % 9}" for i in range(n)],
        "bic": [f"QZ{i % 26:02d}" for i in range(n)],
        "sort": [f"{900000 + i}" for i in range(n)],
        "acct": [f"{90000000 + i}" for i in range(n)],
        "x": rng.normal(size=n),
    })


@pytest.fixture(scope="module")
def fitted(raw):
    annotations = [
        Person("person", PersonLabels(gender="gender", title="title", country="country",
                                      firstname="first", lastname="last", email="email",
                                      password="pwd", mobile_number="phone")),
        Address("address", AddressLabels(postcode="postcode", city="city"), locales=["en_GB"]),
        Bank("bank", BankLabels(bic="bic", sort_code="sort", account="acct")),
    ]
    meta = MetaExtractor.extract(raw, annotations=annotations)
    model = DataFrameModel(meta)
    return meta, model.fit(raw)


def check_sample(out, raw):
    assert len(out) == 1000 and set(out) == set(raw)
    people = out.dropna(subset=["gender"])
    assert set(people["gender"]) == {"F", "M"}
    assert all(t in TITLES[g] for g, t in zip(people["gender"], people["title"]))
    for column in ["first", "last", "email", "pwd"]:
        assert people[column].notna().all()
        assert not set(people[column]) & set(raw[column]), column
    banks = out.dropna(subset=["bic"])
    assert (banks["bic"].str.len() == 4).all() and (banks["sort"].str.len() == 6).all()
    assert (banks["acct"].str.len() == 8).all()
    assert out["postcode"].dropna().str.match(r"[A-Z]{1,2}\d").all()


def test_annotation_models_fit_sample_and_restore(fitted, raw):
    meta, model = fitted
    assert {name: type(m) for name, m in model.items()}["person"] is PersonModel
    assert type(model["address"]) is AddressModel and type(model["bank"]) is BankModel
    assert {name: type(m) for name, m in ModelFactory()(meta).items()} == {
        name: type(m) for name, m in model.items()}
    check_sample(model.sample(1000), raw)

    stored = restricted_loads(pickle.dumps(model.to_dict()))
    restored = DataFrameModel.from_dict(stored)
    check_sample(restored.sample(1000), raw)


def texts_in(obj):
    if isinstance(obj, str):
        yield obj
    elif isinstance(obj, dict):
        for k, v in obj.items():
            yield from texts_in(k)
            yield from texts_in(v)
    elif isinstance(obj, (list, tuple)):
        for v in obj:
            yield from texts_in(v)


def test_no_real_identity_in_stored_forms(fitted, raw):
    meta, model = fitted
    stored = list(texts_in(meta.to_dict())) + list(texts_in(model.to_dict()))
    for column in SECRET_COLUMNS:
        assert not [v for v in raw[column] if any(v in s for s in stored)], column
    assert "Mrs" in stored and "GB" in stored  # the real values that are reused stay


def test_hidden_gender_model_is_encoded_by_its_keys(fitted, raw):
    _, model = fitted
    gender_model = model["person"].hidden_model_gender
    assert type(gender_model) is GenderModel
    hidden = DataFrameModel(DataFrameMeta("hidden", children=[gender_model.meta]),
                            models=[gender_model])
    transformer = TransformerFactory().create_transformers(hidden)
    chain = next(iter(transformer))
    assert [type(c).__name__ for c in chain] == ["GenderTransformer", "CategoricalTransformer"]
    coded = chain.fit_transform(raw[["gender"]].copy())["gender"]
    assert sorted(coded.unique()) == [1, 2]


@pytest.fixture(scope="module")
def caller_frame():
    """Label columns out of the annotations' order, int64 numbers and None cells."""
    rng = np.random.default_rng(5)
    n = 30
    df = pd.DataFrame({
        "street": [f"Street{i % 4}" for i in range(n)], "x": rng.normal(size=n),
        "house": rng.integers(1, 99, n), "city": [f"City{i % 3}" for i in range(n)],
        "postcode": rng.choice(["AB12 3CD", "M1 4XY"], n).astype(object),
        "first": [f"First{i}" for i in range(n)], "gender": rng.choice(["F", "M"], n),
        "acct": rng.integers(10**7, 10**8 - 1, n), "sort": rng.integers(100000, 999999, n),
        "bic": [f"QZBK{i % 5}" for i in range(n)],
    })
    df.loc[[1, 7], "first"] = None
    df.loc[3, "city"] = None
    return df


@pytest.mark.parametrize(
    "fit",
    [lambda model, df: model.fit(df),
     lambda model, df: model.update_model(df),
     lambda model, df: DataFrameTransformer.from_meta(model).fit(df)],
    ids=["DataFrameModel.fit", "DataFrameModel.update_model", "DataFrameTransformer.fit"],
)
def test_the_callers_frame_comes_back_as_it_was(caller_frame, fit):
    annotations = [
        Person("person", PersonLabels(gender="gender", firstname="first")),
        Address("address", AddressLabels(postcode="postcode", city="city", street="street",
                                         house_number="house"), locales=["en_GB"]),
        Bank("bank", BankLabels(bic="bic", sort_code="sort", account="acct")),
    ]
    model = DataFrameModel(MetaExtractor.extract(caller_frame, annotations=annotations))
    model.fit(caller_frame.copy())
    df = caller_frame.copy()
    fit(model, df)
    pd.testing.assert_frame_equal(df, caller_frame)


class Failing(GenderModel):
    def fit(self, df):
        raise RuntimeError("cannot fit")


def test_a_failed_fit_gives_the_frame_back(caller_frame):
    person = Person("person", PersonLabels(gender="gender", firstname="first"))
    meta = MetaExtractor.extract(caller_frame, annotations=[person])
    model = DataFrameModel(meta)
    model["x"] = Failing(meta["x"])
    df = caller_frame.copy()
    with pytest.raises(RuntimeError, match="cannot fit"):
        model.fit(df)
    pd.testing.assert_frame_equal(df, caller_frame)
