import logging
import re
import types

import numpy as np
import pandas as pd
import pytest

from quillane import MetaExtractor
from quillane.complex import ConditionalSampler
from quillane.metadata.rules import (
    Column,
    Equals,
    Expression,
    GenerationError,
    GreaterThan,
    InvalidMarginal,
    TrueRule,
    Value,
)

OLD_FORM = (
    "Type of explicit_marginal argument has changed in v1.5 from Dict[str, Dict[str, float]] to "
    "Dict[str, List[Tuple[Union[str, int, float], float]]], see docs for more info."
)


class Generating:
    """Stands in for a synthesizer: call k of synthesize returns make(k, num_rows)."""

    def __init__(self, make):
        self.make = make
        self.sizes = []
        self.df_meta = types.SimpleNamespace(columns=pd.Index(["v", "w"]))
        self._global_step = object()

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        assert progress_callback is None
        self.sizes.append(num_rows)
        return self.make(len(self.sizes) - 1, num_rows)


def rows(n, matching):
    """n rows whose first `matching` have v == 0 (the others -1), w counting from 0."""
    v = np.where(np.arange(n) < matching, 0, -1)
    return pd.DataFrame({"v": v, "w": np.arange(n)})


class Where:
    """A rule: the rows for which pred holds."""

    def __init__(self, name, pred):
        self.name, self.pred = name, pred

    def filter(self, df):
        return df[self.pred(df)]

    def __str__(self):
        return self.name


ZERO = Where("v is 0", lambda df: df["v"] == 0)
NEVER = Where("never", lambda df: df["v"] > 5)
ANY = Where("any", lambda df: df["v"] > -5)


def run(make, counts, sampler_kw=None, **kw):
    synth = Generating(make)
    sampler = ConditionalSampler(synth, **(sampler_kw or {}))
    calls = []
    out = sampler._synthesize_from_joint_counts(
        [(rule, n) for rule, n in counts], True, progress_callback=calls.append, **kw
    )
    return out, synth.sizes, calls


class TestConstruction:
    def test_wraps_the_synthesizer(self):
        synth = Generating(None)
        sampler = ConditionalSampler(synth)
        assert sampler.synthesizer is synth and sampler._global_step is synth._global_step
        assert (sampler._min_sampled_ratio, sampler._synthesis_batch_size) == (0.001, 65536)
        assert ConditionalSampler.fit is ConditionalSampler.learn
        assert ConditionalSampler.sample is ConditionalSampler.synthesize
        assert repr(sampler) == f"ConditionalSampler(synthesizer={synth})"
        with pytest.raises(AttributeError, match="df_meta is not set"):
            sampler.df_meta

    @pytest.mark.parametrize(
        ("kw", "msg"),
        [
            (dict(synthesis_batch_size=10.0),
             "Argument 'synthesis_batch_size' has incorrect type (expected int, got float)"),
            (dict(min_sampled_ratio="0.1"),
             "Argument 'min_sampled_ratio' has incorrect type (expected float, got str)"),
            (dict(min_sampled_ratio=None),
             "Argument 'min_sampled_ratio' has incorrect type (expected float, got NoneType)"),
        ],
    )
    def test_refuses_wrong_types(self, kw, msg):
        with pytest.raises(TypeError, match=re.escape(msg)):
            ConditionalSampler(Generating(None), **kw)

    def test_ratio_is_converted(self):
        assert ConditionalSampler(Generating(None), min_sampled_ratio=1)._min_sampled_ratio == 1.0


