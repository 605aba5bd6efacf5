import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata.exceptions import UnknownDateFormatError
from quillane.privacy.masking import DateShiftMask

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")

DAY = pd.Timedelta(days=1)


@pytest.fixture
def dates():
    """Dates with repeats, sub-day gaps and missing values, in no order."""
    rng = np.random.default_rng(0)
    base = pd.Timestamp("2020-01-01")
    hours = rng.integers(0, 24 * 40, size=60)
    values = pd.Series(base + pd.to_timedelta(hours, unit="h"))
    values[[3, 17, 41]] = pd.NaT
    values[[5, 6]] = values[4]
    return values


@pytest.fixture
def frame(dates):
    return pd.DataFrame({
        "d": dates.dt.strftime("%Y-%m-%d %H:%M:%S").where(dates.notna(), None).to_numpy(),
        "e": np.where(np.arange(60) % 3 == 0, "a", np.where(np.arange(60) % 3 == 1, "b", None)),
    }, index=pd.RangeIndex(100, 160))


def shifts(out, dates):
    return (out["d"].reset_index(drop=True) - dates) / DAY


def keeps_order(before, after):
    before, after = before.dropna(), after.dropna()
    order = np.argsort(before.to_numpy(), kind="stable")
    b, a = before.to_numpy()[order], after.to_numpy()[order]
    gaps_before, gaps_after = np.diff(b), np.diff(a)
    return (gaps_after >= np.timedelta64(0)).all() and (
        gaps_after[gaps_before >= np.timedelta64(1, "D")] >= np.timedelta64(1, "D")).all()


@pytest.mark.parametrize(
    ("settings", "entities"),
    [
        ({}, False),
        ({"maintain_diff": True}, False),
        ({"maintain_order": False}, False),
        ({"entity_col": "e"}, True),
        ({"entity_col": "e", "maintain_diff": True}, True),
    ],
    ids=["order", "intervals", "independent", "entity-order", "entity-intervals"],
)
def test_shifts_stay_in_bounds_and_keep_what_the_mode_keeps(settings, entities, frame, dates):
    mask = DateShiftMask("d", upper_bound=3, lower_bound=4, **settings)
    assert mask.fit(frame) is mask and mask.date_format == "%Y-%m-%d %H:%M:%S"
    df = frame.copy()
    assert mask.transform(df, inplace=False) is df
    assert df["d"].dtype == "datetime64[ns]" and df.index.equals(frame.index)
    s = shifts(df, dates)
    assert s.isna().tolist() == dates.isna().tolist()
    assert ((s.dropna() % 1) == 0).all() and s.dropna().between(-4, 3).all()
    groups = [frame["e"].to_numpy() == g for g in ("a", "b")] if entities else [slice(None)]
    if entities:
        groups.append(frame["e"].isna().to_numpy())
    for rows in groups:
        before, after = dates[rows], df["d"].reset_index(drop=True)[rows]
        if settings.get("maintain_diff"):
            assert s[rows].dropna().nunique() == 1
        elif settings.get("maintain_order", True):
            assert keeps_order(before, after)


def test_each_entity_draws_its_own_shift():
    df = pd.DataFrame({"d": pd.to_datetime(["2020-01-01"] * 200), "e": np.arange(200) % 40})
    DateShiftMask("d", upper_bound=50, maintain_diff=True, entity_col="e").transform(df)
    per_entity = (df["d"] - pd.Timestamp("2020-01-01")).dt.days.groupby(df["e"]).nunique()
    assert (per_entity == 1).all()
    assert (df["d"] - pd.Timestamp("2020-01-01")).dt.days.nunique() > 1


def test_draws_cover_the_range():
    df = pd.DataFrame({"d": pd.to_datetime(["2020-01-01"] * 2000)})
    DateShiftMask("d", upper_bound=2, lower_bound=2, maintain_order=False).transform(df)
    counts = (df["d"] - pd.Timestamp("2020-01-01")).dt.days.value_counts()
    assert sorted(counts.index) == [-2, -1, 0, 1, 2] and counts.min() > 300


DAYS = pd.Series(pd.to_datetime(["2020-03-01", None, "2020-03-04"]))


@pytest.mark.parametrize(
    "column",
    [DAYS, DAYS.dt.as_unit("s"), DAYS.dt.tz_localize("Europe/Berlin")],
    ids=["ns", "seconds", "zoned"],
)
def test_date_time_columns(column):
    mask = DateShiftMask("d", upper_bound=1, lower_bound=1)
    df = pd.DataFrame({"d": column})
    mask.fit(df)
    assert mask.date_format == "%Y-%m-%d %H:%M:%S"
    mask.date_format = None
    mask.transform(df)
    assert df["d"].dtype == column.dtype
    assert ((df["d"] - column) / DAY).dropna().between(-1, 1).all() and df["d"].isna()[1]


def test_one_row_draws_from_the_whole_range():
    seen = set()
    for _ in range(60):
        df = pd.DataFrame({"d": pd.to_datetime(["2020-01-01"])})
        DateShiftMask("d", upper_bound=1, lower_bound=1).transform(df)
        seen.add((df["d"][0] - pd.Timestamp("2020-01-01")).days)
    assert seen == {-1, 0, 1}


@pytest.mark.parametrize(
    ("kwargs", "stored"),
    [
        ({}, (5, 0, True, False)),
        ({"upper_bound": 0, "lower_bound": 0}, (5, 0, True, False)),
        ({"upper_bound": -2, "lower_bound": 3}, (-2, 3, True, False)),
        ({"maintain_order": False}, (5, 0, False, False)),
        ({"maintain_diff": True, "maintain_order": False}, (5, 0, True, True)),
    ],
)
def test_settings(kwargs, stored):
    mask = DateShiftMask("d", **kwargs)
    assert (mask.upper_bound, mask.lower_bound, mask.maintain_order, mask.maintain_diff) == stored


def test_dictionary_form_of_the_defaults():
    assert list(DateShiftMask.from_dict({"name": "d"}).to_dict().items()) == [
        ("__class__", "DateShiftMask"), ("name", "d"), ("maintain_order", True),
        ("maintain_diff", False), ("entity_col", None), ("upper_bound", 5), ("lower_bound", 0),
        ("date_format", None),
    ]


def test_failures():
    df = pd.DataFrame({"d": ["2020-01-01"], "e": [1]})
    with pytest.raises(IndexError, match="Cannot choose from an empty sequence"):
        DateShiftMask("d", upper_bound=-3, lower_bound=-1).transform(df.copy())
    with pytest.raises(UnknownDateFormatError, match=re.escape(
            "Unable to infer date format for column d.")):
        DateShiftMask("d").fit(pd.DataFrame({"d": ["soon"]}))
    with pytest.raises(KeyError):
        DateShiftMask("d", entity_col="x").transform(df)
    assert df["d"].tolist() == ["2020-01-01"]
    with pytest.raises(ValueError):
        DateShiftMask("d", date_format="%d.%m.%Y").transform(df)


def test_shift_by_bound_keeps_labels():
    df = pd.DataFrame({"d": ["2020-01-02", "2020-01-01"]}, index=["x", "y"])
    out = DateShiftMask("d", maintain_diff=True)._shift_by_bound(df)
    assert out.index.tolist() == ["x", "y"]
    assert out["d"]["x"] - out["d"]["y"] == DAY
