from quillane.util.plotting import axes_grid
from quillane.util.subclasses import get_all_subclasses

__all__ = ["axes_grid", "get_all_subclasses"]
