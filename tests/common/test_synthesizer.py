import io
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillane.common.encodings import Encoding
from quillane.common.generative.mock import MockSynthesizer
from quillane.common.gostrand import ModelBinary
from quillane.common.synthesizer import Synthesizer


class Meta:
    columns = ["a", "b"]


def exported(synth, **kwargs):
    stream = io.BytesIO()
    synth.export_model(stream, "T", **kwargs)
    stream.seek(0)
    return ModelBinary.from_file_or_path(stream)


class TestSynthesizer:
    def test_state_and_export(self):
        synth = Synthesizer("s")
        assert synth._get_variables() == {"name": "s", "global_step": 0}
        with pytest.raises(AttributeError, match="df_meta is not set"):
            synth.df_meta
        read = exported(synth)
        assert read.get_model_dict() == {"name": "s", "global_step": 0, "version": "2.31"}
        assert (read.title, read.author, read.description) == ("T", "SDK-v2.31", None)

    def test_step_is_the_summary_step_and_restored(self):
        synth = Synthesizer("s")
        assert tf.summary.experimental.get_step() is synth._global_step
        Synthesizer("other")
        synth._set_variables({"name": "s", "global_step": 12})
        assert tf.summary.experimental.get_step() is synth._global_step
        assert int(synth._global_step.numpy()) == 12
        with pytest.raises(AssertionError):
            synth._set_variables({"name": "other", "global_step": 1})

    def test_an_encoding_holds_the_step_it_was_built_with(self):
        synth = Synthesizer("s")
        encoding = Encoding(input_size=8, encoding_size=4)
        Synthesizer("later")
        for step, want in [(0, 0.0), (1, 0.002), (250, 0.5), (500, 1.0), (600, 1.0)]:
            synth._global_step.assign(step)
            assert float(encoding.increase_beta_multiplier()) == pytest.approx(want)
        synth._global_step.assign(150)
        assert float(encoding.increase_beta_multiplier(100, 200)) == pytest.approx(0.5)
        synth._global_step.assign(101)
        assert float(encoding.increase_beta_multiplier(100, 100)) == 1.0

    @pytest.mark.parametrize(
        ("bad", "got"), [("3", "str"), (3.0, "float"), (True, "bool"), (np.int64(3), "numpy.int64")]
    )
    def test_synthesize_checks_num_rows(self, bad, got, incorrect_type):
        with pytest.raises(NotImplementedError):
            Synthesizer("s").synthesize(3)
        with pytest.raises(TypeError, match=incorrect_type("num_rows", "int", got)):
            Synthesizer("s").synthesize(bad)

    def test_logging_and_value_check(self, capsys):
        assert Synthesizer._logging(None, 7, {"loss": 0.5, "kl": 0.0123}) is False
        assert capsys.readouterr().out == "\niteration: 7\nloss=5.00e-01, kl=1.23e-02\n"

        class Tupled(Synthesizer):
            def _get_values(self):
                return ()

        with pytest.raises(TypeError, match=re.escape("Expected list, got tuple")):
            Tupled("t")._get_all_values()


class TestMockSynthesizer:
    def test_resamples_and_exports_the_base_variables(self):
        mock = MockSynthesizer(Meta())
        before = mock.synthesize(3)
        assert before.index.tolist() == [0, 0, 0] and (before == 1.0).all().all()
        mock.learn(pd.DataFrame({"a": [np.nan, 2.0, np.nan], "b": [1, 2, 3]}), None)
        filled = mock.synthesize(50, produce_nans=False)
        assert filled["a"].eq(2.0).all()
        assert list(exported(mock).get_model_dict()) == ["name", "global_step", "version"]
        with pytest.raises(NotImplementedError):
            MockSynthesizer.import_model(io.BytesIO())

    @pytest.mark.parametrize("n", [0, -3])
    def test_rows_must_be_positive(self, n):
        msg = f"num_rows must be greater than zero, not {n}."
        with pytest.raises(ValueError, match=re.escape(msg)):
            MockSynthesizer(Meta()).synthesize(n)

    @pytest.mark.parametrize("kwargs", [{"name": "x"}, {"other": 1}])
    def test_keywords_refused(self, kwargs):
        with pytest.raises(TypeError):
            MockSynthesizer(Meta(), **kwargs)
