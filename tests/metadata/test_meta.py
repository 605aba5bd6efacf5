import inspect
from collections import OrderedDict
import pickle

import pandas as pd
import pytest

from quillane.metadata.base.meta import Meta


class Widen(Meta):
    """Adds a column while the block is open, so the reshaping hooks can be observed."""

    def convert_df_for_children(self, df):
        df["wide"] = 1

    def revert_df_from_children(self, df):
        del df["wide"]


class Recorder(Meta):
    seen = []

    def extract(self, df):
        Recorder.seen.append(list(df.columns))
        return super().extract(df)


class Failing(Meta):
    def extract(self, df):
        raise RuntimeError("child failed")


class Block:
    """A context manager that records what its __exit__ is handed."""

    exited = None

    def __init__(self, df):
        self.df = df

    def __enter__(self):
        return self.df

    def __exit__(self, *exc):
        Block.exited = exc


class Watched(Meta):
    def unfold(self, df):
        return Block(df)


class BuiltinExtract(Meta):
    # int(frame) fails inside C, with no Python frame and so no traceback yet
    extract = staticmethod(int)


@pytest.fixture
def customer():
    return Meta("customer", children=[Meta("name"), Meta("age")])


class TestMeta:
    def test_mapping(self, customer):
        assert list(customer) == ["name", "age"]
        assert len(customer) == 2
        assert [c.name for c in customer.children] == ["name", "age"]
        assert customer["age"] is customer.children[1]
        assert repr(customer) == "Meta(name=customer)"
        assert "missing" not in customer and customer.get("missing", 3) == 3
        with pytest.raises(KeyError):
            customer["missing"]

    @pytest.mark.parametrize("op", [lambda m: m[1], lambda m: m.get(1), lambda m: 1 in m])
    def test_non_str_key(self, incorrect_type, customer, op):
        with pytest.raises(TypeError, match=incorrect_type("k", "str", "int")):
            op(customer)

    def test_duplicate_child_names_keep_first_place(self):
        later = Meta("a", num_rows=2)
        node = Meta("p", children=[Meta("a"), Meta("b"), later])
        assert list(node) == ["a", "b"] and node["a"] is later

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"name": 5}, "name", "str", "int"),
            ({"name": None}, "name", "str", "NoneType"),
            ({"name": "x", "num_rows": True}, "num_rows", "int", "bool"),
            ({"name": "x", "num_rows": 3.0}, "num_rows", "int", "float"),
        ],
    )
    def test_constructor_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            Meta(**kwargs)

    def test_extract_and_update_count_rows(self, customer):
        assert customer.extract(pd.DataFrame({"a": range(10)})) is customer
        assert customer.num_rows == 10 and customer["age"].num_rows == 10
        customer.extract(pd.DataFrame({"a": range(3)}))
        assert customer.num_rows == 3
        assert customer.update_meta(pd.DataFrame({"a": range(4)})) is customer
        assert customer.num_rows == 7
        assert Meta("fresh").update_meta(pd.DataFrame({"a": range(4)})).num_rows == 4

    def test_children_see_the_reshaped_frame(self):
        Recorder.seen = []
        df = pd.DataFrame({"a": [1, 2]})
        Widen("w", children=[Recorder("r")]).extract(df)
        assert Recorder.seen == [["a", "wide"]]
        assert list(df.columns) == ["a"]

    def test_failed_walk_leaves_frame_converted(self):
        df = pd.DataFrame({"a": [1, 2]})
        node = Widen("w", children=[Failing("f")])
        with pytest.raises(RuntimeError, match="child failed"):
            node.extract(df)
        assert list(df.columns) == ["a", "wide"] and node.num_rows is None

    def test_block_exit_sees_an_error_raised_without_traceback(self):
        Block.exited = None
        with pytest.raises(TypeError, match="int\\(\\) argument must be"):
            Watched("w", children=[BuiltinExtract("b")]).extract(pd.DataFrame({"a": [1]}))
        kind, error, trace = Block.exited
        assert kind is TypeError and isinstance(error, TypeError) and trace is None

    def test_unfold_and_fold(self):
        df = pd.DataFrame({"a": [1]})
        node = Widen("w")
        with node.unfold(df) as inner:
            assert inner is df and "wide" in df.columns
            with node.fold(df):
                assert "wide" not in df.columns
            assert "wide" in df.columns
        assert "wide" not in df.columns

    def test_diagnostics(self, customer):
        customer.extract(pd.DataFrame({"a": range(3)}))
        d = customer.diagnostics()
        assert list(d) == ["num_rows", "children", "meta_type"]
        assert d["meta_type"] == "Meta" and d["children"]["age"]["class_name"] == "Meta"

    def test_equality(self, customer):
        assert Meta("a") == Meta("a") and Meta("a") != Meta("b")
        assert Meta("a", num_rows=1) != Meta("a")
        assert Meta("a") != {"name": "a"} and Meta("a") != "a"
        assert Widen("a") == Meta("a")
        reordered = Meta("customer", children=[Meta("age"), Meta("name")])
        assert reordered == customer and list(reordered) != list(customer)
        looped = Meta("a")
        looped.me = looped
        looped.__dunder__ = 1
        assert looped == Meta("a")
        with pytest.raises(TypeError):
            {customer}


