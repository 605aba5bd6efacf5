import io
import os
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from scipy.stats import gaussian_kde

from quillane.metadata import Integer
from quillane.util.unpickling import RestrictedUnpickler, restricted_loads

REFUSAL = (
    " from pickled data: only quillane classes and an allow-list of NumPy, pandas, SciPy and "
    "standard-library reconstructors can be loaded."
)


def global_pickle(module, name):
    """A protocol-4 pickle of the bare global module.name."""
    m, n = module.encode(), name.encode()
    return b"\x80\x04\x8c" + bytes([len(m)]) + m + b"\x8c" + bytes([len(n)]) + n + b"\x93."


def refused(what):
    return re.escape(f"Refused to load {what}{REFUSAL}")


class Shell:
    """Pickles to a call of os.system; loading it must not run anything."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


@pytest.fixture
def frame():
    return pd.DataFrame({
        "int": [1, 2, 3],
        "text": ["a", None, "c"],
        "date": pd.to_datetime(["2020-01-01", None, "2021-06-30"]),
        "zoned": pd.to_datetime(["2020-01-01"] * 3).tz_localize("Europe/Berlin"),
        "cat": pd.Categorical(["u", "v", "u"], ordered=True),
        "nullable": pd.array([1, None, 3], dtype="Int64"),
        "span": pd.to_timedelta([1, 2, 3], unit="D"),
        "bins": pd.arrays.IntervalArray.from_breaks([0, 1, 2, 3]),
    }, index=pd.RangeIndex(10, 13))


class TestLoads:
    @pytest.mark.parametrize("protocol", [2, 4, 5])
    def test_kernel_density_estimate(self, protocol):
        kde = gaussian_kde(np.random.default_rng(0).normal(size=40), bw_method="silverman")
        loaded = restricted_loads(pickle.dumps(kde, protocol=protocol))
        assert isinstance(loaded, gaussian_kde)
        assert loaded.factor == kde.factor
        np.testing.assert_array_equal(loaded.dataset, kde.dataset)
        np.testing.assert_allclose(loaded.evaluate([0.0, 1.0]), kde.evaluate([0.0, 1.0]))

    @pytest.mark.parametrize("protocol", [2, 4, 5])
    def test_frame_series_and_index(self, frame, protocol):
        loaded = restricted_loads(pickle.dumps(frame, protocol=protocol))
        pd.testing.assert_frame_equal(loaded, frame)
        series = restricted_loads(pickle.dumps(frame["cat"], protocol=protocol))
        pd.testing.assert_series_equal(series, frame["cat"])

    @pytest.mark.parametrize(
        "value",
        [np.arange(6).reshape(2, 3).T, np.array(["a", None], dtype=object), np.dtype("M8[ns]"),
         np.float32(1.5), np.datetime64("2020-01-01"), pd.Timestamp("2020-01-01", tz="UTC"),
         pd.Interval(0, 1), pd.period_range("2020-01", periods=2, freq="M"),
         pd.interval_range(0, 3), {1, 2}, slice(1, 2)],
        ids=["strided", "object", "dtype", "scalar", "datetime64", "timestamp", "interval",
             "periods", "interval-index", "set", "slice"],
    )
    def test_values(self, value):
        loaded = restricted_loads(pickle.dumps(value))
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(loaded, value)
        elif isinstance(value, pd.Index):
            assert loaded.equals(value)
        else:
            assert loaded == value

    def test_missing_value_singletons(self):
        assert restricted_loads(pickle.dumps([pd.NaT, pd.NA])) == [pd.NaT, pd.NA]

    def test_kit_objects_and_generators(self):
        meta = Integer("x", categories=[1, 2], nan_freq=0.0, num_rows=2)
        rng = np.random.default_rng(5)
        loaded_meta, loaded_rng = restricted_loads(pickle.dumps((meta, rng)))
        assert loaded_meta == meta and type(loaded_meta) is Integer
        assert loaded_rng.random() == rng.random()

    def test_unpickler_reads_a_file(self, frame):
        stream = io.BytesIO(pickle.dumps(frame))
        pd.testing.assert_frame_equal(RestrictedUnpickler(stream).load(), frame)


class TestRefuses:
    @pytest.mark.parametrize("protocol", [0, 2, 4])
    def test_os_system_is_never_called(self, tmp_path, protocol):
        marker = tmp_path / "ran"
        data = pickle.dumps(Shell(marker), protocol=protocol)
        what = f"'{os.system.__module__}.system'"
        with pytest.raises(pickle.UnpicklingError, match=refused(what)):
            restricted_loads(data)
        assert not marker.exists()

    @pytest.mark.parametrize(
        ("data", "what"),
        [(b"cbuiltins\neval\n(S'1'\ntR.", "'builtins.eval'"),
         (b"c__builtin__\neval\n(S'1'\ntR.", "'builtins.eval'"),
         (pickle.dumps(pd.read_csv), "'pandas.io.parsers.readers.read_csv'"),
         (pickle.dumps(restricted_loads),
          "'quillane.util.unpickling.restricted_loads' (not a quillane class)"),
         (global_pickle("quillane.metadata.base.meta", "Meta.__class__.__call__"),
          "'quillane.metadata.base.meta.Meta.__class__.__call__'")],
        ids=["eval", "python2-eval", "pandas-io", "kit-function", "kit-dunder-path"],
    )
    def test_globals_outside_the_list(self, data, what):
        with pytest.raises(pickle.UnpicklingError, match=refused(what)):
            restricted_loads(data)

    def test_bare_getattr_is_the_guarded_one(self):
        guarded = restricted_loads(pickle.dumps(getattr))
        with pytest.raises(pickle.UnpicklingError, match=refused("getattr(dict, 'get')")):
            guarded({}, "get")

    def test_getattr_reaches_only_the_kernel_factors(self):
        class Method:
            def __reduce__(self):
                return (getattr, (gaussian_kde([0.0, 1.0, 3.0]), "evaluate"))

        what = "getattr(gaussian_kde, 'evaluate')"
        with pytest.raises(pickle.UnpicklingError, match=refused(what)):
            restricted_loads(pickle.dumps(Method()))

    def test_allowed_extends_the_list(self):
        data = pickle.dumps(os.getcwd)
        what = f"'{os.getcwd.__module__}.getcwd'"
        with pytest.raises(pickle.UnpicklingError, match=refused(what)):
            restricted_loads(data)
        assert restricted_loads(data, allowed=[(os.getcwd.__module__, "getcwd")]) is os.getcwd

    def test_allowed_entries_are_pairs(self):
        msg = "Each entry of 'allowed' must be a (module, name) pair of strings. Got 'os' instead."
        with pytest.raises(ValueError, match=re.escape(msg)):
            restricted_loads(pickle.dumps(1), allowed=["os"])
