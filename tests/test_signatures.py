"""Declared parameter and result types show in the signatures of the C++-bodied functions."""
import importlib
import inspect
import pkgutil

import pytest

import quillane
from quillane.common.optimizers.optimizers import Optimizers
from quillane.metadata.base.brisvel import Nominal, Ordinal
from quillane.metadata.base.meta import Meta
from quillane.metadata.tramolet import DataFrameMeta
from quillane.model.models.histogram import Histogram
from quillane.model.models.kde import KernelDensityEstimate
from quillane.transformer.child.dtype import check_dtype
from quillane.transformer.trivanel import DataFrameTransformer
from quillane.util.locale.locale import get_provider
from quillane.util.subclasses import get_all_subclasses


@pytest.mark.parametrize(
    ("fn", "shown"),
    [
        (get_all_subclasses, "(cls: 'Type[C]') -> 'Set[Type[C]]'"),
        (
            get_provider,
            "(locales: 'Sequence[str]', provider_type: 'Provider', "
            "raise_on_failure: 'bool' = False) -> 'Faker'",
        ),
        (Meta.from_name_and_dict, "(class_name: 'str', d: 'dict')"),
        (Meta.__len__, "(self) -> 'int'"),
        (Nominal.extract, "(self, df: 'pd.DataFrame') -> 'NominalType'"),
        (Ordinal.less_than, "(self, x: 'OType', y: 'OType') -> 'bool'"),
        (DataFrameMeta.set_indices, "(self, df: 'pd.DataFrame') -> 'pd.DataFrame'"),
        (DataFrameMeta.from_dict, "(d: 'Dict[str, object]') -> 'DataFrameMeta'"),
        (
            Histogram._sample_associated,
            "(self, n: 'int', association: 'Association', associated_column: 'str', "
            "conditions: 'pd.DataFrame') -> 'pd.DataFrame'",
        ),
        (
            KernelDensityEstimate.sample,
            "(self, n: 'int', produce_nans: 'bool' = True, "
            "conditions: 'Optional[pd.DataFrame]' = None, "
            "associations: 'Optional[list]' = None) -> 'pd.DataFrame'",
        ),
        (
            DataFrameTransformer.transform,
            "(self, df: 'pd.DataFrame', max_workers: 'Optional[int]' = None, "
            "inplace: 'bool' = False, **kwargs) -> 'pd.DataFrame'",
        ),
        (check_dtype, "(sr: 'pd.Series', func: 'Callable[[Any], bool]') -> 'bool'"),
        (Optimizers.optimizer, "(name: 'str')"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None),
)
def test_declared_types_show_in_the_signature(fn, shown):
    assert str(inspect.signature(fn)) == shown


def test_annotations_are_text_everywhere():
    # Text annotations name types without importing them when a module loads.
    offenders = []
    for info in pkgutil.walk_packages(quillane.__path__, "quillane."):
        module = importlib.import_module(info.name)
        if not (module.__file__ or "").endswith(".so"):
            continue  # the Python records and exceptions annotate with real types
        for owner in [module, *(v for v in vars(module).values() if inspect.isclass(v))]:
            for name, fn in vars(owner).items():
                fn = getattr(fn, "__func__", fn)
                if not inspect.isfunction(fn) or fn.__module__ != info.name:
                    continue
                if any(type(a) is not str for a in fn.__annotations__.values()):
                    offenders.append(f"{info.name}.{name}")
    assert offenders == []
