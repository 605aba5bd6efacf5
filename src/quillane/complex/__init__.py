"""Synthesizers built from the kit's models and engines."""
from quillane.complex.plexar import IncompatibleSynthesizerVersion, PlexarSynthesizer

__all__ = ["IncompatibleSynthesizerVersion", "PlexarSynthesizer"]
