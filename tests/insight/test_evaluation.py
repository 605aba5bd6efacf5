import numpy as np
import pandas as pd
import pytest
import scipy.stats as ss

from quillane.insight.evaluation import MAX_PVAL, calculate_evaluation_metrics
from quillane.metadata import MetaExtractor
from quillane.model.factory import ModelFactory

KEYS = ["ks_distance", "emd_categ", "corr_dist", "cramers_v", "logistic_corr_dist"]
CONTINUOUS = ["income", "age", "joined"]
CATEGORICAL = ["city", "grade"]


@pytest.fixture(scope="module")
def frames():
    rng = np.random.default_rng(5)
    n = 400
    grade = rng.integers(0, 3, n)
    real = pd.DataFrame({
        "income": rng.gamma(2.0, 1_000.0, n) + grade * 500,
        "city": rng.choice(["Oslo", "Bergen", "Tromsø"], n),
        "age": rng.integers(18, 90, n),
        "grade": grade,
        "joined": pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 3_000, n), unit="D"),
    })
    synth = real.copy()
    synth["income"] = synth["income"] * 1.2 + 300
    synth["age"] = synth["age"] + 4
    synth["city"] = rng.choice(["Oslo", "Bergen", "Tromsø"], n, p=[0.6, 0.3, 0.1])
    synth["grade"] = rng.permutation(grade)
    return real, synth, ModelFactory()(MetaExtractor.extract(real))


def test_metrics_of_a_shifted_copy(frames):
    real, synth, df_model = frames
    before = (real.copy(), synth.copy())
    result = calculate_evaluation_metrics(real, synth, df_model)
    assert list(result) == KEYS
    for column in CONTINUOUS:
        expected = ss.ks_2samp(real[column].astype("int64") if column == "joined" else real[column],
                               synth[column].astype("int64") if column == "joined" else synth[column]).statistic
        assert result["ks_distance"][column] == expected
    assert result["ks_distance"][CATEGORICAL].isna().all()
    assert result["emd_categ"][CONTINUOUS].isna().all()
    # The grades were only permuted: same frequencies, yet their association with income is gone.
    assert result["emd_categ"]["city"] > 0 and result["emd_categ"]["grade"] == 0
    for key in KEYS[2:]:
        table = result[key]
        assert table.index.tolist() == table.columns.tolist() == real.columns.tolist()
        assert not (table < 0).any().any()
    assert result["cramers_v"].loc[CONTINUOUS].isna().all().all()
    assert result["cramers_v"].loc["city", "grade"] > 0
    assert result["logistic_corr_dist"].loc[CONTINUOUS].isna().all().all()
    assert result["logistic_corr_dist"].loc[CATEGORICAL, CONTINUOUS].notna().all().all()
    assert result["logistic_corr_dist"].loc["grade", "income"] > 0.01
    pd.testing.assert_frame_equal(real, before[0])
    pd.testing.assert_frame_equal(synth, before[1])


def test_a_frame_against_itself_is_zero_wherever_a_value_exists(frames):
    real, _, df_model = frames
    result = calculate_evaluation_metrics(real, real, df_model=df_model)
    for value in result.values():
        values = value.to_numpy(dtype=float)
        assert np.isfinite(values).any() and np.nanmax(values) == 0.0


def test_column_selection(frames):
    real, synth, df_model = frames
    result = calculate_evaluation_metrics(real, synth.assign(extra=1), df_model,
                                          column_names=["age", "nope", "city", "age"])
    assert result["ks_distance"].index.tolist() == ["age", "city", "age"]
    assert result["corr_dist"].shape == (3, 3)
    empty = calculate_evaluation_metrics(real, synth, df_model, ["nope"])
    assert list(empty) == KEYS and all(len(v) == 0 for v in empty.values())
    assert MAX_PVAL == 0.05


def test_call_errors(frames, incorrect_type):
    real, synth, df_model = frames
    with pytest.raises(TypeError, match=incorrect_type("column_names", "list", "tuple")):
        calculate_evaluation_metrics(real, synth, df_model, ("age",))
    with pytest.raises(TypeError):
        calculate_evaluation_metrics(real, synth)
    with pytest.raises(KeyError):
        calculate_evaluation_metrics(real, synth.drop(columns="age"), df_model)
