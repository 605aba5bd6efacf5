import re

import numpy as np
import pandas as pd
import pytest

from quillane.util import nuvessa
from quillane.util.nuvessa import csv_string, get_nuvessa

COLUMNS = [
    "SeriousDlqin2yrs",
    "RevolvingUtilizationOfUnsecuredLines",
    "age",
    "NumberOfTime30-59DaysPastDueNotWorse",
    "DebtRatio",
]
HEADER = "," + ",".join(COLUMNS)
MISSING_ROWS = [2, 4, 33, 39, 46, 48, 58, 61, 63, 69]


@pytest.fixture
def df():
    return get_nuvessa()


class TestCsvString:
    def test_layout(self):
        assert type(csv_string) is str
        assert csv_string.startswith("\n" + HEADER + "\n")
        assert csv_string.endswith("\n\n") and not csv_string.endswith("\n\n\n")
        lines = csv_string.split("\n")[2:-2]
        assert [line.split(",")[0] for line in lines] == [str(i) for i in range(1, 101)]
        assert all(line.count(",") == 5 for line in lines)
        assert not re.search(r'[ "\t\r]', csv_string)

    @pytest.mark.parametrize(
        "line",
        [
            "1,1,0.7661266090000001,45,2,0.8029821290000001",
            "2,0,0.9571510190000001,40,,0.12187620099999999",
            "50,0,7.96e-05,70,0,0.256339661",
            "91,0,0.039387786,51,0,15466.0",
            "100,0,0.032617977,75,0,0.006799093000000001",
        ],
        ids=lambda line: "row" + line.split(",")[0],
    )
    def test_telling_lines(self, line):
        assert "\n" + line + "\n" in csv_string

    def test_only_row_50_uses_exponent_form(self):
        assert [line for line in csv_string.split("\n") if "e" in line.lower()] == [
            HEADER,
            "50,0,7.96e-05,70,0,0.256339661",
        ]

    def test_float_fields_are_reprs(self):
        for line in csv_string.split("\n")[2:-2]:
            fields = line.split(",")
            for field in (fields[2], fields[5]):
                assert field == repr(float(field)), line
            for field in (fields[1], fields[3], fields[4]):
                assert field == "" or field == str(int(field)), line


class TestGetNuvessa:
    def test_shape_columns_and_index(self, df):
        assert type(df) is pd.DataFrame
        assert df.shape == (100, 5)
        assert list(df.columns) == COLUMNS
        assert df.index.name is None
        assert df.index.dtype == np.int64
        assert df.index.tolist() == list(range(1, 101))

    def test_dtypes(self, df):
        assert [str(t) for t in df.dtypes] == ["int64", "float64", "int64", "float64", "float64"]

    def test_missing_values_only_in_past_due_column(self, df):
        assert df.isna().sum().to_dict() == {c: (10 if "30-59" in c else 0) for c in COLUMNS}
        past_due = df["NumberOfTime30-59DaysPastDueNotWorse"]
        assert df.index[past_due.isna()].tolist() == MISSING_ROWS

    @pytest.mark.parametrize(
        ("row", "column", "value"),
        [
            (91, "DebtRatio", 15466.0),
            (50, "RevolvingUtilizationOfUnsecuredLines", 7.96e-05),
            (1, "SeriousDlqin2yrs", 1),
            (1, "NumberOfTime30-59DaysPastDueNotWorse", 2.0),
            (1, "age", 45),
            (100, "RevolvingUtilizationOfUnsecuredLines", 0.032617977),
        ],
    )
    def test_value(self, df, row, column, value):
        assert df.loc[row, column] == value

    def test_counts_and_bounds(self, df):
        assert df["SeriousDlqin2yrs"].value_counts().to_dict() == {0: 93, 1: 7}
        past_due = df["NumberOfTime30-59DaysPastDueNotWorse"].value_counts().to_dict()
        assert past_due == {0.0: 74, 1.0: 9, 2.0: 5, 3.0: 2}
        assert (df["age"].min(), df["age"].max()) == (24, 83)
        util = df["RevolvingUtilizationOfUnsecuredLines"]
        assert (util == 0.0).sum() == 3
        assert util.min() == 0.0 and util.max() < 1.0
        debt = df["DebtRatio"]
        assert (debt == 0.0).sum() == 1
        assert (debt.between(0.0, 1.0).sum(), (debt > 1.0).sum()) == (80, 20)
        assert (debt.idxmax(), debt.max()) == (91, 15466.0)

    def test_calls_return_independent_frames(self):
        first = get_nuvessa()
        second = get_nuvessa()
        assert first is not second
        pd.testing.assert_frame_equal(first, second)
        first.loc[91, "DebtRatio"] = -1.0
        first.drop(columns="age", inplace=True)
        pd.testing.assert_frame_equal(get_nuvessa(), second)

    def test_reads_csv_string_at_call_time(self, monkeypatch):
        monkeypatch.setattr(nuvessa, "csv_string", "\n,a,b\n7,1,\n8,2,0.5\n\n")
        expected = pd.DataFrame({"a": [1, 2], "b": [np.nan, 0.5]}, index=[7, 8])
        pd.testing.assert_frame_equal(get_nuvessa(), expected)

    @pytest.mark.parametrize(
        ("args", "kwargs", "msg"),
        [
            ((1,), {}, "get_nuvessa() takes 0 positional arguments but 1 was given"),
            ((), {"index_col": 0}, "get_nuvessa() got an unexpected keyword argument 'index_col'"),
        ],
        ids=["positional", "keyword"],
    )
    def test_any_argument_is_a_type_error(self, args, kwargs, msg):
        with pytest.raises(TypeError, match=re.escape(msg)):
            get_nuvessa(*args, **kwargs)
