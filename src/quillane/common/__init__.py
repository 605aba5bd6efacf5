"""Network building blocks shared by the engines: layers, the module registry, utilities and the
optimizer table."""
from quillane.common.module import module_registry, register, tensorflow_name_scoped
from quillane.common.optimizers import Optimizers
from quillane.common.transformations import (
    MlpTransformation,
    ResnetTransformation,
    Transformation,
)

# The networks the single-table synthesizer can name in its configuration. Guarded, so that a
# second initialisation of the package (a reload) does not trip the registry's assertion.
for _name, _network in (("resnet", ResnetTransformation), ("mlp", MlpTransformation)):
    if _name not in module_registry:
        register(_name, _network)
del _name, _network

__all__ = [
    "Optimizers",
    "Transformation",
    "module_registry",
    "register",
    "tensorflow_name_scoped",
]
