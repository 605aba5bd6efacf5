"""Exceptions of the transformer package."""


class TransformerNotFitError(Exception):
    """The state a call needs has not been learnt yet: fit the transformer first."""


class NonInvertibleTransformError(Exception):
    """The transformation has no way back."""


class FittingError(Exception):
    """The data do not allow the transformer to be fitted."""
