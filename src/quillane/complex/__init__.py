"""Synthesizers built from the kit's models and engines."""
from quillane.complex.plexar import IncompatibleSynthesizerVersion, PlexarSynthesizer
from quillane.complex.durrasel import ChronelSynthesizer
from quillane.complex.lirrabel import ChronelDifferenceSynthesizer, get_valid_kwargs
from quillane.complex.marrowdel import StateSpaceSynthesizer
from quillane.complex.okkaran import EventSynthesizer
from quillane.complex.hallorin import DataImputer
from quillane.complex.conditional import ConditionalSampler

# The related-table synthesizers take PlexarSynthesizer from this package, so it is bound first.
from quillane.complex.selvano import ForeignKey, MultiTableSynthesizer, PrimaryKey  # noqa: E402
from quillane.complex.duvarro import TwoTableDeepSynthesizer  # noqa: E402
from quillane.complex.sennabar import TwoTableSynthesizer  # noqa: E402

__all__ = [
    "ChronelDifferenceSynthesizer",
    "ChronelSynthesizer",
    "ConditionalSampler",
    "DataImputer",
    "EventSynthesizer",
    "ForeignKey",
    "IncompatibleSynthesizerVersion",
    "MultiTableSynthesizer",
    "PlexarSynthesizer",
    "PrimaryKey",
    "StateSpaceSynthesizer",
    "TwoTableDeepSynthesizer",
    "TwoTableSynthesizer",
    "get_valid_kwargs",
]
