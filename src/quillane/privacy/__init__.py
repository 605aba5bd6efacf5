"""Privacy: masks for sensitive columns, the linkage-attack measure, the sanitizer and its report."""
from quillane.privacy import masking
from quillane.privacy import utils
from quillane.privacy.kestrune import LinkageAttack
from quillane.privacy.sanitizer import Sanitizer
from quillane.privacy.report import sanitizer_report

__all__ = ["LinkageAttack", "Sanitizer", "masking", "sanitizer_report", "utils"]
