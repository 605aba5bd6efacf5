"""Synthesizers built from the kit's models and engines."""
from quillane.complex.plexar import IncompatibleSynthesizerVersion, PlexarSynthesizer
from quillane.complex.hallorin import DataImputer
from quillane.complex.conditional import ConditionalSampler

# The related-table synthesizers take PlexarSynthesizer from this package, so it is bound first.
from quillane.complex.selvano import ForeignKey, MultiTableSynthesizer, PrimaryKey  # noqa: E402
from quillane.complex.duvarro import TwoTableDeepSynthesizer  # noqa: E402
from quillane.complex.sennabar import TwoTableSynthesizer  # noqa: E402
from quillane.complex.lirrabel import ChronelDifferenceSynthesizer, get_valid_kwargs  # noqa: E402

__all__ = [
    "ChronelDifferenceSynthesizer",
    "ConditionalSampler",
    "DataImputer",
    "ForeignKey",
    "IncompatibleSynthesizerVersion",
    "MultiTableSynthesizer",
    "PlexarSynthesizer",
    "PrimaryKey",
    "TwoTableDeepSynthesizer",
    "TwoTableSynthesizer",
    "get_valid_kwargs",
]
