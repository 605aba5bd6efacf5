import base64
import datetime
import io
import json
import os
import pickle
import re
import subprocess
import sys
import zoneinfo

import numpy as np
import pandas as pd
import pytest
from numpy._core.multiarray import _reconstruct
from numpy._core.numeric import _frombuffer
from pandas._libs.internals import BlockPlacement
from pandas._libs.tslibs.timestamps import _unpickle_timestamp
from pandas.core.internals import BlockManager
from pandas.core.internals.blocks import new_block
from scipy.stats import gaussian_kde
from sklearn.preprocessing import QuantileTransformer, StandardScaler

from quillane.config import MetaTransformerConfig
from quillane.metadata import BusDateTime, FormattedString, Integer, MetaExtractor
from quillane.metadata.tramolet import DataFrameMeta
from quillane.model import DataFrameModel
from quillane.transformer.base import SequentialTransformer
from quillane.transformer.trivanel import DataFrameTransformer
from quillane.util.locale.hemmerlin import Provider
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


class Reduce:
    """Pickles to whatever reduce value it is given: a call, and a state set by BUILD."""

    def __init__(self, *value):
        self.value = value

    def __reduce__(self):
        return self.value


@pytest.fixture(scope="module")
def stored_frame():
    """A column of every kind whose fitted state the kit stores."""
    rng = np.random.default_rng(11)
    n = 40
    start = pd.Timestamp("2021-03-01")
    when = pd.Series(start + pd.to_timedelta(rng.integers(0, 300 * 86400, n), unit="s"))
    when.iloc[::9] = pd.NaT
    return pd.DataFrame({
        "int": rng.integers(0, 500, n),
        "float": rng.normal(0.0, 1.0, n),
        "bool": rng.integers(0, 2, n).astype(bool),
        "flag": rng.integers(0, 2, n),
        "text": pd.Series(rng.choice(["x", "y", None], n), dtype=object),
        "size": pd.Categorical(rng.choice(["S", "M", "L"], n), ["S", "M", "L"], ordered=True),
        "nullable": pd.array(rng.integers(0, 4, n), dtype="Int64"),
        "string": pd.array(rng.choice(["a", "b"], n), dtype="string"),
        "wait": pd.to_timedelta(rng.integers(0, 10**5, n), unit="s"),
        "when": when,
        "zoned": (start + pd.to_timedelta(rng.integers(0, 99, n), unit="D")).tz_localize("UTC"),
        "bus": pd.bdate_range("2021-01-01", periods=n),
        "day": pd.Series(when.dt.strftime("%d/%m/%Y"), dtype=object),
        "code": [f"AB-{i:03d}" for i in range(n)],
        "never": pd.Series([pd.NaT] * n, dtype="M8[ns]"),
    })


def extracted(frame):
    return MetaExtractor.extract(
        frame, type_overrides=[FormattedString("code"), BusDateTime("bus")]
    )


class TestStoredForms:
    @pytest.mark.parametrize("config", [None, MetaTransformerConfig(quantile=True)],
                             ids=["scalers", "quantiles"])
    def test_transformer(self, stored_frame, config):
        t = DataFrameTransformer.from_meta(DataFrameModel(extracted(stored_frame)), config=config)
        t.fit(stored_frame.copy())
        back = DataFrameTransformer.from_dict(t.to_dict())
        assert back.meta == t.meta
        outs = []
        for transformer in (t, back):
            np.random.seed(0)  # the quantile maps draw their noise from NumPy's global generator
            outs.append(transformer.transform(stored_frame))
        pd.testing.assert_frame_equal(*outs)

    @pytest.mark.filterwarnings("ignore:no explicit representation of timezones")
    def test_model_and_its_kernels(self, stored_frame):
        model = DataFrameModel(extracted(stored_frame)).fit(stored_frame)
        back = DataFrameModel.from_dict(model.to_dict())
        assert back.meta == model.meta
        kernels = [
            {name: pickle.loads(child["kernel"]) for name, child in m.to_dict()["children"].items()
             if child.get("kernel") is not None}
            for m in (model, back)
        ]
        assert sorted(kernels[1]) == ["bus", "day", "float", "int", "wait", "when", "zoned"]
        for name, kernel in kernels[0].items():
            np.testing.assert_array_equal(kernels[1][name].dataset, kernel.dataset)
            assert kernels[1][name].factor == kernel.factor


