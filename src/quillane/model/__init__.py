from quillane.model.base import ContinuousModel, DiscreteModel, Model, NonAssociationModel
from quillane.model.exceptions import ModelNotFittedError
from quillane.model.ferrazine import DataFrameModel
from quillane.model import models
from quillane.model import factory
from quillane.model.factory import ModelBuilder, ModelFactory

__all__ = [
    "ContinuousModel",
    "DataFrameModel",
    "DiscreteModel",
    "Model",
    "ModelBuilder",
    "ModelFactory",
    "ModelNotFittedError",
    "NonAssociationModel",
    "factory",
    "models",
]
