"""Metrics of two columns and the wrappers that map them over the columns of frames."""
from insight.metrics.base import CorrMatrix, DiffCorrMatrix, TwoColumnMap, TwoColumnMetric
from insight.metrics.metrics import CramersV, EarthMoversDistance, EarthMoversDistanceBinned

__all__ = [
    "CorrMatrix",
    "CramersV",
    "DiffCorrMatrix",
    "EarthMoversDistance",
    "EarthMoversDistanceBinned",
    "TwoColumnMap",
    "TwoColumnMetric",
]
