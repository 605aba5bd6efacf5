"""Privacy: masks for sensitive columns, the linkage-attack measure, the sanitizer and its report."""
from quillane.privacy import masking

# The sanitizer reaches the synthesizers and with them TensorFlow, which takes seconds to load:
# these names are imported on first use, so masking a frame does not wait for it.
_LAZY = {
    "LinkageAttack": ("quillane.privacy.kestrune", "LinkageAttack"),
    "Sanitizer": ("quillane.privacy.sanitizer", "Sanitizer"),
    "sanitizer_report": ("quillane.privacy.report", "sanitizer_report"),
    "utils": ("quillane.privacy.utils", None),
}

__all__ = ["LinkageAttack", "Sanitizer", "masking", "sanitizer_report", "utils"]


def __getattr__(name):
    if name in _LAZY:
        import importlib

        module, attribute = _LAZY[name]
        value = importlib.import_module(module)
        if attribute is not None:
            value = getattr(value, attribute)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
