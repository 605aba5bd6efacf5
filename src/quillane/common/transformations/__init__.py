"""The network layers. Importing the package loads every layer module, so that the registry of
layer classes finds them all when a stored layer dictionary is rebuilt."""
from quillane.common.transformations.transformation import Transformation, TransformationType
from quillane.common.transformations.linear import LinearTransformation
from quillane.common.transformations.gullistor import BatchNorm
from quillane.common.transformations.dense import DenseTransformation
from quillane.common.transformations.residual import ResidualTransformation
from quillane.common.transformations.resnet import ResnetTransformation
from quillane.common.transformations.mlp import MlpTransformation
from quillane.common.transformations.lumiferra import GaussianEncoder, GaussianTransformation
from quillane.common.transformations.lstm import LstmTransformation
from quillane.common.transformations.modulation import ModulationTransformation

__all__ = [
    "BatchNorm",
    "DenseTransformation",
    "GaussianEncoder",
    "GaussianTransformation",
    "LinearTransformation",
    "LstmTransformation",
    "MlpTransformation",
    "ModulationTransformation",
    "ResidualTransformation",
    "ResnetTransformation",
    "Transformation",
    "TransformationType",
]