class TestMetaDictionary:
    def test_round_trip(self, customer):
        customer.extract(pd.DataFrame({"a": range(3)}))
        d = customer.to_dict()
        assert d == {
            "name": "customer",
            "class_name": "Meta",
            "num_rows": 3,
            "children": {
                "name": {"name": "name", "class_name": "Meta", "num_rows": 3, "children": None},
                "age": {"name": "age", "class_name": "Meta", "num_rows": 3, "children": None},
            },
        }
        rebuilt = Meta.from_dict(d)
        assert rebuilt == customer and list(rebuilt) == ["name", "age"]

    def test_missing_and_empty_keys(self, incorrect_type):
        assert Meta.from_dict({"name": "a"}) == Meta("a")
        node = Meta.from_dict({"name": "a", "children": {}})
        assert node.children == [] and node.to_dict()["children"] is None
        child = {"name": "real", "class_name": "Meta"}
        assert list(Meta.from_dict({"name": "p", "children": {"key": child}})) == ["real"]
        with pytest.raises(KeyError):
            Meta.from_dict({"num_rows": 1})
        with pytest.raises(KeyError, match="class_name"):
            Meta.from_dict({"name": "p", "children": {"c": {"name": "c"}}})
        with pytest.raises(TypeError, match=incorrect_type("num_rows", "int", "float")):
            Meta.from_dict({"name": "a", "num_rows": 3.0})

    @pytest.mark.parametrize("method", ["from_dict", "children_from_dict"])
    @pytest.mark.parametrize(
        ("bad", "got"),
        [(None, "NoneType"), ([], "list"), (OrderedDict(name="a"), "collections.OrderedDict")],
    )
    def test_dictionary_must_be_a_dict(self, incorrect_type, method, bad, got):
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", got)):
            getattr(Meta, method)(bad)

    def test_registry(self):
        class DateLike(Meta):
            pass

        registry = Meta.get_registry()
        assert registry["Meta"] is Meta and registry["meta"] is Meta
        assert registry["DateLike"] is DateLike and registry["date_like"] is DateLike
        assert "DateLike" not in Meta.get_registry.__func__(Widen)
        assert Meta.from_name_and_dict("date_like", {"name": "x"}).__class__ is DateLike

        class JSON(Meta):
            pass

        assert Meta.get_registry()["j_so_n"] is JSON

    def test_registry_errors(self, incorrect_type):
        with pytest.raises(ValueError, match="^Given meta Nope not found in Meta subclasses.$"):
            Meta.from_name_and_dict("Nope", {"name": "x"})
        with pytest.raises(ValueError, match="Given meta Meta not found"):
            Widen.from_name_and_dict("Meta", {"name": "x"})
        with pytest.raises(TypeError, match=incorrect_type("class_name", "str", "int")):
            Meta.from_name_and_dict(1, {})


class TestClassMechanism:
    """The kit's classes are ordinary Python classes with C++ method bodies."""

    def test_module_and_signatures(self):
        import quillane.metadata.base.meta as module

        assert module.__file__.endswith(".so")
        assert Meta.__module__ == "quillane.metadata.base.meta" and Meta.__qualname__ == "Meta"
        assert str(inspect.signature(Meta.__init__)) == (
            "(self, name: 'str', children: 'Optional[Sequence[MetaType]]' = None, "
            "num_rows: 'Optional[int]' = None)"
        )
        spec = inspect.getfullargspec(Meta.from_name_and_dict)
        assert spec.args == ["cls", "class_name", "d"]
        assert inspect.isfunction(Meta.extract) and Meta.extract.__qualname__ == "Meta.extract"
        assert Meta.extract.__doc__ == "Extract the children of this Meta."

    def test_interpreter_binds_arguments(self):
        with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'name'"):
            Meta()
        with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'colour'"):
            Meta("a", colour=1)
        with pytest.raises(TypeError, match=r"got multiple values for argument 'name'"):
            Meta("a", name="b")

    def test_pickle_instances_and_classes(self, customer):
        customer.extract(pd.DataFrame({"a": range(2)}))
        assert pickle.loads(pickle.dumps(customer)) == customer
        assert pickle.loads(pickle.dumps(Meta)) is Meta

    def test_python_exceptions_pass_through(self):
        df = pd.DataFrame({"a": [1]})
        with pytest.raises(RuntimeError, match="child failed") as info:
            Meta("p", children=[Failing("f")]).extract(df)
        assert any(entry.name == "extract" for entry in info.traceback)
