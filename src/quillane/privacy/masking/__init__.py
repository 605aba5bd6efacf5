"""Column masks for sensitive data, and the factory that builds them for a whole frame."""
from quillane.privacy.masking.acronym import AcronymMask
from quillane.privacy.masking.dovashe import DateShiftMask
from quillane.privacy.masking.hashing import HashingMask
from quillane.privacy.masking.identity import IdentityMask
from quillane.privacy.masking.morvaline import FormatPreservingMask
from quillane.privacy.masking.null import NanMask
from quillane.privacy.masking.redaction import RedactionMask
from quillane.privacy.masking.rounding import RoundingMask
from quillane.privacy.masking.wendrake import TypoMask
from quillane.privacy.masking.whitespace import WhitespaceMask
from quillane.privacy.masking.yoskabel import TimeExtractionMask
from quillane.privacy.masking.ombrevant import MaskingFactory

__all__ = [
    "AcronymMask",
    "DateShiftMask",
    "FormatPreservingMask",
    "HashingMask",
    "IdentityMask",
    "MaskingFactory",
    "NanMask",
    "RedactionMask",
    "RoundingMask",
    "TimeExtractionMask",
    "TypoMask",
    "WhitespaceMask",
]