class TestLoop:
    @pytest.mark.parametrize(
        ("make", "sampler_kw", "sizes"),
        [
            (lambda k, n: rows(n, n // 3), {}, [99, 201]),
            (lambda k, n: rows(n, 0 if k == 0 else n), {}, [99, 9900]),
            (lambda k, n: rows(n, n), dict(synthesis_batch_size=60), [60, 40]),
            (lambda k, n: rows(n, n), dict(synthesis_batch_size=0), [99, 1]),
            (lambda k, n: rows(n, n), dict(synthesis_batch_size=None), [99, 1]),
        ],
        ids=["third-accepted", "none-accepted", "batch-limit", "no-limit-0", "no-limit-none"],
    )
    def test_trial_sizes_follow_the_sampled_ratio(self, make, sampler_kw, sizes):
        out, got, _ = run(make, [(ZERO, 100)], sampler_kw)
        assert got == sizes and len(out) == 100 and (out["v"] == 0).all()

    def test_progress_and_shuffled_result(self):
        accepted = [40, 30, 30]
        out, sizes, calls = run(lambda k, n: rows(n, accepted[k]), [(ZERO, 100)])
        assert calls == [40, 70, 100, 100] and sizes == [99, 148, 148]
        assert isinstance(out.index, pd.RangeIndex) and list(out.index) == list(range(100))
        expected = list(range(40)) + list(range(30)) + list(range(30))
        assert sorted(out["w"]) == sorted(expected) and list(out["w"]) != expected

    @pytest.mark.parametrize(
        ("counts", "sampler_kw"),
        [([], {}), ([(ZERO, 0), (ANY, 0)], {}), ([(ZERO, 5)], dict(min_sampled_ratio=1.5))],
        ids=["no-rules", "zero-counts", "ratio-above-start"],
    )
    def test_no_trial(self, counts, sampler_kw):
        out, sizes, calls = run(None, counts, sampler_kw)
        assert sizes == [] and calls == [100] and len(out) == 0 and list(out.columns) == ["v", "w"]

    def test_trial_limit(self, caplog):
        with caplog.at_level(logging.WARNING, logger="quillane.complex.conditional"):
            out, sizes, calls = run(lambda k, n: rows(n, n // 3), [(ZERO, 100)], max_trials=0)
        assert sizes == [99] and len(out) == 33 and calls == [100]
        assert caplog.messages == [
            "Given total number of rows to generate is limited to 0, will generate less samples "
            "than asked for.",
            "Synthesis stopped after 1 trials being able to generate 33 samples.",
            "Synthesis ended with 67 of 100 rows missing.",
        ]

    def test_large_request_warns_before_it_starts(self, caplog):
        with caplog.at_level(logging.WARNING, logger="quillane.complex.conditional"):
            run(lambda k, n: rows(1, 1), [(ZERO, 100_000_000)], max_trials=1)
        assert caplog.messages[0] == (
            "Given total number of rows to generate is limited to 1000000, will generate less "
            "samples than asked for."
        )

    def test_rule_without_any_row_raises(self, caplog):
        synth_sizes = []

        def make(k, n):
            synth_sizes.append(n)
            return rows(n, n)

        with caplog.at_level(logging.WARNING, logger="quillane.complex.conditional"):
            with pytest.raises(GenerationError) as info:
                run(make, [(ZERO, 10), (NEVER, 5), (ANY, 0), (NEVER, 3)])
        t = len(synth_sizes)
        assert str(info.value) == (
            f"After {t} trials no generated row satisfies never (5 rows); never (3 rows)"
        )
        assert "Synthesis after 3 trials wasn't able to generate any samples." in caplog.messages

    def test_without_trial_limit_a_stalled_run_ends(self):
        with pytest.raises(GenerationError, match=re.escape("After 20 trials no generated row")):
            run(lambda k, n: rows(n, 0), [(ZERO, 1)], max_trials=None)

    def test_short_end_returns_the_rows_it_has(self, caplog):
        with caplog.at_level(logging.WARNING, logger="quillane.complex.conditional"):
            out, sizes, calls = run(lambda k, n: rows(n, 1), [(ZERO, 10)], max_trials=None)
        assert len(out) == len(sizes) and calls[-1] == 100 and calls == sorted(calls)
        assert caplog.messages[-1] == f"Synthesis ended with {10 - len(out)} of 10 rows missing."

    def test_overlapping_rules_take_a_row_once_each(self):
        out, sizes, _ = run(lambda k, n: rows(n, n), [(ZERO, 1), (ANY, 1)])
        assert sizes == [2] and out["w"].tolist() == [0, 0]

    def test_expression_and_generic_rules(self):
        rule = GreaterThan(Column("w"), Value(4))
        rule.set_meta(MetaExtractor.extract(rows(10, 10)))
        out, _, _ = run(
            lambda k, n: rows(n, n),
            [(ZERO, 30)],
            expression_rules=[Expression(Column("z"), "w * 2")],
            generic_rules=[rule],
        )
        assert list(out.columns) == ["v", "w", "z"] and len(out) == 30
        assert (out["w"] > 4).all() and (out["z"] == out["w"] * 2).all()

    def test_synthesize_is_looked_up_per_trial(self):
        synth = Generating(None)
        sampler = ConditionalSampler(synth)
        Swapped = type("Swapped", (Generating,), {"synthesize": lambda self, num_rows, produce_nans: rows(num_rows, num_rows)})
        synth.__class__ = Swapped
        assert len(sampler._synthesize_from_joint_counts([(ZERO, 5)], False)) == 5

    def test_trial_results_must_be_lists(self):
        class Tupled(ConditionalSampler):
            def _synthesize_and_filter(self, *args):
                df, counter, rules, ratio = super()._synthesize_and_filter(*args)
                return df, tuple(counter), rules, ratio

        with pytest.raises(TypeError, match=re.escape("Expected list, got tuple")):
            Tupled(Generating(lambda k, n: rows(n, 1)))._synthesize_from_joint_counts(
                [(ZERO, 3)], True
            )

    @pytest.mark.parametrize(
        ("args", "kw", "msg"),
        [
            (((ZERO, 1),), {}, "Argument 'joint_counts' has incorrect type (expected list, got tuple)"),
            ([], dict(max_trials=2.0), "Argument 'max_trials' has incorrect type (expected int, got float)"),
            ([], dict(generic_rules=()), "Argument 'generic_rules' has incorrect type (expected list, got tuple)"),
        ],
    )
    def test_refuses_wrong_types(self, args, kw, msg):
        with pytest.raises(TypeError, match=re.escape(msg)):
            ConditionalSampler(Generating(None))._synthesize_from_joint_counts(args, True, **kw)


def never_generated(meta):
    rule = Equals(Column("y"), Value("zz"))
    rule.set_meta(meta)
    return rule


@pytest.fixture
def sampler(trained_table):
    return ConditionalSampler(trained_table[0])


@pytest.fixture
def handed(sampler, monkeypatch):
    """The joint counts and keywords that synthesize hands to the loop."""
    seen = []

    def loop(joint_counts, **kw):
        seen.append((joint_counts, kw))
        return "result"

    monkeypatch.setattr(sampler, "_synthesize_from_joint_counts", loop)
    return seen


class TestSynthesize:
    @pytest.mark.parametrize(
        ("marginals", "num_rows", "counts"),
        [
            (None, 100, [100]),
            ({}, 7, [7]),
            ({"y": [("a", 0.5), ("b", 0.5)]}, 5, [2, 2]),
            ({"y": [("a", 0.5), ("b", 0.5)]}, 7, [4, 4]),
            ({"c": [("p", 1 / 3), ("q", 1 / 3), ("r", 1 / 3)]}, 10, [3, 3, 3]),
            ({"y": [("a", 0.3), ("b", 0.7)], "x": [("[0.0, 50.0)", 0.5), ("[50.0, 100.0]", 0.5)]},
             100, [15, 15, 35, 35]),
            ({"y": [("a", 0.5), ("b", 0.5)]}, 0, [0, 0]),
            ({"y": [("a", 0.5), ("b", 0.5)]}, -4, [-2, -2]),
        ],
    )
    def test_joint_counts(self, sampler, handed, marginals, num_rows, counts):
        calls = []
        out = sampler.synthesize(num_rows, True, calls.append, marginals, max_trials=None)
        (joint_counts, kw), = handed
        assert out == "result" and calls == [0] and [n for _, n in joint_counts] == counts
        assert all(type(n) is int for _, n in joint_counts)
        assert kw == dict(produce_nans=True, expression_rules=None, generic_rules=None,
                          progress_callback=calls.append, max_trials=None)
        if marginals:
            first = joint_counts[0][0]
            assert first.filter(sampler.synthesizer.synthesize(50)).shape[1] == 5
        else:
            assert isinstance(joint_counts[0][0], TrueRule)

    def test_old_form_of_marginals(self, sampler, handed):
        calls = []
        with pytest.raises(TypeError, match=re.escape(OLD_FORM)):
            sampler.synthesize(10, progress_callback=calls.append,
                               explicit_marginals={"c": [("p", 1.0)], "y": {"a": 1.0}})
        assert calls == [0] and handed == []

    @pytest.mark.parametrize(
        ("marginals", "msg"),
        [
            ({"zz": [("a", 1.0)]}, "Column 'zz' not found in learned values for the given synthesizer."),
            ({"y": [("a", 0.5), ("b", 0.4)]}, "Marginal probabilities do not add up to 1 for 'y'"),
        ],
    )
    def test_invalid_marginals(self, sampler, handed, marginals, msg):
        with pytest.raises(InvalidMarginal, match=re.escape(msg)):
            sampler.synthesize(10, explicit_marginals=marginals)

    @pytest.mark.parametrize(
        ("kw", "msg"),
        [
            (dict(num_rows=100.0), "Argument 'num_rows' has incorrect type (expected int, got float)"),
            (dict(num_rows=True), "Argument 'num_rows' has incorrect type (expected int, got bool)"),
            (dict(num_rows=5, expression_rules=()),
             "Argument 'expression_rules' has incorrect type (expected list, got tuple)"),
            (dict(num_rows=5, explicit_marginals=[]),
             "Argument 'explicit_marginals' has incorrect type (expected dict, got list)"),
        ],
    )
    def test_refuses_wrong_types(self, sampler, handed, kw, msg):
        calls = []
        with pytest.raises(TypeError, match=re.escape(msg)):
            sampler.synthesize(progress_callback=calls.append, **kw)
        assert calls == []

    def test_follows_marginals_and_rules(self, sampler):
        calls = []
        rule = GreaterThan(Column("n"), Value(100))
        rule.set_meta(sampler.synthesizer.df_meta)
        out = sampler.synthesize(40, explicit_marginals={"y": [("a", 0.5), ("b", 0.5)]},
                                 generic_rules=[rule], progress_callback=calls.append)
        assert out["y"].value_counts().to_dict() == {"a": 20, "b": 20}
        assert (out["n"] > 100).all() and list(out.columns) == ["y", "c", "x", "n", "id"]
        assert calls[0] == 0 and calls[-1] == 100 and calls == sorted(calls)

    @pytest.mark.parametrize("max_trials", [20, None])
    def test_contradictory_rule_raises(self, sampler, max_trials):
        calls = []
        with pytest.raises(GenerationError, match="no generated row satisfies"):
            sampler.synthesize(30, generic_rules=[never_generated(sampler.synthesizer.df_meta)],
                               max_trials=max_trials, progress_callback=calls.append)
        assert 100 not in calls

    def test_forwarding(self, sampler, trained_table):
        synth, df = trained_table
        assert sampler._get_variables() == {"name": "conditional",
                                            "global_step": synth._global_step.numpy()}
        assert sampler._get_losses() == {}
        with pytest.raises(NotImplementedError):
            sampler._get_values()
        with pytest.raises(TypeError, match=re.escape("(expected int, got bool)")):
            sampler.learn(df, 100, verbose=True)
        with pytest.raises(TypeError, match="num_iterations"):
            sampler.learn(df)


class TestAlterDistributions:
    def test_reuses_real_rows_and_generates_the_shortfall(self, sampler, trained_table):
        _, df = trained_table
        before = df.copy()
        calls = []
        out = sampler.alter_distributions(
            df, 60, produce_nans=False, explicit_marginals={"y": [("a", 0.5), ("b", 0.5)]},
            progress_callback=calls.append,
        )
        pd.testing.assert_frame_equal(df, before)
        assert out["y"].value_counts().to_dict() == {"a": 30, "b": 30}
        assert set(df.loc[df["y"] == "b", "id"]) <= set(out["id"])
        assert out.notna().all().all() and isinstance(out.index, pd.RangeIndex)
        assert list(out.columns) == list(df.columns)
        assert calls[0] == 0 and calls[-1] == 100 and calls == sorted(calls)

    def test_enough_real_rows_generate_nothing(self, sampler, trained_table, monkeypatch):
        _, df = trained_table

        def refuse(**kw):
            raise AssertionError("nothing to generate")

        monkeypatch.setattr(sampler.synthesizer, "synthesize", refuse)
        calls = []
        out = sampler.alter_distributions(df, 20, explicit_marginals={"y": [("a", 0.5), ("b", 0.5)]},
                                          progress_callback=calls.append)
        assert calls == [0] and out["y"].value_counts().to_dict() == {"a": 10, "b": 10}
        assert out["id"].is_unique and set(out["id"]) <= set(df["id"])
        # Reused rows keep their missing values when missing values are allowed.
        merged = out.merge(df, on="id", suffixes=("", "_real"))
        assert merged["x"].isna().equals(merged["x_real"].isna())

    def test_without_marginals_all_rows_then_generated(self, sampler, trained_table):
        _, df = trained_table
        small = df.iloc[:15]
        out = sampler.alter_distributions(small, 25)
        assert len(out) == 25 and set(small["id"]) <= set(out["id"])

    def test_contradictory_rule_raises(self, sampler, trained_table):
        _, df = trained_table
        with pytest.raises(GenerationError):
            sampler.alter_distributions(df.iloc[:5], 10,
                                        generic_rules=[never_generated(sampler.synthesizer.df_meta)])

    def test_zero_rows(self, sampler, trained_table):
        _, df = trained_table
        calls = []
        out = sampler.alter_distributions(df, 0, progress_callback=calls.append)
        assert calls == [0] and len(out) == 0 and list(out.columns) == list(df.columns)

    def test_refuses_wrong_types(self, sampler, trained_table):
        calls = []
        msg = "Argument 'num_rows' has incorrect type (expected int, got NoneType)"
        with pytest.raises(TypeError, match=re.escape(msg)):
            sampler.alter_distributions(trained_table[1], None, progress_callback=calls.append)
        assert calls == []
