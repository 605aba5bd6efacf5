import re

import numpy as np
import pandas as pd
import pytest

from insight.metrics import EarthMoversDistanceBinned
from quillane.common.check import SDKCheck
from quillane.privacy import LinkageAttack

MEASURES = ["attack_values", "k_dist", "original_values", "t_attack", "t_orig"]


def frame():
    return pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [4, 5, 6], "z": ["a", "b", "c"]})


class TestSetUp:
    def test_defaults(self):
        df = frame().set_index(pd.Index([5, 6, 7]))
        la = LinkageAttack(df, 0.2, 0.5, 10)
        assert (la.t_closeness, la.k_distance, la.max_n_vulnerable) == (0.2, 0.5, 10.0)
        assert isinstance(la.max_n_vulnerable, float)
        assert la.key_columns == la.sensitive_columns == la.columns == []
        assert la.df_orig.shape == (3, 0) and la.df_orig.index.tolist() == [5, 6, 7]

    def test_df_orig_is_a_copy_in_column_order(self):
        df = frame()
        la = LinkageAttack(df, 0, 0, 1, key_columns=["z"], sensitive_columns=["y", "x"])
        out = la.df_orig
        assert out.columns.tolist() == ["z", "y", "x"] == la.columns
        out.loc[0, "y"] = 99
        assert df.loc[0, "y"] == 4
        df.loc[1, "y"] = 50  # held by reference: the caller's later change is seen
        assert la.df_orig.loc[1, "y"] == 50

    @pytest.mark.parametrize(
        ("keys", "sensitive", "message"),
        [(["w"], None, "Key columns must be in DataFrame."),
         (None, ["w"], "Sensitive columns must be in DataFrame."),
         (["x"], ["x"], "Sensitive columns can't also be key columns."),
         (["w"], ["v"], "Key columns must be in DataFrame.")],
        ids=["key-missing", "sensitive-missing", "both", "key-first"],
    )
    def test_construction_refused(self, keys, sensitive, message):
        with pytest.raises(ValueError, match=re.escape(message)):
            LinkageAttack(frame(), 0.1, 0.1, 1, keys, sensitive)

    def test_setters(self):
        la = LinkageAttack(frame(), 0.1, 0.1, 1, key_columns=["x"])
        with pytest.raises(ValueError, match=re.escape("Sensitive columns can't also be key columns.")):
            la.sensitive_columns = ["x", "y"]
        assert la.sensitive_columns == []
        la.sensitive_columns = ["y"]
        with pytest.raises(ValueError, match=re.escape("Key columns can't also be sensitive columns.")):
            la.key_columns = ["y"]
        la.key_columns.append("z")
        assert la.key_columns == ["x"]
        for cleared in ([], None):
            la.key_columns = ["z"]
            la.key_columns = cleared
            assert la.key_columns == []

    def test_a_stored_tuple_fails_when_read(self):
        la = LinkageAttack(frame(), 0.1, 0.1, 1)
        la.key_columns = ("x",)
        with pytest.raises(TypeError, match=re.escape("Expected list, got tuple")):
            la.columns

    @pytest.mark.parametrize("name", ["key_columns", "sensitive_columns"])
    def test_lists_must_be_lists(self, name, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type(name, "list", "tuple")):
            LinkageAttack(frame(), 0.1, 0.1, 1, **{name: ("x",)})

    def test_thresholds_must_convert(self):
        with pytest.raises(TypeError):
            LinkageAttack(frame(), "high", 0.1, 1)


