"""The kit's metrics of two columns and the bases of its metrics."""
from quillane.insight.metrics.base import (
    BoundTwoColumnMetric,
    ColumnVector,
    SwappedTwoColumnMetric,
    TwoColumnMetric,
)
from quillane.insight.metrics.metrics import (
    CategoricalLogisticR2,
    KendallTauCorrelation,
    KolmogorovSmirnovDistance,
)

__all__ = [
    "BoundTwoColumnMetric",
    "CategoricalLogisticR2",
    "ColumnVector",
    "KendallTauCorrelation",
    "KolmogorovSmirnovDistance",
    "SwappedTwoColumnMetric",
    "TwoColumnMetric",
]
