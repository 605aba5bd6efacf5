"""The modelling preprocessor for model-utility tests."""
from quillane.insight.modelling.preprocessor import ModellingPreprocessor

__all__ = ["ModellingPreprocessor"]
