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
