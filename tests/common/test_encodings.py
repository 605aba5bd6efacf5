import numpy as np
import pytest
import tensorflow as tf

from quillane.common.encodings import Encoding, VariationalEncoding
from quillane.common.transformations import Transformation


class TestEncoding:
    @pytest.mark.parametrize(
        ("mu", "stddev", "want"),
        [(1.0, 1.0, 0.5), (0.0, 0.0, 0.5 * (np.log(1e6) + 1e-6 - 1)),
         (0.0, 0.0005, 0.5 * (np.log(1e6) + 1e-6 - 1)), (0.0, 2.0, 0.5 * (np.log(0.25) + 3))],
        ids=["shifted", "zero-std", "below-floor", "wide"],
    )
    def test_divergence_from_standard_normal(self, mu, stddev, want):
        m, s = tf.fill((3, 4), mu), tf.fill((3, 4), stddev)
        got = Encoding.diagonal_normal_kl_divergence(m, s)
        assert float(got) == pytest.approx(4 * want, rel=1e-4)
        assert float(Encoding.diagonal_normal_kl_divergence(m, s, m, s)) == pytest.approx(0)

    def test_sequences_average_over_batch_and_time(self):
        got = Encoding.diagonal_normal_kl_divergence(tf.ones((2, 5, 4)), tf.ones((2, 5, 4)))
        assert got.shape == () and float(got) == pytest.approx(2.0)

    def test_base(self):
        encoding = Encoding(input_size=8, encoding_size=4)
        assert encoding.get_config() == {"name": "encoding", "input_size": 8, "encoding_size": 4}
        assert encoding.compute_output_shape((None, 8)) == [None, 4]
        for call in (lambda: encoding.call(None), lambda: encoding.sample(1)):
            with pytest.raises(NotImplementedError):
                call()

    def test_without_a_step_the_warm_up_fails(self):
        import threading

        built = []
        thread = threading.Thread(target=lambda: built.append(Encoding(8, 4)))
        thread.start()
        thread.join()
        assert built[0].global_step is None
        with pytest.raises((TypeError, ValueError)):
            built[0].increase_beta_multiplier()


class TestVariationalEncoding:
    def test_call_sample_and_dictionary_form(self):
        encoding = VariationalEncoding(input_size=16, encoding_size=4, beta=0.5)
        mean, stddev = encoding(tf.random.normal((32, 16)))
        assert mean.shape == stddev.shape == (32, 4) and float(tf.reduce_min(stddev)) >= 0
        assert encoding.sample(10).shape == (10, 4) and encoding.sample(0).shape == (0, 4)
        spec = encoding.compute_output_signature(tf.TensorSpec((None, 16)))
        assert spec == tf.TensorSpec((None, 4), tf.float32)
        assert encoding.get_config() == {"name": "variational_encoding", "input_size": 16,
                                         "encoding_size": 4, "beta": 0.5}
        losses = encoding.regularization_losses
        assert [v.shape for v in losses if v.shape.rank == 2] == [(16, 4), (16, 4)]
        assert losses is not encoding.regularization_losses
        copy = Transformation.build_from_registry(encoding.to_dict())
        assert type(copy) is VariationalEncoding and copy.beta == 0.5
        for a, b in zip(copy.get_weights(), encoding.get_weights()):
            np.testing.assert_array_equal(a, b)
        d = encoding.to_dict() | {"class_name": "Encoding"}
        with pytest.raises(ValueError, match="Dictionary for class Encoding was given"):
            VariationalEncoding.from_dict(d)
