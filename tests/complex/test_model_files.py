"""Model export files read back by PlexarSynthesizer.import_model: real ones load and generate;
crafted ones are refused in a separate process under a memory cap, so that a crash or a runaway
allocation fails one case, not the run."""
import contextlib
import copy
import io
import json
import lzma
import os
import random
import re
import sys

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from faker import Faker

import quillane
from quillane import MetaExtractor, PlexarSynthesizer
from quillane.common.gostrand import BinarySerializeException, CompressionType, ModelBinary
from quillane.config import (AddressLabels, AddressModelConfig, BankLabels, CompanyLabels,
                             PersonLabels, PlexarConfig)
from quillane.metadata.value import JSON, Address, Bank, Company, FormattedString, Person
from quillane.model import DataFrameModel
from quillane.model.models import (AddressModel, BankModel, CountryModel, DeepCategorical,
                                   Enumeration, FormattedStringModel, GenderModel, Histogram,
                                   KernelDensityEstimate, PersonModel, PostcodeModel,
                                   SequentialFormattedString)
from quillane.metadata import DataFrameMeta
from quillane.transformer.child import DTypeTransformer, NanTransformer, QuantileTransformer
from quillane.transformer.trivanel import DataFrameTransformer



def real_table(name):
    """A table of the shared data folder, which lies beside the repository or one level up."""
    here = os.path.dirname(os.path.abspath(__file__))
    for up in (3, 4):
        path = os.path.join(here, *[".."] * up, "shared", "data", name)
        if os.path.exists(path):
            return pd.read_csv(path)
    pytest.skip(f"the shared table {name} is not here")


