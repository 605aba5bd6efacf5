import re

import numpy as np
import pandas as pd
import pytest
import tf_keras

from quillane import MetaExtractor
from quillane.complex import TwoTableSynthesizer
from quillane.complex.sennabar import _get_foreign_key_count, _join_foreign_key_count


def synthesizer(parent, child, keys=("id", None), relation=None, config=None):
    synth = TwoTableSynthesizer(
        (MetaExtractor.extract(parent), MetaExtractor.extract(child)), keys, relation
    )
    if config is not None:
        # Small networks: learn rebuilds each inner engine from its synthesizer's record.
        for inner in synth._synthesizers:
            inner.config = config
    return synth


class TestRelation:
    def test_counts_are_looked_up_by_parent_key(self):
        parent = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "id": [7, 8, 9, 7]}, index=[5, 6, 7, 8])
        child = pd.DataFrame({"fk": [7, 7, 9, np.nan, 99], "y": list("abcde")})
        counts = _get_foreign_key_count(child, "fk")
        assert counts.name == "fk_count" and counts.to_dict() == {7.0: 2, 9.0: 1, 99.0: 1}
        joined = _join_foreign_key_count(parent, "id", counts)
        expected = pd.DataFrame(
            {"id": [7, 8, 9, 7], "x": [1.0, 2.0, 3.0, 4.0], "fk_count": [2, 0, 1, 2]}
        )
        pd.testing.assert_frame_equal(joined, expected)

    def test_build_relation(self):
        parent = pd.DataFrame({"id": [1, 2], "x": [0.5, 1.5]})
        child = pd.DataFrame({"customer_id": [1, 1, np.nan, 5], "y": [1.0, 2.0, 3.0, 4.0]})
        synth = synthesizer(parent, child, relation={"id": "customer_id"})
        augmented, reduced = synth._build_relation((parent, child))
        assert augmented["fk_count"].tolist() == [2, 0]
        pd.testing.assert_frame_equal(reduced, child[["y"]])
        assert child.shape == (4, 2)

    @pytest.mark.parametrize(
        ("fn", "args"),
        [(_get_foreign_key_count, (pd.DataFrame(), 1)),
         (_join_foreign_key_count, (pd.DataFrame(), None, pd.Series(dtype=int)))],
    )
    def test_key_must_be_str(self, fn, args, incorrect_type):
        got = type(args[1]).__name__
        with pytest.raises(TypeError, match=incorrect_type("key", "str", got)):
            fn(*args)