class TestLoads:
    @pytest.mark.parametrize("protocol", [2, 4, 5])
    def test_kernel_density_estimate(self, protocol):
        kde = gaussian_kde(np.random.default_rng(0).normal(size=40), bw_method="silverman")
        loaded = restricted_loads(pickle.dumps(kde, protocol=protocol))
        assert isinstance(loaded, gaussian_kde)
        assert loaded.factor == kde.factor
        np.testing.assert_array_equal(loaded.dataset, kde.dataset)
        np.testing.assert_allclose(loaded.evaluate([0.0, 1.0]), kde.evaluate([0.0, 1.0]))

    @pytest.mark.parametrize(
        "value",
        [np.arange(6).reshape(2, 3).T, np.array(["a", None], dtype=object), np.dtype("M8[ns]"),
         np.float32(1.5), np.datetime64("2020-01-01"), pd.Timestamp("2020-01-01 10:00"),
         pd.Index(["a", "b"], name="n"), pd.CategoricalIndex(["u", "v", "u"], ordered=True),
         pd.DatetimeIndex(["2020-01-01", None]), pd.array([1, None], dtype="Int64"),
         pd.array(["a", None], dtype="string"), pd.array([True, None], dtype="boolean"),
         pd.CategoricalDtype(["x", "y"]), {1, 2},
         datetime.datetime(2024, 3, 5, 14, 7, 9, 11, tzinfo=datetime.timezone.utc),
         Provider.ADDRESS, np.str_("abc"), np.array(["ab", "\U0001f600"]),
         np.dtype(">U2")],
        ids=["strided", "object", "dtype", "scalar", "datetime64", "timestamp", "index",
             "categorical-index", "datetime-index", "nullable", "string", "boolean",
             "categorical-dtype",
             "set", "date-and-time", "kit-enumeration", "text-scalar", "text-array",
             "text-dtype"],
    )
    @pytest.mark.parametrize("protocol", [2, 4, 5])
    def test_values(self, value, protocol):
        loaded = restricted_loads(pickle.dumps(value, protocol=protocol))
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(loaded, value)
        elif isinstance(value, (pd.Index, pd.api.extensions.ExtensionArray)):
            assert type(loaded) is type(value) and loaded.equals(value)
        else:
            assert loaded == value

    def test_missing_value_singleton(self):
        assert restricted_loads(pickle.dumps([pd.NA])) == [pd.NA]

    def test_kit_objects_and_generators(self):
        meta = Integer("x", categories=[1, 2], nan_freq=0.0, num_rows=2)
        config = MetaTransformerConfig(unit="minutes")
        rng = np.random.default_rng(5)
        loaded_meta, loaded_config, loaded_rng = restricted_loads(pickle.dumps((meta, config, rng)))
        assert loaded_meta == meta and type(loaded_meta) is Integer
        assert loaded_config == config and loaded_rng.random() == rng.random()

    # Unseeded generators hold 128-bit system entropy; list seeds are kept as sequences.
    @pytest.mark.parametrize("seed", [None, 5, [1, 2**70]], ids=["system", "int", "sequence"])
    def test_generator_seeds(self, seed):
        rng = np.random.default_rng(seed)
        loaded = restricted_loads(pickle.dumps(rng))
        assert loaded.random() == rng.random()

    def test_unpickler_reads_a_file(self):
        kde = gaussian_kde([0.0, 1.0, 3.0], bw_method="silverman")
        stream = io.BytesIO(pickle.dumps(kde) + pickle.dumps([1]))
        unpickler = RestrictedUnpickler(stream)
        assert unpickler.load().factor == kde.factor and unpickler.load() == [1]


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
          "'quillane.metadata.base.meta.Meta.__class__.__call__'"),
         # Classes that pickles commonly hold but the kit's stored forms do not.
         (pickle.dumps(pd.DataFrame({"a": [1]})), "'pandas.core.frame.DataFrame'"),
         (pickle.dumps(pd.Series([1])), "'pandas.core.series.Series'"),
         (pickle.dumps(pd.period_range("2020-01", periods=2, freq="M")),
          "'pandas.core.indexes.period.PeriodIndex'"),
         (pickle.dumps(pd.Interval(0, 1)), "'pandas._libs.interval.Interval'"),
         (pickle.dumps(pd.NaT), "'pandas._libs.tslibs.nattype.__nat_unpickle'"),
         (pickle.dumps(slice(1, 2)), "'builtins.slice'"),
         (pickle.dumps(np.random.Generator(np.random.MT19937(0))),
          "'numpy.random._mt19937.MT19937'")],
        ids=["eval", "python2-eval", "pandas-io", "kit-function", "kit-dunder-path", "frame",
             "series", "periods", "interval", "not-a-time", "slice", "other-generator"],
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

    def test_allowed_classes_are_not_called(self):
        data = pickle.dumps(Reduce(zoneinfo.ZoneInfo, ("UTC",)))
        msg = ("Refused to load pickled data: 'zoneinfo.ZoneInfo' is called, which no stored "
               "form does.")
        with pytest.raises(pickle.UnpicklingError, match=re.escape(msg)):
            restricted_loads(data, allowed=[("zoneinfo", "ZoneInfo")])

    def test_allowed_entries_are_pairs(self):
        msg = "Each entry of 'allowed' must be a (module, name) pair of strings. Got 'os' instead."
        with pytest.raises(ValueError, match=re.escape(msg)):
            restricted_loads(pickle.dumps(1), allowed=["os"])


