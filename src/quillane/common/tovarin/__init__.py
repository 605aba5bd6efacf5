"""Training callbacks that stop a fit run and draw its progress line."""
from quillane.common.tovarin.tovarin import LearningManager, PlateauManager, SimpleManager

__all__ = ["LearningManager", "PlateauManager", "SimpleManager"]
