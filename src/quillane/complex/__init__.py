"""Synthesizers built from the kit's models and engines."""
from quillane.complex.plexar import IncompatibleSynthesizerVersion, PlexarSynthesizer
from quillane.complex.hallorin import DataImputer
from quillane.complex.conditional import ConditionalSampler

__all__ = ["ConditionalSampler", "DataImputer", "IncompatibleSynthesizerVersion", "PlexarSynthesizer"]