# ---- crafted inputs, loaded in a separate process so that a crash fails a case, not the run


def text(s):
    b = s.encode()
    return b"\x8c" + bytes([len(b)]) + b


def glob(module, name):
    return text(module) + text(name) + b"\x93"


P4 = b"\x80\x04"
FAR = (2**40).to_bytes(8, "little")
F8 = np.dtype("f8")
SOME_FILE = os.path.abspath(pd.__file__)


def kde_with(**attrs):
    kde = gaussian_kde(np.arange(3.0), bw_method="silverman")
    vars(kde).update(attrs)
    return pickle.dumps(kde)


def frame_with_axes_disagreeing():
    block = new_block(np.zeros((1, 3)), BlockPlacement(slice(0, 1)), ndim=2)
    mgr = BlockManager((block,), [pd.Index(["a", "b"]), pd.RangeIndex(5)], verify_integrity=False)
    return pickle.dumps(pd.DataFrame._from_mgr(mgr, mgr.axes))


def categorical_with_code(code):
    cat = pd.Categorical(["a", "b"])
    cat._ndarray[1] = code
    return pickle.dumps(cat)


def with_attrs(obj, **attrs):
    vars(obj).update(attrs)
    return pickle.dumps(obj)


def string_array_with(item):
    values = pd.array(["a", "b"], dtype="string")
    values._ndarray[0] = item
    return pickle.dumps(values)


def datetime_array_of(values):
    func, args = pd.array(pd.to_datetime(["2020-01-01"])).__reduce__()[:2]
    return pickle.dumps(Reduce(func, args, (np.dtype("M8[ns]"), values, {})))


def dtype_state(typestr, state, copy=True):
    return pickle.dumps(Reduce(np.dtype, (typestr, False, copy), state))


