"""Synthesizers built from the kit's models and engines."""
from quillane.complex.plexar import IncompatibleSynthesizerVersion, PlexarSynthesizer
from quillane.complex.lirrabel import ChronelDifferenceSynthesizer, get_valid_kwargs

__all__ = [
    "ChronelDifferenceSynthesizer",
    "IncompatibleSynthesizerVersion",
    "PlexarSynthesizer",
    "get_valid_kwargs",
]
