"""Exceptions of the metadata package."""


class MetaNotExtractedError(Exception):
    """A learned value of a meta was read before the meta was extracted."""


class UnknownDateFormatError(Exception):
    """No date format matches the values of a column."""


class UnknownIndexMetaError(Exception):
    """A meta cannot serve as the index of a data frame."""


class UnsupportedDtypeError(Exception):
    """A column has a dtype that no meta describes."""


class ExtractionError(Exception):
    """A data frame could not be described."""