def array_state(shape, dtype, data):
    state = (1, shape, dtype, False, data)
    return pickle.dumps(Reduce(_reconstruct, (np.ndarray, (0,), b"b"), state))


def seed_sequence_of(pool_size):
    func, args = np.random.SeedSequence(5).__reduce__()[:2]
    return pickle.dumps(Reduce(func, args, (5, 0, np.zeros(4, "u4"), pool_size, ())))


def kit_object_replacing(method):
    obj = object.__new__(SequentialTransformer)
    vars(obj)[method] = 1
    return pickle.dumps(obj)


def shared_lists(levels):
    """levels lists, each holding the one before twice: a walk of the last visits 2**levels."""
    data = P4 + b"]\x94"
    for i in range(levels):
        data += b"h" + bytes([i]) + b"h" + bytes([i]) + b"\x86\x94"
    return data + b"."


def estimator_with(estimator, **attrs):
    vars(estimator).update(attrs)
    return pickle.dumps(estimator)


def quantile_map(values=(1.0, 2.0, 4.0, 8.0)):
    return QuantileTransformer(n_quantiles=len(values)).fit(np.array(values).reshape(-1, 1))


SCALER = StandardScaler().fit(np.array([[1.0], [2.0], [4.0]]))


# (id, what loads it, the bytes, (outcome, a part of the message)); "refused" is an
# UnpicklingError, "loaded" names the type of what was loaded.
CRAFTED = [
    # kernels whose arrays disagree: SciPy's evaluation reads past them
    ("kde-short-weights", "loads", kde_with(_weights=np.full(2, 0.5)),
     ("refused", "the _weights of a gaussian_kde do not match its dataset ((2,) for (3,))")),
    ("kde-count", "loads", kde_with(n=600),
     ("refused", "the dataset of a gaussian_kde has the shape (1, 3) for d=1 and n=600")),
    ("kde-covariance", "kde", kde_with(cho_cov=np.eye(3)),
     ("refused", "the cho_cov of a gaussian_kde do not match its dataset")),
    ("kde-bandwidth-not-a-method", "loads", kde_with(covariance_factor=0.5),
     ("refused", "the bandwidth of a gaussian_kde is not its Silverman or Scott factor")),
    ("kde-two-dimensions", "kde", pickle.dumps(gaussian_kde(np.arange(12.0).reshape(2, 6) ** 1.5)),
     ("ValueError", "must be one-dimensional. Got 2 dimensions instead.")),
    ("kde-not-a-kernel", "kde", pickle.dumps(Integer("x")),
     ("TypeError", "must be a scipy.stats.gaussian_kde. Got Integer instead.")),
    # objects inconsistent inside
    ("frame-axes-disagree", "loads", frame_with_axes_disagreeing(),
     ("refused", "'pandas.core.frame.DataFrame'")),
    ("transformer-frame", "transformer", frame_with_axes_disagreeing(),
     ("refused", "'pandas.core.frame.DataFrame'")),
    ("transformer-of-another-class", "transformer", pickle.dumps(DataFrameMeta("df")),
     ("TypeError", 'The "pickle" entry given to DataFrameTransformer.from_dict must hold a '
                   "DataFrameTransformer. Got DataFrameMeta instead.")),
    ("categorical-codes", "loads", categorical_with_code(7),
     ("refused", "the codes of a Categorical fall outside its 2 categories")),
    ("categorical-repeats", "loads",
     with_attrs(pd.CategoricalDtype(["a", "b"]), _categories=pd.Index(["a", "a"])),
     ("refused", "the categories of a CategoricalDtype repeat a value or hold a missing one")),
    ("string-array-item", "loads", string_array_with(1), ("refused", "a StringArray holds an int")),
    ("integer-array-mask", "loads",
     with_attrs(pd.array([1, 2], dtype="Int64"), _mask=np.zeros(1, bool)),
     ("refused", "the values and the mask of an IntegerArray do not match")),
    ("boolean-array-dtype", "loads",
     with_attrs(pd.array([True, False], dtype="boolean"), _dtype=pd.Int64Dtype()),
     ("refused", "the dtype of a BooleanArray is not the boolean dtype")),
    ("integer-dtype-cache", "loads",
     with_attrs(pd.Int64Dtype(), _cache={"numpy_dtype": np.dtype("O")}),
     ("refused", "the cache of an Int64Dtype misstates its numpy_dtype")),
    ("datetime-array-values", "loads", datetime_array_of(np.arange(3)),
     ("refused", "the values of a DatetimeArray do not have its dtype")),
    # dtype states: fields past the item size, flags that make numbers pointers, shared dtypes
    ("dtype-void-fields", "loads",
     dtype_state("V8", (3, "|", None, ("a",), {"a": (F8, 100)}, 8, 1, 16)),
     ("refused", "'numpy.dtype' is called for a dtype no stored form holds: ('V8', False, True)")),
    ("dtype-float-fields", "loads",
     dtype_state("f8", (3, "<", None, ("a",), {"a": (F8, 100)}, 8, 1, 16)),
     ("refused", "a numpy dtype state with fields or a subarray")),
    ("dtype-objects-without-references", "loads",
     dtype_state("O8", (3, "|", None, None, None, -1, -1, 0)),
     ("refused", "a numpy dtype state whose flags differ from those of its type")),
    ("dtype-numbers-as-objects", "loads",
     dtype_state("f8", (3, "<", None, None, None, -1, -1, 63)),
     ("refused", "a numpy dtype state whose flags differ from those of its type")),
    ("dtype-item-size", "loads", dtype_state("f8", (3, "<", None, None, None, 4096, 8, 0)),
     ("refused", "a numpy dtype state that sets the item size or alignment")),
    ("dtype-built-in", "loads", dtype_state("f8", (3, "<", None, None, None, -1, -1, 0), False),
     ("refused", "'numpy.dtype' is called for a dtype no stored form holds")),
    ("dtype-text-longer-than-a-cell", "loads", dtype_state("U2000000", (3, "<", None, None, None,
                                                                 8000000, 4, 8)),
     ("refused", "'numpy.dtype' is called for a dtype no stored form holds: ('U2000000'")),
    ("dtype-text-item-size", "loads", dtype_state("U2", (3, "<", None, None, None, 4096, 4, 8)),
     ("refused", "a numpy dtype state that sets the item size or alignment")),
    ("text-scalar-no-character", "loads",
     pickle.dumps(np.str_("ab")).replace(b"a\x00\x00\x00b", b"\xff\xff\xff\xffb"),
     ("refused", "numpy text whose bytes hold no character")),
    # the dtype of many scalars is checked once; each scalar's data still are
    ("second-scalar-short", "loads",
     pickle.dumps([np.float64(1.5), np.float64(2.5)], protocol=3).replace(
         b"C\x08" + np.float64(2.5).tobytes(), b"C\x04" + np.float32(2.5).tobytes()),
     ("refused", "is called with data that are not one item of its dtype")),
    ("second-scalar-of-other-dtype", "loads",
     pickle.dumps([np.float64(1.5), np.float32(2.5)], protocol=4), ("loaded", "list")),
    ("text-array-no-character", "loads",
     array_state((1,), np.dtype("U1"), b"\x00\x00\x11\x00"),
     ("refused", "numpy text whose bytes hold no character")),
    ("dtype-used-before-its-state", "loads",
     P4 + glob("numpy", "dtype") + text("f8") + b"\x89\x88\x87R\x94h\x00\x85.",
     ("refused", "a Float64DType is referred to again before its state is set")),
    ("state-set-twice", "loads",
     P4 + glob("pandas.core.arrays.integer", "Int64Dtype") + b")\x81}b}b.",
     ("refused", "the state of an Int64Dtype is set twice")),
    ("state-on-a-kit-class", "loads",
     P4 + glob("quillane.metadata.tramolet", "DataFrameMeta") + b"}" + text("__init__") + b"Nsb.",
     ("refused", "a state is set on 'quillane.metadata.tramolet.DataFrameMeta', which no "
                 "admitted reconstructor made")),
    ("state-on-a-singleton", "loads", P4 + glob("pandas._libs.missing", "NA") + b"}b.",
     ("refused", "a state is set on 'pandas._libs.missing.NA'")),
    ("seed-pool-size", "loads", seed_sequence_of(10**9),
     ("refused", "the pool of a SeedSequence does not hold its pool_size words")),
    # loading opens no file
    ("timestamp-time-zone", "loads",
     pickle.dumps(Reduce(_unpickle_timestamp, (0, None, "dateutil/" + SOME_FILE, 10))),
     ("refused",
      "'pandas._libs.tslibs.timestamps._unpickle_timestamp' is called with a time zone")),
    ("time-zone-dtype", "loads",
     pickle.dumps(Reduce(pd.DatetimeTZDtype, ("ns", "dateutil/" + SOME_FILE))),
     ("refused", "'pandas.core.dtypes.dtypes.DatetimeTZDtype'")),
    ("zone-info", "loads", pickle.dumps(zoneinfo.ZoneInfo("Europe/Berlin")),
     ("refused", "'zoneinfo.ZoneInfo'")),
    ("string-storage", "loads",
     pickle.dumps(Reduce(pd.StringDtype, ("pyarrow", pd.NA))),
     ("refused", "'pandas.core.arrays.string_.StringDtype' is called for a storage")),
    # nothing unbounded from a small input
    ("set-of-a-range", "loads", pickle.dumps(Reduce(set, (range(10**12),))),
     ("refused", "'builtins.range'")),
    ("bytearray-of-a-size", "loads", pickle.dumps(Reduce(bytearray, (10**12,))),
     ("refused", "'builtins.bytearray'")),
    ("array-shape-without-items", "loads", array_state((10**12,), np.dtype("O"), []),
     ("refused", "an array state whose items do not fill its shape (1000000000000,)")),
    ("array-shape-without-bytes", "loads", array_state((10**6, 10**6), F8, b""),
     ("refused", "an array state whose bytes do not fill its shape (1000000, 1000000)")),
    ("array-empty-first", "loads",
     pickle.dumps(Reduce(_reconstruct, (np.ndarray, (10**12,), b"b"))),
     ("refused", "is called with other arguments than (ndarray, (0,), b'b')")),
    ("array-class-called", "loads", pickle.dumps(Reduce(np.ndarray, ((10**12,),))),
     ("refused", "'numpy.ndarray' is called, which no stored form does")),
    ("buffer-shape", "loads",
     pickle.dumps(Reduce(_frombuffer, (bytearray(8), F8, (10**6, 10**6), "C")), protocol=5),
     ("refused", "is called with a shape or order its bytes do not fill")),
    ("memo-index-far", "loads", P4 + b"N\x94r\xff\xff\xff\xff.", ("loaded", "NoneType")),
    ("bytes-length-far", "loads", P4 + b"\x8e" + FAR + b"abc.",
     ("refused", "pickle data was truncated")),
    ("frame-length-far", "loads", P4 + b"\x95" + FAR + b"N.",
     ("refused", "pickle data was truncated")),
    ("bytearray-length-far", "loads", b"\x80\x05\x96" + FAR + b".",
     ("refused", "pickle data was truncated")),
    # no constructor, method or hook of an admitted class runs on input values
    ("kit-class-called", "loads", pickle.dumps(Reduce(DataFrameMeta, ("df",))),
     ("refused",
      "'quillane.metadata.tramolet.DataFrameMeta' is called, which no stored form does")),
    ("kit-enumeration-called", "loads", pickle.dumps(Reduce(Provider, (["address"],))),
     ("refused", "'quillane.util.locale.hemmerlin.Provider' is called with other arguments than "
                 "a member's value")),
    ("date-out-of-range", "loads",
     pickle.dumps(Reduce(datetime.datetime, (b"\x07\xe8\x01\x63\x63\x00\x00\x00\x00\x00",))),
     ("refused", "'datetime.datetime' is called for a time stamp with fields out of range")),
    ("kit-method-replaced", "loads", kit_object_replacing("transform"),
     ("refused", "the state of a SequentialTransformer replaces its method 'transform'")),
    ("items-added-to-a-kit-object", "loads",
     P4 + glob("quillane.metadata.tramolet", "DataFrameMeta") + b")\x81(K\x01e.",
     ("refused", "items are appended to a DataFrameMeta, which the pickle did not make as a list")),
    ("new-with-arguments", "loads",
     P4 + glob("scipy.stats._kde", "gaussian_kde") + b"K\x01\x85\x81.",
     ("refused", "'scipy.stats._kde.gaussian_kde' is rebuilt with arguments for __new__")),
    ("extension-code", "loads", b"\x80\x02\x82\x01.",
     ("refused", "the opcode EXT1 is not used by the kit's stored forms")),
    ("persistent-id", "loads", P4 + b"K\x01Q.",
     ("refused", "the opcode BINPERSID is not used by the kit's stored forms")),
    ("unknown-opcode", "loads", P4 + b"\xff.", ("refused", "the byte 255 is no pickle opcode")),
    # shared references a walk multiplies, and nesting deeper than a walk can follow
    ("shared-references", "loads", shared_lists(40),
     ("refused", "it shares references so that a walk of its objects visits more than 16384 "
                 "items, where it holds 80")),
    ("shared-references-small", "loads", shared_lists(12), ("loaded", "tuple")),
    ("nested-deep", "loads", P4 + b"N" + b"\x85" * 1001 + b".",
     ("refused", "its objects are nested more than 1000 levels deep")),
    # fitted estimators whose arrays disagree or hold missing values
    ("quantiles-missing-value", "estimator",
     estimator_with(quantile_map(), quantiles_=np.array([[1.0], [np.nan], [4.0], [8.0]])),
     ("refused", "the quantiles of a QuantileTransformer are not all finite numbers")),
    ("quantiles-falling", "estimator",
     estimator_with(quantile_map(), quantiles_=np.array([[1.0], [5.0], [4.0], [8.0]])),
     ("refused", "the quantiles or references of a QuantileTransformer do not rise")),
    ("quantiles-references-short", "estimator",
     estimator_with(quantile_map(), references_=np.array([0.0, 1.0])),
     ("refused", "the quantiles and references of a QuantileTransformer do not match")),
    ("quantiles-fitted", "estimator", pickle.dumps(quantile_map()),
     ("loaded", "QuantileTransformer")),
    ("quantiles-not-asked-for", "loads", pickle.dumps(quantile_map()),
     ("refused", "'sklearn.preprocessing._data.QuantileTransformer'")),
    ("scaler-missing-value", "estimator",
     estimator_with(StandardScaler().fit([[1.0], [2.0]]), mean_=np.array([np.nan])),
     ("refused", "the mean_ of a StandardScaler are not all finite numbers")),
    ("scaler-zero-scale", "estimator",
     estimator_with(StandardScaler().fit([[1.0], [2.0]]), scale_=np.array([0.0])),
     ("refused", "the scale_ of a StandardScaler are not all positive")),
    ("scaler-features", "estimator",
     estimator_with(StandardScaler().fit([[1.0], [2.0]]), var_=np.ones(3)),
     ("refused", "the var_ of a StandardScaler do not hold one value per feature")),
    ("scaler-fitted", "estimator", pickle.dumps(SCALER), ("loaded", "StandardScaler")),
    # data that are no whole pickle: the machine would read past the end or pop an empty stack
    ("empty", "loads", b"", ("refused", "the data end before the pickle does")),
    ("cut-after-the-header", "loads", b"\x80\x04", ("refused", "the data end before the pickle does")),
    ("cut-inside-an-opcode", "loads", b"\x80\x04K",
     ("refused", "an opcode finds fewer items or bytes than it takes")),
    ("a-table", "loads", b"age,sex,bili\n39.5,f,2.04\n",
     ("refused", "an opcode finds fewer items or bytes than it takes, so the data are no whole "
                 "pickle")),
    ("transformer-empty", "transformer", b"", ("refused", "the data end before the pickle does")),
]

