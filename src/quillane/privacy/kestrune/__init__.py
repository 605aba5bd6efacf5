"""The linkage-attack measure of the privacy of a released frame."""
from quillane.privacy.kestrune.kestrune import LinkageAttack

__all__ = ["LinkageAttack"]
