from quillane.testing.assessor import Assessor

__all__ = ["Assessor"]