RUNNER = r"""
import base64, json, pickle, resource, sys
import numpy as np, pandas as pd
import quillane.metadata.tramolet, quillane.transformer.base, quillane.util.locale.hemmerlin
import sklearn.preprocessing
from quillane.metadata import MetaExtractor
from quillane.model.models.kde import KernelDensityEstimate
from quillane.transformer.trivanel import DataFrameTransformer
from quillane.util.unpickling import restricted_loads

frame = pd.DataFrame({"x": [1, 2, 3, 5, 8, 13]})
fitted = KernelDensityEstimate(MetaExtractor.extract(frame)["x"]).fit(frame).to_dict()

def kde(data):
    model = KernelDensityEstimate.from_dict({**fitted, "kernel": data})
    model.probability(np.array([1, 2, 20]))
    model.sample(3)
    return model

def transformer(data):
    return DataFrameTransformer.from_dict({"name": "df", "pickle": base64.b64encode(data).decode()})

ESTIMATORS = [("sklearn.preprocessing._data", "QuantileTransformer"),
              ("sklearn.preprocessing._data", "StandardScaler")]

def estimator(data):
    return restricted_loads(data, allowed=ESTIMATORS)

targets = {"loads": restricted_loads, "kde": kde, "transformer": transformer,
           "estimator": estimator}
cases = [json.loads(line) for line in sys.stdin]
opened, watching = [], [False]
sys.addaudithook(
    lambda event, args: watching[0] and event == "open" and opened.append(str(args[0])))
# From here on no allocation may exceed 100 MB: a larger one fails with MemoryError.
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 100 * 2**20, resource.RLIM_INFINITY))
for case in cases:
    del opened[:]
    watching[0] = True
    try:
        loaded = targets[case["target"]](base64.b64decode(case["data"]))
        outcome, message = "loaded", type(loaded).__name__
    except pickle.UnpicklingError as e:
        outcome, message = "refused", str(e)
    except BaseException as e:
        outcome, message = type(e).__name__, str(e)
    watching[0] = False
    got = {"id": case["id"], "outcome": outcome, "message": message, "opened": opened}
    print(json.dumps(got), flush=True)
"""


@pytest.fixture(scope="module")
def crafted_results():
    lines = "".join(
        json.dumps({"id": i, "target": t, "data": base64.b64encode(d).decode()}) + "\n"
        for i, t, d, _ in CRAFTED
    )
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    proc = subprocess.run([sys.executable, "-c", RUNNER], input=lines, capture_output=True,
                          text=True, timeout=600, env=env)
    results = {r["id"]: r for r in map(json.loads, proc.stdout.splitlines())}
    return results, proc


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits memory through /proc")
@pytest.mark.parametrize(("case", "target", "data", "expected"), CRAFTED,
                         ids=[c[0] for c in CRAFTED])
def test_crafted_input(crafted_results, case, target, data, expected):
    results, proc = crafted_results
    assert len(data) < 1024
    assert case in results, (
        f"the loading process ended with {proc.returncode} before this case: {proc.stderr[-3000:]}"
    )
    got = results[case]
    assert (got["outcome"], got["opened"]) == (expected[0], []), got["message"]
    assert expected[1] in got["message"]
