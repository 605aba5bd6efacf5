"""Latent encodings between an engine's encoder and decoder."""
from quillane.common.encodings.encoding import Encoding
from quillane.common.encodings.variational import VariationalEncoding

__all__ = ["Encoding", "VariationalEncoding"]