class TestBinning:
    def test_levels_are_rounded(self):
        df = pd.DataFrame({"v": np.arange(1001.0)})
        la = LinkageAttack(df, 0, 0, 1, ["v"])
        np.testing.assert_allclose(la.get_quantiles(df, 3)["v"], [0, 333, 667, 1000])
        assert la.get_quantiles(df, 16)["v"][1] == pytest.approx(62.0)

    @pytest.mark.parametrize(("distinct", "binned"), [(25, False), (26, True)])
    def test_more_distinct_values_than_bins(self, distinct, binned):
        df = pd.DataFrame({"v": np.arange(float(distinct)).repeat(2)})
        quantiles = LinkageAttack(df, 0, 0, 1, ["v"]).get_quantiles(df, 25)
        assert ("v" in quantiles) is binned
        if binned:
            np.testing.assert_allclose(quantiles["v"], np.arange(26.0))

    def test_only_signed_integers_and_floats_are_binned(self):
        n = 60
        df = pd.DataFrame(
            {"u": np.arange(n, dtype="uint32"), "d": pd.date_range("2020", periods=n),
             "t": [f"t{i}" for i in range(n)], "i": np.arange(n), "f": np.arange(n) / 7}
        )
        la = LinkageAttack(df, 0, 0, 1, ["u", "d", "t", "i", "f"])
        assert list(la.get_quantiles(df, 5)) == ["i", "f"]

    def test_tied_values_give_fewer_cut_points(self):
        df = pd.DataFrame({"v": [0.0] * 50 + list(range(1, 31))})
        cuts = LinkageAttack(df, 0, 0, 1, ["v"]).get_quantiles(df, 10)["v"]
        assert len(cuts) < 11 and cuts[0] == 0 and (np.diff(cuts) > 0).all()

    def test_quantile_failures(self, incorrect_type):
        la = LinkageAttack(frame(), 0, 0, 1, ["x"])
        for bad, name in [(25.0, "float"), (True, "bool"), (None, "NoneType")]:
            with pytest.raises(TypeError, match=incorrect_type("n_bins", "int", name)):
                la.get_quantiles(frame(), bad)
        with pytest.raises(ZeroDivisionError):
            la.get_quantiles(frame(), 0)

    def test_bin_df_in_place_to_mid_points(self, incorrect_type):
        df = pd.DataFrame({"v": [0.0, 1.0, 1.5, 2.0, 4.0, -1.0, 11.0, np.nan], "w": 1})
        out = LinkageAttack.bin_df(df, {"v": np.array([0.0, 1.0, 2.0, 4.0, 10.0])})
        assert out is df
        assert df["v"].cat.ordered
        assert df["v"].cat.categories.tolist() == [0.5, 1.5, 3.0, 7.0]
        assert df["v"].tolist()[:5] == [0.5, 0.5, 1.5, 1.5, 3.0]
        assert df["v"].isna().tolist()[5:] == [True] * 3
        assert LinkageAttack.bin_df(df, {}) is df
        with pytest.raises(TypeError, match=incorrect_type("quantiles", "dict", "NoneType")):
            LinkageAttack.bin_df(df, None)


def groups():
    return pd.DataFrame(
        {
            "k": [1] * 3 + [2] * 6 + [3] * 6 + [np.nan],
            "s": [90.0, 95.0, np.nan] + [0.0, 1, 2, 3, 4, 5] + [1.0, 2, 3, 4, 5, 6] + [100.0],
            "u": [80.0, 85.0, 82.0] + [0.0, 1, 2, 3, 4, 5] + [1.0, 2, 3, 4, 5, 6] + [3.0],
            "z": 1.0,
        }
    )


def road_vulnerable(la, df, limit_n):
    """The grouping road: pandas groups, each group's histogram by numpy."""
    maxes = {c: df[c].max() for c in la.sensitive_columns}
    mins = {c: df[c].min() for c in la.sensitive_columns}
    records = []

    def is_vulnerable(g):
        if len(g) == 0 or (limit_n and len(g) > la.max_n_vulnerable):
            return False
        diff = False
        for col in la.sensitive_columns:
            hist_df, bins = np.histogram(df[col], bins="auto", range=(mins[col], maxes[col]))
            hist_g, _ = np.histogram(g[col], bins=bins)
            dist = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=bins)(hist_g, hist_df)
            norm = (maxes[col] - mins[col]) / 2
            if norm > 0 and dist / norm > la.t_closeness:
                records.append({"sensitive_col": col, "t": dist / norm,
                                **{k: g[k].iloc[0] for k in la.key_columns}})
                diff = True
        return diff

    kept = df.groupby(la.key_columns, observed=True).filter(is_vulnerable)
    vuln = kept.groupby(la.key_columns, observed=True).agg(list)
    t_df = (pd.DataFrame(records).pivot(index=la.key_columns, columns="sensitive_col", values="t")
            if len(vuln) else pd.DataFrame())
    return vuln, t_df


