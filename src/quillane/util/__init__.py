from quillane.util.subclasses import get_all_subclasses

__all__ = ["get_all_subclasses"]
