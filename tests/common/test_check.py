import numpy as np
import pandas as pd
import pytest

from quillane.common.check import SDKCheck
from quillane.metadata import MetaExtractor
from quillane.model.factory import ModelFactory

N = 60
RNG = np.random.default_rng(3)


@pytest.mark.parametrize(
    ("values", "kinds"),
    [
        (RNG.normal(size=N), (True, False, False)),
        (RNG.integers(0, 1000, N), (True, False, False)),
        (RNG.integers(0, 5, N), (False, True, True)),
        (pd.array(np.r_[RNG.integers(0, 5, N - 1), -1], dtype="Int64").astype("Int64"), (False, True, True)),
        (RNG.choice(["a", "b"], N), (False, True, False)),
        (RNG.random(N) < 0.5, (False, True, True)),
        (pd.Categorical(RNG.choice(["lo", "hi"], N), ["lo", "hi"], ordered=True), (False, True, True)),
        (pd.Categorical(RNG.choice(["lo", "hi"], N)), (False, True, False)),
        (pd.date_range("2020-01-01", periods=N, tz="Europe/Berlin"), (True, False, False)),
        (pd.to_datetime(["2021-05-01"] * N), (False, True, True)),
        (pd.to_timedelta(RNG.integers(0, 100, N), unit="h"), (True, False, False)),
    ],
    ids=["float", "wide-int", "few-ints", "nullable-int", "text", "bool", "ordered", "unordered",
         "datetime-tz", "one-date", "timedelta"],
)
def test_kinds_by_dtype(values, kinds):
    sr = pd.Series(values, name="x")
    check = SDKCheck()
    assert (check.continuous(sr), check.categorical(sr), check.ordinal(sr)) == kinds


def test_model_decides_over_dtype():
    train = pd.DataFrame({"level": RNG.integers(0, 3, N).astype(float), "word": RNG.choice(["a", "b"], N),
                          "size": RNG.normal(size=N)})
    check = SDKCheck(df_model=ModelFactory()(MetaExtractor.extract(train)))
    # Many distinct values, yet its model is the categorical one learnt from three levels.
    level = pd.Series(RNG.normal(size=N), name="level")
    assert (check.continuous(level), check.categorical(level), check.ordinal(level)) == (False, True, True)
    assert (check.categorical(train["word"]), check.ordinal(train["word"])) == (True, False)
    assert check.continuous(pd.Series(["x"] * N, name="size"))
    # A column the model does not know is judged by its dtype.
    assert check.continuous(pd.Series(RNG.normal(size=N), name="other"))