class TestGetVulnerable:
    @pytest.mark.parametrize(("limit_n", "keys"), [(True, [1.0]), (False, [1.0, 2.0, 3.0]),
                                                   (0, [1.0, 2.0, 3.0]), ("", [1.0, 2.0, 3.0]),
                                                   (None, [1.0, 2.0, 3.0])])
    def test_size_limit(self, limit_n, keys):
        la = LinkageAttack(groups(), 0.1, 0.5, 5, ["k"], ["s", "u", "z"])
        vuln, t_df = la.get_vulnerable(groups(), limit_n=limit_n)
        assert vuln.index.tolist() == t_df.index.tolist() == keys

    def test_results(self):
        df = groups()
        la = LinkageAttack(df, 0.34, 0.5, 6, ["k"], ["u", "s", "z"])
        vuln, t_df = la.get_vulnerable(df)
        assert vuln.index.name == "k" and vuln.columns.tolist() == ["s", "u", "z"]
        s = vuln["s"].tolist()
        # The gap stays in the group's list; the row without a key is in no group.
        assert s[0][:2] == [90.0, 95.0] and np.isnan(s[0][2])
        assert s[1] == [0.0, 1, 2, 3, 4, 5] and 100.0 not in sum(s[1:], [])
        # Sorted by name, constant "z" never crosses, group 2 crosses in "s" only.
        assert t_df.columns.name == "sensitive_col" and t_df.columns.tolist() == ["s", "u"]
        assert t_df.loc[1.0].tolist() == [pytest.approx(1.4), pytest.approx(1.421875)]
        assert t_df.loc[2.0, "s"] == pytest.approx(0.35) and np.isnan(t_df.loc[2.0, "u"])
        assert 3.0 in t_df.index

    def test_equal_quotient_is_not_vulnerable(self):
        df = groups()
        la = LinkageAttack(df, 0.1, 0.5, 5, ["k"], ["s"])
        t = la.get_vulnerable(df)[1].loc[1.0, "s"]
        la.t_closeness = t
        vuln, t_df = la.get_vulnerable(df)
        assert vuln.shape == (0, 3) and t_df.shape == (0, 0)

    def test_without_sensitive_columns_nothing_is_vulnerable(self):
        vuln, t_df = LinkageAttack(groups(), 0.1, 0.5, 5, ["k"]).get_vulnerable(groups())
        assert len(vuln) == 0 and t_df.shape == (0, 0)

    @pytest.mark.parametrize("seed", [0, 1, 2])
    @pytest.mark.filterwarnings("ignore::FutureWarning")
    def test_as_the_grouping_road(self, seed):
        rng = np.random.default_rng(seed)
        n = 300
        df = pd.DataFrame(
            {"a": rng.integers(0, 4, n).astype(float), "b": rng.choice(["p", "q", "r"], n),
             "s": rng.normal(size=n).round(1), "v": rng.integers(0, 9, n).astype(float)}
        )
        df.loc[rng.random(n) < 0.05, "s"] = np.nan
        df.loc[rng.random(n) < 0.05, "a"] = np.nan
        la = LinkageAttack(df, 0.05, 0.5, 20, ["a", "b"], ["s", "v"])
        for limit_n in (True, False):
            vuln, t_df = la.get_vulnerable(df, limit_n)
            road_vuln, road_t = road_vulnerable(la, df, limit_n)
            assert vuln.index.tolist() == road_vuln.index.tolist()
            assert vuln.index.names == ["a", "b"]
            for col in ["s", "v"]:
                for got, expected in zip(vuln[col], road_vuln[col]):
                    np.testing.assert_array_equal(got, expected)
            pd.testing.assert_frame_equal(t_df, road_t, check_index_type=False)

    @pytest.mark.filterwarnings("ignore::FutureWarning")
    def test_many_key_columns(self):
        # More key combinations than 64 bits hold: the group keys are renumbered on the way.
        rng = np.random.default_rng(7)
        keys = [f"k{j}" for j in range(9)]
        df = pd.DataFrame(rng.integers(0, 200, (300, 9)), columns=keys)
        df = pd.concat([df, df.iloc[:40]], ignore_index=True).assign(s=rng.normal(size=340))
        la = LinkageAttack(df, 0.1, 0.5, 3, keys, ["s"])
        vuln, t_df = la.get_vulnerable(df)
        road_vuln, road_t = road_vulnerable(la, df, True)
        assert len(vuln) > 0 and vuln.index.tolist() == road_vuln.index.tolist()
        pd.testing.assert_frame_equal(t_df, road_t, check_index_type=False)

    def test_failures(self):
        df = groups()
        with pytest.raises(KeyError):
            LinkageAttack(df, 0.1, 0.5, 5, ["k"], ["s"]).get_vulnerable(df[["k"]])
        with pytest.raises(ValueError):
            LinkageAttack(df, 0.1, 0.5, 5, sensitive_columns=["s"]).get_vulnerable(df)
        with pytest.raises(ValueError):
            LinkageAttack(df, 0.1, 0.5, 5, ["k"], ["s"]).get_vulnerable(df.assign(s=np.nan))


