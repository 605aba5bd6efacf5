import re
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from quillane import MetaExtractor
from quillane.complex import ForeignKey, MultiTableSynthesizer, PrimaryKey

CIRCULAR = "Encountered circular dependency in foreign keys."


def key_meta(values, name="id"):
    return MetaExtractor.extract(pd.DataFrame({name: values}))[name]


@pytest.fixture(scope="module")
def id_meta():
    return key_meta(np.arange(30))


class TestForeignKey:
    def test_links_two_columns(self, related_tables):
        parent, child = related_tables
        pk, fk = MetaExtractor.extract(parent)["id"], MetaExtractor.extract(child)["customer_id"]
        key = ForeignKey(pk, fk, codes=10)
        assert repr(key) == "ForeignKey(id<->customer_id)"
        assert (key.primary_key, key.foreign_key) == ("id", "customer_id")
        assert key.primary_meta is pk and key.foreign_meta is fk
        assert not hasattr(key, "codes")

    @pytest.mark.parametrize(
        ("bad", "got"), [(True, "bool"), (np.int64(3), "numpy.int64"), (3.0, "float")]
    )
    def test_codes_must_be_int(self, id_meta, bad, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("codes", "int", got)):
            ForeignKey(id_meta, id_meta, codes=bad)


class TestPrimaryKey:
    @pytest.mark.parametrize(("distinct", "codes"), [(7, 7), (80, 50)])
    def test_codes_capped_by_distinct_keys(self, distinct, codes):
        assert PrimaryKey(key_meta(np.arange(distinct)), []).codes == codes

    def test_text_forms_and_foreign_keys(self, id_meta):
        fks = []
        pk = PrimaryKey(id_meta, fks)
        assert repr(pk) == "PrimaryKey(id<->[[]])"
        pk.add_foreign_key(key_meta([1], "customer_id"))
        assert repr(pk) == "PrimaryKey(id<->[['customer_id']])"
        assert pk.foreign_metas is fks and len(fks) == 1
        assert pk.foreign_keys == ["customer_id"] and pk.foreign_keys is not pk.foreign_keys

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [({"fks": ()}, "fks", "list", "tuple"), ({"fks": [], "codes": True}, "codes", "int", "bool")],
    )
    def test_argument_types(self, id_meta, kwargs, arg, expected, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            PrimaryKey(id_meta, **kwargs)

    def test_learn_catmap_needs_cluster(self, id_meta):
        pk = PrimaryKey(id_meta, [])
        msg = "Tried to learn the category map without calling cluster()."
        with pytest.raises(ValueError, match=re.escape(msg)):
            pk.learn_catmap(np.zeros((3, 2)), [1, 2, 3])
        assert pk.catmap == {}

    def test_map_and_catmap(self, id_meta):
        pk = PrimaryKey(id_meta, [], codes=3)
        features = np.array([[0.0, 5.0], [10.0, 5.0], [20.0, 5.0], [0.2, 5.0], [19.8, 5.0]])
        pk.cluster(features, ["a", "b", "c", "d", "a"])
        # The constant dimension is scaled by 1.0; the repeated key keeps its later row's code.
        assert pk.whiten_scales[1] == 1.0
        assert pk.codes == 3 and pk.map["a"] == pk.map["c"] != pk.map["b"]
        pk.learn_catmap(np.array([[0.0, 5.0], [20.0, 5.0], [0.0, 5.0]]), [10, 11, 12])
        assert pk.catmap == {pk.map["d"]: [10, 12], pk.map["c"]: [11]}

    @pytest.fixture(scope="class")
    def clustered(self):
        rng = np.random.default_rng(1)
        features = rng.normal(size=(30, 3)) * [1.0, 4.0, 0.5]
        pk = PrimaryKey(key_meta(np.arange(30)), [], codes=6)
        pk.cluster(features, np.arange(30))
        return pk

    def test_sampled_points_fall_in_their_own_clusters(self, clustered):
        points = clustered.sample_clusters()
        assert points.shape == (clustered.codes, 3) and points.dtype == np.float64
        clustered.learn_catmap(points, list(range(clustered.codes)))
        assert clustered.catmap == {k: [k] for k in range(clustered.codes)}

    def test_fallback_points_lie_half_a_radius_out(self):
        # Two tight groups 10 apart: whitened (scale 5) the centres are 2 apart, so the radius
        # is 1 and a fallback point lies 0.5 whitened units, 2.5 units, from its centre.
        pk = PrimaryKey(key_meta(np.arange(6)), [], codes=2)
        pk.cluster(np.array([[0.0], [0.0], [0.0], [10.0], [10.0], [10.0]]), np.arange(6))
        points = np.sort(pk.sample_clusters(max_tries=0)[:, 0])
        np.testing.assert_allclose(np.abs(points - [0.0, 10.0]), [2.5, 2.5])

    def test_single_centre_gives_the_centre(self):
        pk = PrimaryKey(key_meta(np.arange(5)), [], codes=1)
        features = np.array([[1.0, 2.0], [3.0, 2.0], [2.0, 2.0], [1.5, 2.0], [2.5, 2.0]])
        pk.cluster(features, np.arange(5))
        np.testing.assert_allclose(pk.sample_clusters(), [[2.0, 2.0]])


def link(metas, parent, pk, child, fk):
    return ForeignKey(metas[parent][pk], metas[child][fk])


@pytest.fixture(scope="module")
def chain_metas():
    """Tables A <- B <- C (C refers to B, B to A) and D, which refers to A and C."""
    keys = pd.DataFrame({"k": np.arange(6), "ref": np.arange(6), "ref2": np.arange(6)})
    return {t: MetaExtractor.extract(keys) for t in "ABCD"}


class TestMultiTableSynthesizer:
    @pytest.mark.parametrize(
        ("links", "rounds"),
        [
            ([("A", "k", "B", "ref"), ("B", "k", "C", "ref")], [["A", "D"], ["B"], ["C"]]),
            (
                [("A", "k", "B", "ref"), ("B", "k", "C", "ref"), ("A", "k", "D", "ref"),
                 ("C", "k", "D", "ref2")],
                [["A"], ["B"], ["C"], ["D"]],
            ),
        ],
        ids=["chain", "two-parents"],
    )
    def test_dependency_rounds(self, chain_metas, links, rounds, related_config):
        synth = MultiTableSynthesizer(
            chain_metas, [link(chain_metas, *x) for x in links], config=related_config
        )
        assert synth.rounds == rounds
        assert synth.order == [t for r in rounds for t in r]

    @pytest.mark.parametrize(
        "links",
        [[("A", "k", "A", "ref")], [("A", "k", "B", "ref"), ("B", "k", "A", "ref")]],
        ids=["self", "cycle"],
    )
    def test_circular_dependencies(self, chain_metas, links, related_config):
        with pytest.raises(ValueError, match=re.escape(CIRCULAR)):
            MultiTableSynthesizer(
                chain_metas, [link(chain_metas, *x) for x in links], config=related_config
            )

    def test_working_metas(self, related_tables, related_config):
        parent, child = related_tables
        metas = {"parent": MetaExtractor.extract(parent), "child": MetaExtractor.extract(child)}
        own = metas["child"]["customer_id"]
        fk = ForeignKey(metas["parent"]["id"], own)
        synth = MultiTableSynthesizer(metas, [fk], config=related_config)
        code = synth.df_metas["child"]["customer_id"]
        assert code.to_dict() == {
            "name": "customer_id", "class_name": "Integer", "num_rows": None, "children": None,
            "nan_freq": 0.0, "categories": list(range(40)),
            "unit_meta": {
                "name": "diff_customer_id", "class_name": "Integer", "num_rows": None,
                "children": None, "nan_freq": None, "categories": [0, 1], "unit_meta": None,
            },
        }
        assert metas["child"]["customer_id"] is own and own.df_name == "child"
        assert metas["parent"]["x"].df_name == "parent"
        assert synth.dependencies == {"child": ["parent"]}
        assert synth.df_metas["child"].foreign_keys == [synth.df_metas["parent"].primary_key]
        assert synth.df_metas["parent"].primary_key.foreign_metas == [own]
        with pytest.raises(NotImplementedError, match="cannot be exported"):
            synth.export_model(None)

    @pytest.mark.parametrize(
        ("args", "arg", "expected", "got"),
        [
            ((OrderedDict(), []), "df_metas", "dict", "collections.OrderedDict"),
            (({}, ()), "foreign_keys", "list", "tuple"),
            (({}, [], ()), "type_overrides", "list", "tuple"),
        ],
    )
    def test_argument_types(self, args, arg, expected, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            MultiTableSynthesizer(*args)


class TestMultiTableRoad:
    @pytest.fixture(scope="class")
    def trained(self, related_tables, related_config):
        parent, child = related_tables
        metas = {"child": MetaExtractor.extract(child), "parent": MetaExtractor.extract(parent)}
        fk = ForeignKey(metas["parent"]["id"], metas["child"]["customer_id"])
        synth = MultiTableSynthesizer(metas, [fk], config=related_config)
        with pytest.raises(ValueError, match=re.escape("learn() must run before synthesize()")):
            synth.synthesize({"parent": 60, "child": 100})
        synth.learn({"parent": parent, "child": child}, num_iterations=10)
        return synth

    def test_every_child_key_is_a_generated_parent_key(self, trained):
        out = trained.synthesize({"parent": 60, "child": 150}, produce_nans=False)
        assert list(out) == ["child", "parent"] and trained.order == ["parent", "child"]
        assert out["parent"].shape == (60, 3) and len(out["child"]) == 150
        assert out["child"]["customer_id"].dtype == out["parent"]["id"].dtype
        assert out["child"]["customer_id"].isin(out["parent"]["id"]).all()
        # Distinct keys: every child row has exactly one parent.
        assert out["parent"]["id"].is_unique

    def test_parent_rows_must_cover_the_clusters(self, trained):
        codes = trained.df_metas["parent"].primary_key.codes
        msg = f"Number of rows to synthesize for table parent must be at least ({codes})."
        with pytest.raises(ValueError, match=re.escape(msg)):
            trained.synthesize({"parent": codes - 1, "child": 10})
        out = trained.synthesize({"parent": codes, "child": 10})
        assert out["child"]["customer_id"].isin(out["parent"]["id"]).all()

    @pytest.mark.parametrize(
        ("call", "arg", "expected", "got"),
        [
            (lambda s: s.learn({}, num_iterations=True), "num_iterations", "int", "bool"),
            (lambda s: s.learn([]), "dfs", "dict", "list"),
            (lambda s: s.synthesize([("parent", 50)]), "num_rows", "dict", "list"),
        ],
    )
    def test_argument_types(self, trained, call, arg, expected, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            call(trained)


def learnt(parent, child, config):
    metas = {"parent": MetaExtractor.extract(parent), "child": MetaExtractor.extract(child)}
    fk = ForeignKey(metas["parent"]["id"], metas["child"]["customer_id"])
    synth = MultiTableSynthesizer(metas, [fk], config=config)
    synth.learn({"parent": parent, "child": child}, num_iterations=10)
    return synth


def test_uneven_integer_keys_are_stepped(rekeyed, related_config):
    parent, child = rekeyed(np.arange(40) * 3 + np.arange(40) % 2)
    out = learnt(parent, child, related_config).synthesize({"parent": 40, "child": 80})
    ids = out["parent"]["id"]
    # Evenly stepped from the smallest key, by the smallest step.
    assert ids.tolist() == list(range(0, 80, 2)) and out["child"]["customer_id"].isin(ids).all()


@pytest.mark.parametrize(
    ("keys", "form"),
    [
        ([f"P{i:04d}" for i in range(40)], r"P\d{4}"),
        # 90 keys fit "p" and two digits beside the 30 real ones of that length: too few for
        # 200, so the keys get one more digit.
        ([f"p{i}" for i in range(40)], r"p[1-9]\d\d"),
        ([f"K{i:02d}" for i in range(40)], r"K\d{3}"),
        ([f"{i:02x}-{chr(97 + i % 6)}" for i in range(40)], r"[0-9a-f]{2}-[a-f]"),
    ],
    ids=["prefix-digits", "varying-length", "no-room-grows", "hex-and-sign"],
)
@pytest.mark.filterwarnings("ignore:Column .id. holds 40 distinct texts")
def test_text_parent_keys_are_new_and_distinct(rekeyed, related_config, keys, form):
    """More parent rows than real keys: new keys of the real keys' form, none of them real,
    and every child row points at one of them."""
    parent, child = rekeyed(np.array(keys, dtype=object))
    out = learnt(parent, child, related_config).synthesize({"parent": 200, "child": 80})
    ids = out["parent"]["id"]
    assert len(ids) == 200 and ids.is_unique and ids.dtype == object
    assert ids.str.fullmatch(form).all(), ids.head().tolist()
    assert not ids.isin(keys).any()
    assert out["child"]["customer_id"].isin(ids).all()
    assert not parent["id"].equals(ids) and parent["id"].tolist() == keys  # caller's frame kept


def test_other_keys_are_drawn_among_the_real_ones(rekeyed, related_config):
    keys = np.arange(40) + 0.5
    parent, child = rekeyed(keys)
    synth = learnt(parent, child, related_config)
    out = synth.synthesize({"parent": 40, "child": 80})
    assert out["parent"]["id"].is_unique and set(out["parent"]["id"]) == set(keys)
    msg = (
        "Table 'parent' asks for 41 rows with distinct keys in 'id', but the key column holds "
        "only 40 distinct values; expected at most that many rows, or keys of evenly stepped "
        "integers or of text."
    )
    with pytest.raises(ValueError, match=re.escape(msg)):
        synth.synthesize({"parent": 41, "child": 80})
