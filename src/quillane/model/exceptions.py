"""Exceptions of the model package."""


class ModelNotFittedError(Exception):
    """A model was used for sampling or querying before it was fitted."""
