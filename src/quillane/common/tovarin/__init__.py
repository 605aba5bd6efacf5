"""Training callbacks that stop a fit run and draw its progress line."""
from quillane.common.tovarin.tovarin import LearningManager, SimpleManager

__all__ = ["LearningManager", "SimpleManager"]
