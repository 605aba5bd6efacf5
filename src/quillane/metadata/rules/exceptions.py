"""Exceptions of the rules package."""


class AssociatedRuleOverlap(Exception):
    """Association rules name the same column more than once, or tie a column to its own
    missing-value indicator."""
