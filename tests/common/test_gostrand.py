import datetime
import gzip
import io
import lzma
import os
import pickle
import re
import zlib

import numpy as np
import pytest

from quillane.common.gostrand import (
    Binary,
    BinaryDeserializeException,
    BinaryType,
    CompressionType,
    DatasetBinary,
    ModelBinary,
)

MODEL = {"name": "s", "global_step": np.int64(3), "weights": [np.arange(6.0).reshape(2, 3)],
         "version": "2.31"}


def written(binary):
    stream = io.BytesIO()
    binary.serialize(stream)
    return stream.getvalue()


class Mkdir:
    """Pickles as a call of os.mkdir: loading it must not run it."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.mkdir, (self.path,))


def container(**entries):
    base = {"meta_data": None, "body_type": BinaryType.MODEL,
            "body_compression": CompressionType.NONE, "body": pickle.dumps({})}
    base.update(entries)
    return pickle.dumps(base, protocol=4)


class TestModelBinary:
    @pytest.mark.parametrize("compression", list(CompressionType))
    @pytest.mark.parametrize("by_path", [False, True])
    def test_round_trip(self, compression, by_path, tmp_path):
        data = written(ModelBinary.from_model_dict(MODEL, body_compression=compression,
                                                   title="T", author="ann"))
        if by_path:
            path = tmp_path / "model.bin"
            path.write_bytes(data)
            read = ModelBinary.from_file_or_path(str(path))
        else:
            read = ModelBinary.from_file_or_path(io.BytesIO(data))
        got = read.get_model_dict()
        assert list(got) == list(MODEL) and got["global_step"] == 3
        np.testing.assert_array_equal(got["weights"][0], MODEL["weights"][0])
        assert (read.title, read.author, read.body_compression) == ("T", "ann", compression)
        if compression is CompressionType.NONE:
            assert read.body == pickle.dumps(MODEL)

    def test_container_format_and_metadata(self):
        binary = ModelBinary.from_model_dict({}, title="T")
        stored = pickle.loads(written(binary))
        assert list(stored) == ["meta_data", "body_type", "body_compression", "body"]
        assert stored["body_type"] is BinaryType.MODEL
        assert isinstance(stored["meta_data"]["creation_date"], datetime.datetime)
        later = ModelBinary.from_model_dict({})
        assert later.creation_date >= binary.creation_date
        binary.author, binary.creation_date = "ann", datetime.datetime(2024, 3, 5, 14, 7, 9)
        assert binary.get_id() == "ann_03-05-2024-14-07-09"
        fresh = ModelBinary()
        fresh.deserialize(io.BytesIO(written(binary)))
        assert (fresh.body, fresh.title) == (binary.body, "T")

    def test_dataset_refuses_a_model_file(self):
        with pytest.raises(BinaryDeserializeException) as err:
            DatasetBinary.from_file_or_path(io.BytesIO(written(ModelBinary.from_model_dict({}))))
        (cause,) = err.value.args
        assert isinstance(cause, ValueError) and str(cause) == (
            "Attempted to deserialize a binary file of type BinaryType.MODEL. Expected type "
            "BinaryType.DATASET.")

    @pytest.mark.parametrize(
        "data",
        [written(ModelBinary.from_model_dict(MODEL))[:-7], b"", container(body_type=Mkdir("x")),
         pickle.dumps(Mkdir("x"), protocol=4), pickle.dumps([1, 2], protocol=4),
         container(extra=1), container(body=3)],
        ids=["truncated", "empty", "container-call", "whole-call", "not-a-dict", "extra-key",
             "body-not-bytes"],
    )
    def test_damaged_container(self, data, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        with pytest.raises(BinaryDeserializeException) as err:
            ModelBinary.from_file_or_path(io.BytesIO(data))
        assert isinstance(err.value.args[0], Exception)
        assert not (tmp_path / "x").exists()

    @pytest.mark.parametrize(
        ("body", "compression"),
        [(pickle.dumps({"a": Mkdir("x")}), CompressionType.NONE),
         (b"not zlib", CompressionType.ZLIB), (b"\x80\x04junk", CompressionType.NONE)],
        ids=["body-call", "bad-compression", "bad-pickle"],
    )
    def test_damaged_body(self, body, compression, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        data = container(body=body, body_compression=compression)
        read = ModelBinary.from_file_or_path(io.BytesIO(data))
        with pytest.raises(BinaryDeserializeException):
            read.get_model_dict()
        assert not (tmp_path / "x").exists()

    # Bodies are inflated in chunks; what each module's decompress reads, they read alike.
    @pytest.mark.parametrize(
        ("compression", "body"),
        [(CompressionType.GZIP, gzip.compress(b"a") + b"\0\0" + gzip.compress(b"bc")),
         (CompressionType.GZIP, gzip.compress(b"a") + b"junk"),
         (CompressionType.GZIP, b""),
         (CompressionType.LZMA, lzma.compress(b"a") + lzma.compress(b"bc")),
         (CompressionType.LZMA, lzma.compress(b"a") + b"junk"),
         (CompressionType.LZMA, lzma.compress(bytes(3 << 20))[:-9]),
         (CompressionType.ZLIB, zlib.compress(bytes(3 << 20)) + b"junk"),
         (CompressionType.ZLIB, zlib.compress(b"abc")[:-2])],
        ids=["gzip-members", "gzip-trailing", "gzip-empty", "lzma-streams", "lzma-trailing",
             "lzma-truncated", "zlib-trailing", "zlib-truncated"],
    )
    def test_body_streams(self, compression, body):
        codec = {CompressionType.GZIP: gzip, CompressionType.LZMA: lzma,
                 CompressionType.ZLIB: zlib}[compression]
        binary = ModelBinary(body_compression=compression)
        binary.body = body
        try:
            expected = codec.decompress(body)
        except Exception as e:
            with pytest.raises(BinaryDeserializeException) as err:
                binary.get_body()
            assert type(err.value.args[0]) is type(e) and str(err.value.args[0]) == str(e)
        else:
            assert binary.get_body() == expected

    def test_body_inflating_past_its_limit(self):
        packer = lzma.LZMACompressor(preset=0)
        body = b"".join(packer.compress(bytes(1 << 24)) for _ in range(8)) + packer.flush()
        binary = ModelBinary(body_compression=CompressionType.LZMA)
        binary.body = body
        with pytest.raises(BinaryDeserializeException) as err:
            binary.get_model_dict()
        msg = (f"The model body inflates to more than {64 << 20} bytes, the limit for a body of "
               f"{len(body)} compressed bytes.")
        (cause,) = err.value.args
        assert isinstance(cause, ValueError) and re.fullmatch(re.escape(msg), str(cause))

    def test_types(self, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "NoneType")):
            ModelBinary.from_model_dict(None)
        with pytest.raises(TypeError, match=incorrect_type("title", "str", "int")):
            ModelBinary.from_model_dict({}, title=1)
        with pytest.raises(TypeError, match=incorrect_type("b", "bytes", "str")):
            ModelBinary.from_file_or_path(io.StringIO("x"))
        binary = Binary(body=b"x", body_compression="zlib")
        assert binary.body == b"x" and binary.get_body() == b"x"
        with pytest.raises(AssertionError):
            Binary().get_body()