def frame(n=48, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(3.0, 1.0, n)
    x[::6] = np.nan
    return pd.DataFrame({"c": rng.choice(["a", "b"], n).astype(object), "x": x,
                         "n": rng.permutation(1000)[:n]})


def trained(df, steps=5):
    tf.random.set_seed(0)
    config = PlexarConfig(capacity=8, num_layers=1, latent_size=2, batch_size=16)
    synth = PlexarSynthesizer(MetaExtractor.extract(df), config=config)
    with contextlib.redirect_stdout(io.StringIO()):
        synth.learn(df, num_iterations=steps)
    return synth


def file_of(variables, compression=CompressionType.NONE):
    buf = io.BytesIO()
    ModelBinary.from_model_dict(variables, body_compression=compression).serialize(buf)
    return buf.getvalue()


@pytest.fixture(scope="module")
def stored():
    synth = trained(frame())
    v = synth._get_variables()
    v["version"] = quillane.__version__
    return synth, v


def test_export_reads_back_and_generates(stored, tmp_path):
    synth, _ = stored
    path = tmp_path / "model.bin"
    with open(path, "wb") as f:
        synth.export_model(f)
    loaded = PlexarSynthesizer.import_model(str(path))
    out = loaded.synthesize(20)
    assert list(out.columns) == ["c", "x", "n"] and len(out) == 20


@pytest.mark.slow
def test_a_trained_export_of_a_real_table(tmp_path):
    df = real_table("pbc.csv")
    synth = trained(df, steps=20)
    buf = io.BytesIO()
    synth.export_model(buf)
    loaded = PlexarSynthesizer.import_model(io.BytesIO(buf.getvalue()))
    for a, b in zip(loaded._engine.get_weights(), synth._engine.get_weights()):
        np.testing.assert_array_equal(a, b)
    out = loaded.synthesize(50)
    assert list(out.columns) == list(df.columns) and len(out) == 50


def test_a_category_the_learnt_rows_lack_reads_back():
    """The meta of a wider table than the rows learnt: the engine keeps a slot for 'z', which
    the transformer never saw, so no share was learnt for it and the file is sound."""
    df = frame()
    df.loc[:5, "c"] = "z"
    synth = PlexarSynthesizer(MetaExtractor.extract(df),
                              config=PlexarConfig(capacity=8, num_layers=1, latent_size=2,
                                                  batch_size=16))
    synth.learn(df[df["c"] != "z"], num_iterations=5, verbose=0)
    out = read_back(synth).synthesize(30)
    assert set(out["c"].dropna()) <= {"a", "b"} and len(out) == 30


# ---- every annotation kind and every column model as an override, exported and read back

N = 40
PERSON_LABELS = {"gender": "gender", "title": "title", "country": "country", "firstname": "first",
                 "lastname": "last", "fullname": "full", "email": "email", "username": "user",
                 "password": "pwd", "mobile_number": "mobile", "home_number": "home",
                 "work_number": "work"}
ADDRESS_LABELS = {"postcode": "postcode", "city": "city", "street": "street",
                  "house_number": "house", "flat": "flat"}


@pytest.fixture(scope="module")
def people():
    """Persons, addresses, bank accounts, companies and JSON cells, with int64 house numbers,
    sort codes and accounts, missing cells, and text cells that are NumPy str_ values."""
    rng = np.random.default_rng(3)
    gender = rng.choice(["F", "M"], N)
    df = pd.DataFrame({
        "gender": gender, "title": np.where(gender == "F", "Mrs", "Mr").astype(object),
        "country": rng.choice(["GB", "US"], N).astype(object),
        "first": [f"First{i}" for i in range(N)], "last": [f"Last{i % 7}" for i in range(N)],
        "full": [f"First{i} Last{i}" for i in range(N)],
        "email": [f"p{i}@mail.example" for i in range(N)], "user": [f"user{i}" for i in range(N)],
        "pwd": [f"pw{i:06d}" for i in range(N)], "mobile": [f"0799{i:07d}" for i in range(N)],
        "home": [f"0199{i:07d}" for i in range(N)], "work": [f"0299{i:07d}" for i in range(N)],
        "postcode": rng.choice(["AB12 3CD", "EC1A 1BB", "M1 4XY"], N).astype(object),
        "city": [f"City{i % 5}" for i in range(N)], "street": [f"Street{i % 9}" for i in range(N)],
        "house": rng.integers(1, 300, N), "flat": [f"Flat {i % 4}" for i in range(N)],
        "bic": [f"QZBK{i % 26:02d}" for i in range(N)], "sort": rng.integers(100000, 999999, N),
        "acct": rng.integers(10**7, 10**8 - 1, N),
        "cname": [f"Firm{i % 6}" for i in range(N)],
        "csuffix": rng.choice(["Ltd", "plc"], N).astype(object),
        "cfull": [f"Firm{i % 6} Ltd" for i in range(N)],
        "ccountry": rng.choice(["GB", "US"], N).astype(object),
        "j": [json.dumps({"a": i % 3, "b": {"c": f"v{i % 2}"}}) for i in range(N)],
        "code": [f"X{i % 10}" for i in range(N)], "seq": [f"ID{i:04d}" for i in range(N)],
        "n": np.arange(N) * 3 + 7, "x": rng.normal(size=N),
        "s": list(np.array(["abc", "de", "fghi"])[rng.integers(0, 3, N)]),
        "ids": [str(2 * i + 1) for i in range(N)],
        "label": rng.choice([str(i) for i in range(1, 13)], N).astype(object),
    })
    df.loc[[2, 9], "first"] = None
    df.loc[5, "street"] = None
    return df


def person(*labels):
    return lambda: [Person("person", PersonLabels(**{k: PERSON_LABELS[k] for k in labels}))]


def address():
    return [Address("address", AddressLabels(**ADDRESS_LABELS), locales=["en_GB"])]


def bank():
    return [Bank("bank", BankLabels(bic="bic", sort_code="sort", account="acct"))]


def company(locales=None, **labels):
    return lambda: [Company("company", labels=CompanyLabels(**labels), locales=locales)]


NAMES = [k for k in PERSON_LABELS if k not in ("gender", "title", "country")]
EVERY_PERSON_COLUMN = list(PERSON_LABELS.values())
COMPANY = {"name": "cname", "suffix": "csuffix", "country": "ccountry"}

# (id, annotations, meta type overrides, model type overrides, columns): each annotation kind,
# the labels that bring hidden models into the engine, and each column model kind as an override.
ROUND_TRIPS = [
    ("person-gender", person("gender", "firstname"), None, None, ["first", "gender", "x"]),
    ("person-title", person("title", "lastname"), None, None, ["title", "last", "x"]),
    ("person-country", person("country", "email"), None, None, ["email", "country", "x"]),
    ("person-name-and-contact-labels", person(*NAMES), None, None,
     ["x"] + [PERSON_LABELS[k] for k in NAMES]),
    ("person-every-label", person(*PERSON_LABELS), None, None, EVERY_PERSON_COLUMN + ["x"]),
    ("address", address, None, None, ["x", "street", "city", "house", "flat", "postcode"]),
    ("address-country",
     lambda: [Address("address", AddressLabels(postcode="postcode", country="country"))], None,
     None, ["country", "postcode", "x"]),
    ("bank", bank, None, None, ["acct", "x", "sort", "bic"]),
    ("company-full-name", company(full_name="cfull"), None, None, ["cfull", "x"]),
    ("company-country", company(**COMPANY), None, None, ["ccountry", "cname", "csuffix", "x"]),
    ("company-country-locales", company(["en_GB"], **COMPANY), None, None,
     ["cname", "csuffix", "ccountry", "x"]),
    ("json", None, lambda df: [JSON.from_series(df["j"])], None, ["j", "x"]),
    ("numpy-text-cells", None, None, None, ["s", "x"]),
    ("texts-of-numbers", None, None, None, ["ids", "label", "x"]),
    ("kernel-density-estimate", None, None, lambda m: [KernelDensityEstimate(m["n"])],
     ["n", "x"]),
    ("enumeration", None, None, lambda m: [Enumeration(m["n"])], ["n", "x"]),
    ("histogram", None, None, lambda m: [Histogram(m["code"])], ["code", "x"]),
    ("deep-categorical", None, None, lambda m: [DeepCategorical(m["code"])], ["code", "x"]),
    ("formatted-string", None, lambda df: [FormattedString("code", pattern="X[0-9]")],
     lambda m: [FormattedStringModel(m["code"])], ["code", "x"]),
    ("sequential-formatted-string", None,
     lambda df: [FormattedString("seq", pattern="ID[0-9]{4}")],
     lambda m: [SequentialFormattedString(m["seq"])], ["seq", "x"]),
    ("gender-model", None, None, lambda m: [GenderModel(m["title"])], ["title", "x"]),
    ("country-model", None, None, lambda m: [CountryModel(m["country"])], ["country", "x"]),
    ("postcode-model", None, None,
     lambda m: [PostcodeModel(m["postcode"], postcode_label="postcode", locale="en_GB")],
     ["postcode", "x"]),
    ("person-model", person(*PERSON_LABELS), None, lambda m: [PersonModel(m["person"])],
     EVERY_PERSON_COLUMN + ["x"]),
    ("address-model-learning-postcodes", address, None,
     lambda m: [AddressModel(m["address"], config=AddressModelConfig(learn_postcodes=True))],
     ["postcode", "city", "street", "house", "flat", "x"]),
    ("bank-model", bank, None, lambda m: [BankModel(m["bank"])], ["bic", "sort", "acct", "x"]),
]


def seeded(make):
    random.seed(0)
    np.random.seed(0)
    tf.random.set_seed(0)
    Faker.seed(0)
    return make()


def read_back(synth):
    buf = io.BytesIO()
    synth.export_model(buf)
    return PlexarSynthesizer.import_model(io.BytesIO(buf.getvalue()))


@pytest.mark.parametrize(("case", "annotations", "meta_types", "models", "columns"), ROUND_TRIPS,
                         ids=[c[0] for c in ROUND_TRIPS])
def test_every_kind_reads_back_before_and_after_synthesize(people, case, annotations, meta_types,
                                                           models, columns):
    df = people[columns].copy()
    given = df.copy()
    meta = MetaExtractor.extract(df, annotations=annotations() if annotations else None,
                                 type_overrides=meta_types(df) if meta_types else None)
    config = PlexarConfig(capacity=8, num_layers=1, latent_size=2, batch_size=16)
    synth = PlexarSynthesizer(meta, config=config, type_overrides=models(meta) if models else None)
    # No training step: the models, the transformer and the engine's weights are all there.
    synth.learn(df, num_iterations=0, verbose=0)
    pd.testing.assert_frame_equal(df, given)
    for stage in ("before synthesize", "after synthesize"):
        if stage == "after synthesize":
            synth.synthesize(10)
        loaded = read_back(synth)
        pd.testing.assert_frame_equal(loaded._encode_deterministic(df, produce_nans=True),
                                      synth._encode_deterministic(df, produce_nans=True),
                                      obj=f"the reconstruction {stage}")
        out = seeded(lambda: loaded.synthesize(12))
        pd.testing.assert_frame_equal(out, seeded(lambda: synth.synthesize(12)),
                                      obj=f"the generated rows {stage}")
        assert list(out.columns) == columns and out.notna().any().all(), stage


class Unstorable(Histogram):
    """A column model of the caller's own: the kit's loader admits no class outside the kit."""


def test_export_that_would_not_read_back_is_not_written(stored):
    synth, _ = stored
    kept = synth.type_overrides
    synth.type_overrides = [Unstorable(synth.df_meta["c"])]
    buf = io.BytesIO()
    try:
        msg = ("The synthesizer's export would not read back, so it was not written: Refused to "
               f"load '{__name__}.Unstorable' from pickled data")
        with pytest.raises(BinarySerializeException, match=re.escape(msg)):
            synth.export_model(buf)
    finally:
        synth.type_overrides = kept
    assert buf.getvalue() == b""


# ---- crafted files


def with_network(v, which="encoder", **entries):
    v = copy.deepcopy(v)
    v["engine"]["config"][which]["config"].update(entries)
    return v


def shared_lists(levels):
    """A list holding the one before it twice, levels deep: 2**levels items to walk."""
    x = []
    for _ in range(levels):
        x = [x, x]
    return x


def with_transformer(v, make):
    v = dict(v)
    t = DataFrameTransformer.from_dict(v["df_transformer"])
    v["df_transformer"] = make(t).to_dict()
    return v


def first_quantile_map(t):
    for column in t.transformers:
        for step in column.transformers:
            if type(step).__name__ == "QuantileTransformer":
                return step
    raise AssertionError("no quantile map")


def nan_quantiles(t):
    t = copy.deepcopy(t)
    first_quantile_map(t)._transformer.quantiles_[1, 0] = np.nan
    return t


def scaled_by(scale):
    def make(t):
        t = copy.deepcopy(t)
        first_quantile_map(t)._scale = scale
        return t
    return make


def renamed_transformer(_):
    df = frame().rename(columns={"x": "y"})
    t = DataFrameTransformer.from_meta(DataFrameModel(MetaExtractor.extract(df)))
    return t.fit(df)


def text_casts(*transformers):
    return DataFrameTransformer(DataFrameMeta("shallow_dtypes"),
                                transformers=list(transformers)).to_dict()


def lzma_bomb(size=1 << 30):
    packer = lzma.LZMACompressor(preset=0)
    zeros = bytes(1 << 24)
    body = b"".join(packer.compress(zeros) for _ in range(size // len(zeros))) + packer.flush()
    binary = ModelBinary(body_compression=CompressionType.LZMA)
    binary.body = body
    buf = io.BytesIO()
    binary.serialize(buf)
    return buf.getvalue()


def with_entry(v, key, value):
    v = dict(v)
    v[key] = value
    return v


def with_meta(v, **entries):
    v = copy.deepcopy(v)
    v["df_meta"].update(entries)
    return v


def with_missing_share(v, share):
    v = copy.deepcopy(v)
    v["df_meta"]["children"]["x"]["nan_freq"] = share
    return v


def with_float_weights(v, make):
    v = copy.deepcopy(v)
    v["engine"]["weights"] = [make(w) if w.dtype.kind == "f" else w
                              for w in v["engine"]["weights"]]
    return v


def with_weight(v, i, make):
    v = copy.deepcopy(v)
    v["engine"]["weights"][i] = make(v["engine"]["weights"][i].copy())
    return v


def nan_at_first(w):
    w.flat[0] = np.nan
    return w


def with_categories_of_c(v, categories):
    """Every stored meta of column c with other categories, as an edit of the one list that
    the pickle shares between them gives."""
    v = copy.deepcopy(v)
    v["df_meta"]["children"]["c"]["categories"] = categories
    for key in ("df_model", "df_model_deep"):
        v[key]["meta"]["children"]["c"]["categories"] = categories
        v[key]["children"]["c"]["meta"]["categories"] = categories
    return v


def decoding_only_a(t):
    t = copy.deepcopy(t)
    (codes,) = [s for c in t.transformers if c.name == "c" for s in c.transformers]
    codes.categories_ = codes.categories_[:1]
    return t


def with_output_of_x(v, **entries):
    """The stored value of the number column x with other output settings."""
    v = copy.deepcopy(v)
    v["engine"]["config"]["df_value"]["values"]["x"]["config"].update(entries)
    return v


def rising_map(knots, at=None, to=None):
    """A map of `knots` rising knots, the first map knot replaced by `at` and the last code by
    `to` where given."""
    xs, ys = list(np.linspace(-3.0, 3.0, knots)), list(np.linspace(-2.0, 2.0, knots))
    xs[0] = xs[0] if at is None else at
    ys[-1] = ys[-1] if to is None else to
    return (xs, ys)


def beyond_float32(w):
    w = w.astype(np.float64)
    w.flat[0] = 1e300
    return w


def with_noise(v, key, make):
    v = copy.deepcopy(v)
    v["engine"][key] = make(v["engine"][key].copy())
    return v


def decoding_c_as(categories):
    def make(t):
        t = copy.deepcopy(t)
        (codes,) = [s for c in t.transformers if c.name == "c" for s in c.transformers]
        codes.categories_ = categories
        return t
    return make


STORED_FIELD = "; expected a finite number within float32's range."
MAP_FORM = "; expected two lists of one length, 2 to 260 numbers each."
KNOTS_ORDER = "; expected the first rising strictly in float32 and the second never falling."
CODE_RANGE = "; expected a number from -1048576.0 to 1048576.0, as calibration makes."
SCALE_RANGE = "; expected a number above 0 and at most 1048576000000.0, as calibration makes."
STEP_RANGE = ", not a whole number from 0 to 2**63 - 1."

_PBC = {}


def pbc_variables():
    """The variables of pbc, with a text column of numbers, learnt for 5 steps; made once."""
    if not _PBC:
        df = real_table("pbc.csv")
        df["bili_text"] = df["bili"].map("{:.2f}".format)
        v = trained(df)._get_variables()
        v["version"] = quillane.__version__
        _PBC["v"] = v
    return _PBC["v"]


def with_step_field(column, kind, field, value):
    """pbc's file with one field of the `kind` transformer of `column` set to `value`."""

    def edit(t):
        t = copy.deepcopy(t)
        for chain in t.transformers:
            for step in chain.transformers if chain.name == column else []:
                if isinstance(step, kind):
                    setattr(step, field, value)
                    return t
        raise AssertionError(f"no {kind.__name__} of {column}")

    return file_of(with_transformer(pbc_variables(), edit))


def with_dtype_field(column, field, value):
    return with_step_field(column, DTypeTransformer, field, value)


def with_quantile_field(column, field, value):
    return with_step_field(column, QuantileTransformer, field, value)


# (id, how the file is made, (outcome, a part of the message)); the outcome is the name of the
# exception raised, or "loaded" when the synthesizer loaded and generated.
CRAFTED = [
    ("intact", lambda v: file_of(v), ("loaded", "")),
    ("intact-compressed", lambda v: file_of(v, CompressionType.LZMA), ("loaded", "")),
    ("body-inflating-to-a-gigabyte", lambda v: lzma_bomb(),
     ("BinaryDeserializeException", "The model body inflates to more than 67108864 bytes")),
    ("layer-of-a-billion", lambda v: file_of(with_network(v, layer_sizes=[10**9, 128])),
     ("BinaryDeserializeException", "configuration builds weights of more elements than the")),
    ("depth-of-ten-thousand", lambda v: file_of(with_network(v, depths=10_000)),
     ("BinaryDeserializeException", "configuration builds more weights than the")),
    ("blocks-of-ten-thousand", lambda v: file_of(with_network(v, layer_sizes=[8] * 10_000)),
     ("BinaryDeserializeException", "configuration builds more weights than the")),
    ("weight-shapes", lambda v: file_of(with_network(v, "decoder", layer_sizes=[7])),
     ("BinaryDeserializeException", "has the shape (2, 8), but its configuration builds (2, 7)")),
    ("unknown-activation", lambda v: file_of(with_network(v, activation="gelu")),
     ("BinaryDeserializeException",
      "The stored engine's encoder names the activation 'gelu', which ResnetTransformation")),
    ("size-not-an-int", lambda v: file_of(with_network(v, input_size=8.5)),
     ("BinaryDeserializeException", "expected a positive int and a non-empty list of them")),
    ("shared-references-in-the-config",
     lambda v: file_of(with_entry(v, "config", {**v["config"], "activation": shared_lists(40)})),
     ("BinaryDeserializeException", "it shares references so that a walk of its objects")),
    ("meta-of-other-columns",
     lambda v: file_of(with_entry(v, "df_meta",
                                  MetaExtractor.extract(frame().assign(z=1)).to_dict())),
     ("BinaryDeserializeException",
      "The stored models cover other columns than the stored meta: it lacks ['z'].")),
    ("transformer-of-other-columns", lambda v: file_of(with_transformer(v, renamed_transformer)),
     ("BinaryDeserializeException", "it lacks ['x'] and adds ['y']")),
    ("transformer-list-empty",
     lambda v: file_of(with_transformer(
         v, lambda t: DataFrameTransformer(t.meta, transformers=[]))),
     ("BinaryDeserializeException", "holds transformers for other columns than the engine models: "
                                    "it lacks ['c', 'x', 'n'].")),
    ("transformer-list-short",
     lambda v: file_of(with_transformer(
         v, lambda t: DataFrameTransformer(t.meta, transformers=t.transformers[:-1]))),
     ("BinaryDeserializeException", "it lacks ['n'].")),
    ("quantiles-missing-value", lambda v: file_of(with_transformer(v, nan_quantiles)),
     ("BinaryDeserializeException",
      "the quantiles of a QuantileTransformer are not all finite numbers")),
    ("quantile-units-text", lambda v: file_of(with_transformer(v, scaled_by("x"))),
     ("BinaryDeserializeException", "The stored transformer of 'x' maps in units of 'x', not a "
                                    "power of two from 2 to 2**136.")),
    ("quantile-units-not-a-power-of-two", lambda v: file_of(with_transformer(v, scaled_by(3.0))),
     ("BinaryDeserializeException", "maps in units of 3.0, not a power of two")),
    ("quantile-units-beyond-float32",
     lambda v: file_of(with_transformer(v, scaled_by(2.0 ** 300))),
     ("BinaryDeserializeException", "maps in units of 2.037035976334486e+90, not a power of two")),
    ("meta-columns-short", lambda v: file_of(with_meta(v, columns=["c", "x"])),
     ("BinaryDeserializeException", "The stored meta's columns are other than the raw columns "
                                    "of the stored models: it lacks ['n'].")),
    ("meta-columns-repeated", lambda v: file_of(with_meta(v, columns=["c", "x", "n", "x"])),
     ("BinaryDeserializeException", "The stored meta's columns are other than the raw columns "
                                    "of the stored models: it repeats or reorders them.")),
    ("meta-columns-renamed", lambda v: file_of(with_meta(v, columns=["c", "x", "bilirubin"])),
     ("BinaryDeserializeException", "it lacks ['n'] and adds ['bilirubin'].")),
    ("meta-columns-not-a-list", lambda v: file_of(with_meta(v, columns="cxn")),
     ("BinaryDeserializeException",
      "The stored meta's columns are 'cxn', not a list of column names.")),
    ("missing-share-above-one", lambda v: file_of(with_missing_share(v, 2.0)),
     ("BinaryDeserializeException",
      "The stored meta of 'x' has the missing-value share 2.0, not a number from 0 to 1.")),
    ("missing-share-not-a-number", lambda v: file_of(with_missing_share(v, float("nan"))),
     ("BinaryDeserializeException", "has the missing-value share nan, not a number")),
    ("casts-of-an-engine-column",
     lambda v: file_of(with_entry(v, "shallow_dtypes", text_casts(DTypeTransformer("n", "int64")))),
     ("BinaryDeserializeException", "The stored casts of independent text numbers name other "
                                    "columns than the independent models: ['n'].")),
    ("casts-of-another-kind",
     lambda v: file_of(with_entry(v, "shallow_dtypes", text_casts(NanTransformer("n")))),
     ("BinaryDeserializeException",
      "The stored casts of independent text numbers are not a list of DTypeTransformer.")),
    ("epsilon-text", lambda v: file_of(with_entry(v, "epsilon", "x")),
     ("BinaryDeserializeException",
      "The stored epsilon is 'x', not None or a number of at least 0.")),
    ("type-overrides-text", lambda v: file_of(with_entry(v, "type_overrides", "x")),
     ("BinaryDeserializeException",
      "The stored type_overrides are 'x', not None or a list of column models.")),
    ("type-overrides-of-numbers", lambda v: file_of(with_entry(v, "type_overrides", [3])),
     ("BinaryDeserializeException", "The stored type_overrides are [3], not None or a list")),
    ("privacy-flag-text", lambda v: file_of(with_entry(v, "differential_privacy", "yes")),
     ("BinaryDeserializeException",
      "The stored differential_privacy is 'yes', not True or False.")),
    ("version-from-the-future", lambda v: file_of(with_entry(v, "version", "999")),
     ("IncompatibleSynthesizerVersion",
      f"Attemped to load model with version: 999, newer than this kit. Required: >= 2.8 and "
      f"<= {quillane.__version__}")),
    ("version-not-a-version", lambda v: file_of(with_entry(v, "version", "abc")),
     ("IncompatibleSynthesizerVersion",
      "Attemped to load model with version: 'abc', which is not a version number. "
      "Required: >= 2.8")),
    ("weights-all-missing-values",
     lambda v: file_of(with_float_weights(v, lambda w: np.full_like(w, np.nan))),
     ("BinaryDeserializeException",
      "The stored engine's weight 0 holds values that are not finite numbers.")),
    ("weights-all-infinite",
     lambda v: file_of(with_float_weights(v, lambda w: np.full_like(w, np.inf))),
     ("BinaryDeserializeException",
      "The stored engine's weight 0 holds values that are not finite numbers.")),
    ("weight-one-missing-value", lambda v: file_of(with_weight(v, 5, nan_at_first)),
     ("BinaryDeserializeException",
      "The stored engine's weight 5 holds values that are not finite numbers.")),
    ("categories-shortened", lambda v: file_of(with_categories_of_c(v, ["a"])),
     ("BinaryDeserializeException",
      "The stored model of 'c' lists the categories ['a'], but the stored engine draws 2 of "
      "them.")),
    ("categories-lengthened", lambda v: file_of(with_categories_of_c(v, ["a", "b", "z"])),
     ("BinaryDeserializeException",
      "The stored model of 'c' lists the categories ['a', 'b', 'z'], but the stored engine "
      "draws 2 of them.")),
    ("transformer-categories-shortened",
     lambda v: file_of(with_transformer(v, decoding_only_a)),
     ("BinaryDeserializeException",
      "The stored transformer of 'c' decodes the categories ['a'], but the stored engine learnt "
      "a share of the code 2.")),
    # The stored output settings of a number column, the engine's weights and noise, and the
    # categories a transformer decodes: each read as the engine computes with it.
    ("map-of-the-most-knots-learnt", lambda v: file_of(with_output_of_x(
        v, output_map=rising_map(260))), ("loaded", "")),
    ("map-of-one-knot-too-many", lambda v: file_of(with_output_of_x(
        v, output_map=rising_map(261))),
     ("BinaryDeserializeException",
      "The stored value of 'x' has an output_map of 261 knots" + MAP_FORM)),
    ("map-of-a-hundred-thousand-knots", lambda v: file_of(with_output_of_x(
        v, output_map=rising_map(100_000))),
     ("BinaryDeserializeException", "has an output_map of 100000 knots")),
    ("map-of-one-list", lambda v: file_of(with_output_of_x(v, output_map=[[0.0, 1.0]])),
     ("BinaryDeserializeException", "The stored value of 'x' has the output_map [[0.0, 1.0]]"
                                    + MAP_FORM)),
    ("map-of-lists-of-two-lengths", lambda v: file_of(with_output_of_x(
        v, output_map=([0.0, 1.0, 2.0], [0.0, 1.0]))),
     ("BinaryDeserializeException", "has an output_map of 3 and 2 knots")),
    ("map-knot-beyond-float32", lambda v: file_of(with_output_of_x(
        v, output_map=rising_map(40, at=-3.5e38))),
     ("BinaryDeserializeException",
      "The stored value of 'x' has the output_map knot -3.5e+38" + STORED_FIELD)),
    ("map-code-of-1e300", lambda v: file_of(with_output_of_x(
        v, output_map=rising_map(40, to=1e300))),
     ("BinaryDeserializeException", "has the output_map knot 1e+300" + STORED_FIELD)),
    ("map-knot-text", lambda v: file_of(with_output_of_x(
        v, output_map=(["a", "b"], [0.0, 1.0]))),
     ("BinaryDeserializeException", "has the output_map knot 'a'" + STORED_FIELD)),
    ("map-knots-falling", lambda v: file_of(with_output_of_x(
        v, output_map=([1.0, 0.0], [0.0, 1.0]))),
     ("BinaryDeserializeException",
      "The stored value of 'x' has the output_map knots [1.0, 0.0] and [0.0, 1.0]"
      + KNOTS_ORDER)),
    ("map-knots-one-in-float32", lambda v: file_of(with_output_of_x(
        v, output_map=([1.0, 1.0 + 1e-12, 2.0], [0.0, 1.0, 2.0]))),
     ("BinaryDeserializeException", KNOTS_ORDER)),
    ("map-codes-falling", lambda v: file_of(with_output_of_x(
        v, output_map=([0.0, 1.0], [1.0, 0.0]))),
     ("BinaryDeserializeException", KNOTS_ORDER)),
    ("map-spanning-beyond-float32", lambda v: file_of(with_output_of_x(
        v, output_map=([0.0, 1.0], [-3e38, 3e38]))),
     ("BinaryDeserializeException", "spanning more than float32's range.")),
    ("output-min-of-1.7e308", lambda v: file_of(with_output_of_x(v, output_min=-1.7e308)),
     ("BinaryDeserializeException",
      "The stored value of 'x' has the output_min -1.7e+308" + STORED_FIELD)),
    ("output-max-of-1.7e308", lambda v: file_of(with_output_of_x(v, output_max=1.7e308)),
     ("BinaryDeserializeException", "has the output_max 1.7e+308" + STORED_FIELD)),
    ("output-range-wider-than-float32-folds", lambda v: file_of(with_output_of_x(
        v, output_min=-3e38, output_max=3e38)),
     ("BinaryDeserializeException", "has the output_min -3e+38" + CODE_RANGE)),
    ("output-range-reversed", lambda v: file_of(with_output_of_x(
        v, output_min=2.0, output_max=-2.0)),
     ("BinaryDeserializeException", "The stored value of 'x' does not build: The "
                                    "'output_min' parameter of ContinuousValue must not exceed")),
    ("output-scale-of-1e308", lambda v: file_of(with_output_of_x(v, output_scale=1e308)),
     ("BinaryDeserializeException", "has the output_scale 1e+308" + STORED_FIELD)),
    ("output-scale-negative", lambda v: file_of(with_output_of_x(v, output_scale=-1.0)),
     ("BinaryDeserializeException", "has the output_scale -1.0" + SCALE_RANGE)),
    ("output-shift-of-1e300", lambda v: file_of(with_output_of_x(v, output_shift=1e300)),
     ("BinaryDeserializeException", "has the output_shift 1e+300" + STORED_FIELD)),
    ("output-shift-of-an-int-beyond-a-double",
     lambda v: file_of(with_output_of_x(v, output_shift=10**400)),
     ("BinaryDeserializeException", "has the output_shift 1000")),
    ("output-shift-true", lambda v: file_of(with_output_of_x(v, output_shift=True)),
     ("BinaryDeserializeException", "has the output_shift True" + STORED_FIELD)),
    # Output settings and step counters within float32 that calibration and learning never
    # make: each turned every drawn number into one value, or failed in TensorFlow.
    ("output-min-of-1.7e38", lambda v: file_of(with_output_of_x(v, output_min=-1.7e38)),
     ("BinaryDeserializeException",
      "The stored value of 'x' has the output_min -1.7e+38" + CODE_RANGE)),
    ("output-max-of-1.7e38", lambda v: file_of(with_output_of_x(v, output_max=1.7e38)),
     ("BinaryDeserializeException", "has the output_max 1.7e+38" + CODE_RANGE)),
    ("output-bounds-at-the-largest-code", lambda v: file_of(with_output_of_x(
        v, output_min=-2.0 ** 20, output_max=2.0 ** 20)), ("loaded", "")),
    ("output-scale-zero", lambda v: file_of(with_output_of_x(v, output_scale=0.0)),
     ("BinaryDeserializeException", "has the output_scale 0.0" + SCALE_RANGE)),
    ("output-scale-of-3.4e38", lambda v: file_of(with_output_of_x(v, output_scale=3.4e38)),
     ("BinaryDeserializeException", "has the output_scale 3.4e+38" + SCALE_RANGE)),
    ("output-shift-of-3e38", lambda v: file_of(with_output_of_x(v, output_shift=3e38)),
     ("BinaryDeserializeException",
      "has the output_shift 3e+38; expected a number from -2097152.0 to 2097152.0 for the "
      "output_scale 1.0, as calibration makes.")),
    ("output-shift-within-its-scale", lambda v: file_of(with_output_of_x(
        v, output_scale=1e6, output_shift=-1e12)), ("loaded", "")),
    ("global-step-text", lambda v: file_of(with_entry(v, "global_step", "x")),
     ("BinaryDeserializeException", "The stored global_step is 'x'" + STEP_RANGE)),
    ("global-step-of-1e30", lambda v: file_of(with_entry(v, "global_step", 10**30)),
     ("BinaryDeserializeException",
      "The stored global_step is 1000000000000000000000000000000" + STEP_RANGE)),
    ("global-step-negative", lambda v: file_of(with_entry(v, "global_step", np.int64(-1))),
     ("BinaryDeserializeException", "The stored global_step is np.int64(-1)")),
    ("global-step-float", lambda v: file_of(with_entry(v, "global_step", 5.0)),
     ("BinaryDeserializeException", "The stored global_step is 5.0" + STEP_RANGE)),
    ("global-step-an-int", lambda v: file_of(with_entry(v, "global_step", 12)), ("loaded", "")),
    ("weight-float64-beyond-float32", lambda v: file_of(with_weight(v, 0, beyond_float32)),
     ("BinaryDeserializeException",
      "The stored engine's weight 0 holds values beyond float32's range")),
    ("noise-map-missing-value", lambda v: file_of(with_noise(v, "noise_map", nan_at_first)),
     ("BinaryDeserializeException",
      "The stored engine's noise map holds values that are not finite numbers.")),
    ("output-bias-beyond-float32",
     lambda v: file_of(with_noise(v, "output_bias", beyond_float32)),
     ("BinaryDeserializeException",
      "The stored engine's output bias holds values beyond float32's range")),
    ("transformer-categories-repeated",
     lambda v: file_of(with_transformer(v, decoding_c_as(pd.Index(["a", "a"])))),
     ("BinaryDeserializeException",
      "The stored transformer of 'c' decodes the categories ['a', 'a'], not an index of "
      "distinct categories without a missing one.")),
    ("transformer-categories-missing-one",
     lambda v: file_of(with_transformer(v, decoding_c_as(pd.Index(["a", None])))),
     ("BinaryDeserializeException", "decodes the categories ['a', None], not an index")),
    ("transformer-categories-a-list",
     lambda v: file_of(with_transformer(v, decoding_c_as(["a", "b"]))),
     ("BinaryDeserializeException", "decodes the categories ['a', 'b'], not an index")),
    ("a-table", lambda v: b"age,sex,bili\n39.5,f,2.04\n61.0,m,0.80\n",
     ("BinaryDeserializeException",
      "The file is not an export file: it begins with b'age,sex,bili\\n39.5,f,2.04', where an "
      "export file begins with a pickle.")),
    ("empty", lambda v: b"", ("BinaryDeserializeException",
                              "The file is empty, not an export file.")),
    ("cut-short", lambda v: file_of(v)[:40],
     ("BinaryDeserializeException", "pickle data was truncated")),
    ("pbc-intact", lambda v: file_of(pbc_variables()), ("loaded", "")),
    ("dtype-decimals-past-the-text-buffer",
     lambda v: with_dtype_field("bili_text", "_decimals", 398),
     ("BinaryDeserializeException", "The stored data-type transformer of 'bili_text' has the "
                                    "_decimals 398, not None or a whole number from 0 to 15.")),
    ("dtype-decimals-float", lambda v: with_dtype_field("bili", "_decimals", 2.5),
     ("BinaryDeserializeException", "of 'bili' has the _decimals 2.5, not None or a whole")),
    ("dtype-decimals-text", lambda v: with_dtype_field("bili", "_decimals", "2"),
     ("BinaryDeserializeException", "of 'bili' has the _decimals '2', not None or a whole")),
    ("dtype-text-width-of-two-billion",
     lambda v: with_dtype_field("bili_text", "_text_width", 2 * 10**9),
     ("BinaryDeserializeException", "of 'bili_text' has the _text_width 2000000000, not None "
                                    "or a whole number from 1 to 40.")),
    ("dtype-fitted-values-text", lambda v: with_dtype_field("bili", "_fitted_values", "1.5"),
     ("BinaryDeserializeException", "of 'bili' has the _fitted_values '1.5', not None or an "
                                    "ascending float64 array of finite numbers.")),
    ("dtype-orig-unknown", lambda v: with_dtype_field("stage", "orig_dtype", "foo"),
     ("BinaryDeserializeException", "of 'stage' has the orig_dtype 'foo', not None or a dtype "
                                    "name pandas knows.")),
    ("quantile-noise-of-1e30", lambda v: with_quantile_field("age", "noise", 1e30),
     ("BinaryDeserializeException", "The stored transformer of 'age' has the noise 1e+30, more "
                                    "than an eighth of the span of its widened map from")),
    ("quantile-noise-nan", lambda v: with_quantile_field("age", "noise", float("nan")),
     ("BinaryDeserializeException", "The stored transformer of 'age' has the noise nan, not "
                                    "None or a finite number of at least 0.")),
    ("quantile-noise-negative", lambda v: with_quantile_field("age", "noise", -1),
     ("BinaryDeserializeException", "The stored transformer of 'age' has the noise -1, not "
                                    "None or a finite number of at least 0.")),
    ("quantile-sign-text", lambda v: with_quantile_field("bili", "_nonnegative", "True"),
     ("BinaryDeserializeException", "The stored transformer of 'bili' has the _nonnegative "
                                    "'True', not True or False.")),
    ("dtype-orig-date-of-codes",
     lambda v: with_dtype_field("status", "orig_dtype", "datetime64[ns]"),
     ("BinaryDeserializeException", "of 'status' has the orig_dtype 'datetime64[ns]', not a "
                                    "dtype numbers are restored to")),
]

@pytest.fixture(scope="module")
def crafted_results(stored, import_crafted):
    return import_crafted(CRAFTED, stored[1], "PlexarSynthesizer", rows=5, room=200)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits memory through /proc")
@pytest.mark.parametrize(("case", "make", "expected"), CRAFTED, ids=[c[0] for c in CRAFTED])
def test_crafted_file(crafted_results, check_crafted, case, make, expected):
    check_crafted(crafted_results, case, expected)
