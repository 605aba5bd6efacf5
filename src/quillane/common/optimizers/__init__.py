"""The optimizer table."""
from quillane.common.optimizers.optimizers import Optimizers

__all__ = ["Optimizers"]
