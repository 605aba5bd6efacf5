"""Privacy: masks for sensitive columns."""
from quillane.privacy import masking

__all__ = ["masking"]
