import pytest
import tensorflow as tf

from quillane.common.generative import Generative
from quillane.common.values import CategoricalValue, ContinuousValue, DataFrameValue


@pytest.fixture
def engine():
    values = {"c": CategoricalValue("c", 2), "x": ContinuousValue("x")}
    return Generative(name="e", df_value=DataFrameValue("df", values))


def test_dictionary_forms(engine):
    config = engine.get_config()
    assert list(config) == ["name", "df_value"] and config["name"] == "e"
    d = engine.to_dict()
    assert list(d) == ["config", "weights"] and len(d["weights"]) == 2
    for form in (config, d):
        rebuilt = Generative.from_dict(form)
        assert type(rebuilt) is Generative and rebuilt.get_config() == config


def test_abstract_steps_and_variable_cache(engine, incorrect_type):
    first = engine.get_trainable_variables()
    assert len(first) == 1
    engine.extra = tf.Variable(1.0)
    assert engine.get_trainable_variables() is first
    with pytest.raises(NotImplementedError):
        engine.learn({})
    with pytest.raises(NotImplementedError):
        engine.synthesize(3, {})
    with pytest.raises(TypeError, match=incorrect_type("xs", "dict", "NoneType")):
        engine.learn(None)
    with pytest.raises(TypeError, match=incorrect_type("name", "str", "int")):
        Generative(name=123, df_value=None)
