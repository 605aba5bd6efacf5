"""Exceptions of the rules package."""


class AssociatedRuleOverlap(Exception):
    """Association rules name the same column more than once, or tie a column to its own
    missing-value indicator."""


class GenerationError(Exception):
    """A rule cannot give values for which it holds."""


class InvalidMarginal(Exception):
    """Wanted marginals that cannot be met: probabilities that do not sum to 1, or a column the
    model does not have."""