def linked(seed, small=7):
    rng = np.random.default_rng(seed)
    parts = []
    for k in range(10):
        n, loc = (3, 500.0) if k == small else (20, 50.0)
        parts.append(pd.DataFrame({"k": k, "a": rng.normal(loc, 5, n).round(1),
                                   "b": rng.normal(loc, 5, n).round(1)}))
    return pd.concat(parts, ignore_index=True)


@pytest.fixture
def attack_frames():
    orig = linked(0)
    others = linked(1)
    others = others[others["k"] != 7]
    attack = pd.concat([others, orig[orig["k"] == 7]], ignore_index=True)
    return orig, attack, others


class TestGetAttacks:
    def test_copies_of_a_standing_out_group_are_found(self, attack_frames):
        orig, attack, _ = attack_frames
        before = attack.copy()
        la = LinkageAttack(orig, 0.2, 0.05, 5, ["k"], ["a", "b"])
        out = la.get_attacks(attack)
        pd.testing.assert_frame_equal(attack, before)
        assert out.index.tolist() == [7] and out.index.name == "k"
        assert out.columns.names == ["sensitive_column", None]
        assert out.columns.tolist() == [(c, m) for c in ["a", "b"] for m in MEASURES]
        group = orig[orig["k"] == 7]
        for col in ["a", "b"]:
            assert out.loc[7, (col, "original_values")] == group[col].tolist()
            assert out.loc[7, (col, "attack_values")] == group[col].tolist()
            assert out.loc[7, (col, "k_dist")] == pytest.approx(0.0, abs=1e-9)
            assert out.loc[7, (col, "t_orig")] > 0.2 and out.loc[7, (col, "t_attack")] > 0.2

    def test_no_copies_no_attack(self, attack_frames):
        orig, _, others = attack_frames
        assert LinkageAttack(orig, 0.2, 0.05, 5, ["k"], ["a", "b"]).get_attacks(others) is None

    def test_a_group_too_large_in_the_original_is_not_attacked(self, attack_frames):
        orig, attack, _ = attack_frames
        assert LinkageAttack(orig, 0.2, 0.05, 2, ["k"], ["a"]).get_attacks(attack) is None

    def test_a_t_table_without_the_column_gives_a_missing_t(self, attack_frames):
        orig, attack, _ = attack_frames
        orig.loc[orig["k"] == 7, "b"] = 1.0
        attack["b"] = 1.0  # no attack group crosses in a column of zero range
        out = LinkageAttack(orig, 0.2, 0.05, 5, ["k"], ["a", "b"]).get_attacks(attack)
        assert out.loc[7, ("b", "k_dist")] == 0.0
        assert np.isnan(out.loc[7, ("b", "t_attack")]) and out.loc[7, ("b", "t_orig")] > 0.2

    def test_a_column_of_one_value_gives_nan_not_an_error(self, attack_frames):
        orig, attack, _ = attack_frames
        orig["z"], attack["z"] = 2.0, 2.0
        out = LinkageAttack(orig, 0.2, 0.05, 5, ["k"], ["a", "z"]).get_attacks(attack)
        assert np.isnan(out.loc[7, ("z", "k_dist")]) and np.isnan(out.loc[7, ("z", "t_orig")])

    def test_binned_keys(self):
        rng = np.random.default_rng(4)
        orig = pd.DataFrame({"x": rng.uniform(0, 100, 400), "s": rng.normal(50, 5, 400)})
        orig.loc[orig.index[:3], ["x", "s"]] = [[50.01, 900.0], [50.02, 901.0], [50.03, 902.0]]
        attack = pd.concat([orig.iloc[:3], orig.iloc[3:].assign(s=lambda d: d.s + 1)],
                           ignore_index=True)
        out = LinkageAttack(orig, 0.2, 0.05, 5, ["x"], ["s"]).get_attacks(attack, n_bins=100)
        assert len(out) == 1 and out.loc[out.index[0], ("s", "original_values")][:3] == [
            900.0, 901.0, 902.0]
        lo, hi = out.index[0] - 0.6, out.index[0] + 0.6  # a mid-point of a narrow bin
        assert lo < 50.02 < hi

    def test_n_bins_is_an_integer(self, attack_frames, incorrect_type):
        orig, attack, _ = attack_frames
        la = LinkageAttack(orig, 0.2, 0.05, 5, ["k"], ["a"])
        for bad, name in [(25.0, "float"), (True, "bool")]:
            with pytest.raises(TypeError, match=incorrect_type("n_bins", "int", name)):
                la.get_attacks(attack, n_bins=bad)
        with pytest.raises(KeyError):
            la.get_attacks(attack.drop(columns=["a"]))
