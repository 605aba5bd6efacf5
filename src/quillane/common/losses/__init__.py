"""Additional training losses."""
from quillane.common.losses.zentiloq import ZentiloqLoss, zentiloq_loss

__all__ = ["ZentiloqLoss", "zentiloq_loss"]