class TestConstruction:
    def test_default_relation(self, related_tables):
        parent, child = related_tables
        child = child.rename(columns={"customer_id": "id"})
        synth = synthesizer(parent, child)
        assert synth.relation == {"id": "id"}
        assert repr(synth).endswith(", keys=('id', None), relation={'id': 'id'})")
        with pytest.raises(NotImplementedError, match="cannot be exported"):
            synth.export_model(None)

    @pytest.mark.parametrize(
        ("keys", "relation", "name"),
        [(("id", None), {"nope": "customer_id"}, "nope"), (("nope", None), {"id": "customer_id"}, "nope"),
         (("id", None), {"id": "nope"}, "nope"), (("id", "nope"), {"id": "customer_id"}, "nope")],
    )
    def test_unknown_columns(self, related_tables, keys, relation, name):
        with pytest.raises(ValueError, match=re.escape(f"{name} is not a valid column name.")):
            synthesizer(*related_tables, keys=keys, relation=relation)

    @pytest.mark.parametrize(
        ("args", "arg", "expected", "got"),
        [(([], ("id", None)), "df_metas", "tuple", "list"),
         (((), ["id", None]), "keys", "tuple", "list"),
         (((), ("id", None), []), "relation", "dict", "list")],
    )
    def test_argument_types(self, args, arg, expected, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            TwoTableSynthesizer(*args)


class TestRoad:
    @pytest.fixture(scope="class")
    def trained(self, related_tables, related_config):
        parent, child = related_tables
        # The key first in neither frame: the generated parents still start with it.
        parent = parent[["x", "id", "c"]]
        synth = synthesizer(parent, child, relation={"id": "customer_id"}, config=related_config)
        with pytest.raises(ValueError, match=re.escape("learn() must run before synthesize()")):
            synth.synthesize(5)
        synth.fit((parent, child), num_iterations=10, verbose=0)
        return synth

    def test_children_per_generated_parent(self, trained):
        def never(*args):
            raise AssertionError("progress_callback was called")

        parents, children = trained.sample(30, progress_callback=never)
        assert list(parents.columns) == ["id", "x", "c"] and len(parents) == 30
        assert list(children.columns) == ["y", "customer_id"]
        assert children["customer_id"].isin(parents["id"]).all()
        assert children.index.equals(pd.RangeIndex(len(children)))

    def test_aliases(self):
        assert TwoTableSynthesizer.fit is TwoTableSynthesizer.learn
        assert TwoTableSynthesizer.sample is TwoTableSynthesizer.synthesize

    @pytest.mark.parametrize(
        ("call", "arg", "expected", "got"),
        [(lambda s: s.synthesize(np.int64(3)), "num_rows", "int", "numpy.int64"),
         (lambda s: s.learn(((), ()), num_iterations=True), "num_iterations", "int", "bool")],
    )
    def test_argument_types(self, trained, call, arg, expected, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            call(trained)


def test_no_parent_with_children_gives_an_empty_child_frame(related_tables, related_config):
    parent, child = related_tables
    orphans = child.assign(customer_id=child["customer_id"] + 10_000)
    synth = synthesizer(parent, orphans, relation={"id": "customer_id"}, config=related_config)
    synth.learn((parent, orphans), num_iterations=10, verbose=0)
    parents, children = synth.synthesize(20)
    assert len(parents) == 20
    assert children.empty and list(children.columns) == ["y", "customer_id"]


class Recorder(tf_keras.callbacks.Callback):
    def __init__(self):
        super().__init__()
        self.runs = 0

    def on_train_begin(self, logs=None):
        self.runs += 1


@pytest.mark.parametrize("form", [int, str], ids=["integers", "texts-of-integers"])
def test_integer_child_key(related_tables, related_config, form):
    parent, child = related_tables
    child = child.assign(pid=pd.Series([form(i) for i in range(1, len(child) + 1)]).values)
    synth = synthesizer(parent, child, keys=("id", "pid"), relation={"id": "customer_id"},
                        config=related_config)
    synth.learn((parent, child), num_iterations=10, verbose=0)
    parents, children = synth.synthesize(30)
    assert parents["id"].is_unique and children["customer_id"].isin(parents["id"]).all()
    assert children["pid"].dtype == child["pid"].dtype
    assert children["pid"].tolist() == [form(i) for i in range(1, len(children) + 1)]


def test_child_key_the_engine_would_learn_is_refused_before_training(related_tables,
                                                                      related_config):
    parent, child = related_tables
    child = child.assign(pid=np.arange(len(child)) ** 2)
    synth = synthesizer(parent, child, keys=("id", "pid"), relation={"id": "customer_id"},
                        config=related_config)
    recorder = Recorder()
    msg = (
        "The child key column 'pid' would be learnt by the engine (KernelDensityEstimate), so no "
        "keys can be drawn for it; expected distinct, evenly stepped integers with none missing, "
        "or text with mostly distinct values."
    )
    with pytest.raises(ValueError, match=re.escape(msg)):
        synth.learn((parent, child), num_iterations=10, callbacks=[recorder], verbose=0)
    assert recorder.runs == 0


@pytest.mark.filterwarnings("ignore:Column .id. holds 40 distinct texts")
@pytest.mark.filterwarnings("ignore:Column .pid. holds")
def test_text_keys_are_new_and_distinct(rekeyed, related_config):
    keys = [f"P{i:04d}" for i in range(40)]
    parent, child = rekeyed(np.array(keys, dtype=object))
    child_keys = [f"c-{i:03d}" for i in range(len(child))]
    child = child.assign(pid=child_keys)
    synth = synthesizer(parent, child, keys=("id", "pid"), relation={"id": "customer_id"},
                        config=related_config)
    synth.learn((parent, child), num_iterations=10, verbose=0)
    parents, children = synth.synthesize(200)
    ids = parents["id"]
    assert ids.is_unique and ids.str.fullmatch(r"P\d{4}").all() and not ids.isin(keys).any()
    assert len(children) > 0 and children["customer_id"].isin(ids).all()
    pids = children["pid"]
    assert pids.is_unique and pids.str.fullmatch(r"c-\d{3,}").all()
    assert not pids.isin(child_keys).any()
