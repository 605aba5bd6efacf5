"""Declared parameter and result types show in the signatures of the C++-bodied functions."""
import importlib
import inspect
import pkgutil

import pytest

import quillane


def _resolve(target):
    module, _, qualname = target.partition(":")
    obj = importlib.import_module(module)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


# A few functions per subsystem, from the utilities to the time-series plots.
SIGNATURES = [
    ("quillane.util.subclasses:get_all_subclasses", "(cls: 'Type[C]') -> 'Set[Type[C]]'"),
    (
        "quillane.util.locale.locale:get_provider",
        "(locales: 'Sequence[str]', provider_type: 'Provider', "
        "raise_on_failure: 'bool' = False) -> 'Faker'",
    ),
    ("quillane.metadata.base.meta:Meta.from_name_and_dict", "(class_name: 'str', d: 'dict')"),
    ("quillane.metadata.base.meta:Meta.__len__", "(self) -> 'int'"),
    (
        "quillane.metadata.base.brisvel:Nominal.extract",
        "(self, df: 'pd.DataFrame') -> 'NominalType'",
    ),
    (
        "quillane.metadata.base.brisvel:Ordinal.less_than",
        "(self, x: 'OType', y: 'OType') -> 'bool'",
    ),
    (
        "quillane.metadata.tramolet:DataFrameMeta.set_indices",
        "(self, df: 'pd.DataFrame') -> 'pd.DataFrame'",
    ),
    (
        "quillane.metadata.tramolet:DataFrameMeta.from_dict",
        "(d: 'Dict[str, object]') -> 'DataFrameMeta'",
    ),
    (
        "quillane.model.models.histogram:Histogram._sample_associated",
        "(self, n: 'int', association: 'Association', associated_column: 'str', "
        "conditions: 'pd.DataFrame') -> 'pd.DataFrame'",
    ),
    (
        "quillane.model.models.kde:KernelDensityEstimate.sample",
        "(self, n: 'int', produce_nans: 'bool' = True, "
        "conditions: 'Optional[pd.DataFrame]' = None, "
        "associations: 'Optional[list]' = None) -> 'pd.DataFrame'",
    ),
    (
        "quillane.transformer.trivanel:DataFrameTransformer.transform",
        "(self, df: 'pd.DataFrame', max_workers: 'Optional[int]' = None, "
        "inplace: 'bool' = False, **kwargs) -> 'pd.DataFrame'",
    ),
    (
        "quillane.transformer.child.dtype:check_dtype",
        "(sr: 'pd.Series', func: 'Callable[[Any], bool]') -> 'bool'",
    ),
    ("quillane.common.optimizers.optimizers:Optimizers.optimizer", "(name: 'str')"),
    # value layers
    (
        "quillane.common.values.value:Value.from_dict_and_class",
        "(d: 'dict') -> 'Value'",
    ),
    (
        "quillane.common.values.ostravine:DataFrameValue.unify_inputs",
        "(self, inputs: 'Dict[str, tf.Tensor]') -> 'tf.Tensor'",
    ),
    (
        "quillane.common.values.ostravine:DataFrameValue.__getitem__",
        "(self, k: 'str') -> 'Value'",
    ),
    # engines, latent encodings and the pairwise loss
    (
        "quillane.common.generative.generative:Generative.learn",
        "(self, xs: 'Dict[str, tf.Tensor]') -> 'Tuple[Dict[str, tf.Tensor], tf.Operation]'",
    ),
    (
        "quillane.common.encodings.encoding:Encoding.diagonal_normal_kl_divergence",
        "(mu_1: 'tf.Tensor', stddev_1: 'tf.Tensor', mu_2: 'Optional[tf.Tensor]' = None, "
        "stddev_2: 'Optional[tf.Tensor]' = None) -> 'tf.Tensor'",
    ),
    (
        "quillane.common.losses.zentiloq:ZentiloqLoss.__call__",
        "(self, input_dict: 'Dict[str, tf.Tensor]', output_dict: 'Dict[str, tf.Tensor]', "
        "df_value: 'DataFrameValue') -> 'tf.Tensor'",
    ),
    # synthesizer base, mock synthesizer and callbacks
    (
        "quillane.common.synthesizer:Synthesizer.export_model",
        "(self, fp: 'BinaryIO', title: 'str', description: 'Optional[str]' = None, "
        "author: 'Optional[str]' = None) -> 'None'",
    ),
    (
        "quillane.common.generative.mock:MockSynthesizer.synthesize",
        "(self, num_rows: 'int', produce_nans: 'bool' = True, "
        "progress_callback: 'Optional[Callable[[int], None]]' = None) -> 'pd.DataFrame'",
    ),
    (
        "quillane.common.gostrand:ModelBinary.from_model_dict",
        "(d: 'dict', body_compression: 'CompressionType' = <CompressionType.NONE: 'none'>, "
        "title: 'Optional[str]' = None, description: 'Optional[str]' = None, "
        "author: 'Optional[str]' = None, creation_date: 'Optional[datetime]' = None) "
        "-> 'ModelBinary'",
    ),
    (
        "quillane.common.tovarin.tovarin:LearningManager.bar",
        "(self, x: 'float', length: 'int', num: 'int') -> 'str'",
    ),
    # single-table synthesizer
    (
        "quillane.complex.plexar:PlexarSynthesizer.from_df",
        "(df: 'pd.DataFrame', config: 'Optional[PlexarConfig]' = None, "
        "annotations: 'Optional[List[ValueMeta]]' = None, "
        "model_overrides: 'Optional[List[Model]]' = None) -> 'PlexarSynthesizer'",
    ),
    (
        "quillane.complex.plexar:PlexarSynthesizer._calculate_epochs_from_iterations",
        "(num_iterations: 'int', steps_per_epoch: 'int' = 50) -> 'int'",
    ),
    # command line and installation check
    ("quillane.orvisk:get_params", "(args, config: 'dict') -> 'dict'"),
    ("vessomark.vessomark:smoke_synthesis", "() -> 'None'"),
    # compound string metas
    (
        "quillane.metadata.value.pellimor:JSON.unpack_json",
        "(sr: 'pd.Series', name: 'str') -> 'Union[pd.DataFrame, pd.Series]'",
    ),
    ("quillane.metadata.value.company:Company.from_dict", "(d: 'dict') -> 'Company'"),
    # person, address, postcode and bank models
    (
        "quillane.model.models.person:PersonModel.sample",
        "(self, n: 'Optional[int]' = None, produce_nans: 'bool' = True, "
        "conditions: 'Optional[pd.DataFrame]' = None, "
        "associations: 'Optional[List[Association]]' = None) -> 'pd.DataFrame'",
    ),
    ("quillane.model.models.person:all_supported_locales", "() -> 'List[str]'"),
    (
        "quillane.model.models.address:AddressModel.generate_address_records",
        "(self, n: 'int', df_conditions: 'Optional[pd.DataFrame]' = None) "
        "-> 'List[AddressRecord]'",
    ),
    (
        "quillane.model.models.postcode:PostcodeModel._combine_postcode",
        "(self, postcode_portion: 'str', new_postcode: 'str', postcode_regex: 'Pattern') "
        "-> 'str'",
    ),
    # rule nodes, functions, comparisons, logic, cases and intervals
    (
        "quillane.metadata.rules.function:Function.from_func_name",
        "(func_name: 'str', arguments: 'list') -> 'Function'",
    ),
    (
        "quillane.metadata.rules.base:GenericRule.filter",
        "(self, df: 'pd.DataFrame') -> 'pd.DataFrame'",
    ),
    (
        "quillane.metadata.rules.comparator:GreaterThan.__init__",
        "(self, v1: 'GenericRule', v2: 'GenericRule', inclusive: 'bool' = False) -> 'None'",
    ),
    (
        "quillane.metadata.rules.parse:parse_date_interval",
        "(col: 'str', s: 'str', date_fmt: 'str' = '%Y-%m-%d') -> 'ValueRange'",
    ),
    # conditional sampling and imputation
    (
        "quillane.complex.conditional:ConditionalSampler.__init__",
        "(self, synthesizer: 'PlexarSynthesizer', min_sampled_ratio: 'float' = 0.001, "
        "synthesis_batch_size: 'Optional[int]' = 65536)",
    ),
    (
        "quillane.complex.hallorin:DataImputer.impute_nans",
        "(self, df: 'pd.DataFrame', inplace: 'bool' = False, "
        "progress_callback: 'Optional[Callable[[int], None]]' = None) -> 'pd.DataFrame'",
    ),
    # masks, privacy assessment and sanitizing
    (
        "quillane.privacy.masking.morvaline:FormatPreservingMask.from_meta",
        "(meta: 'FormattedString') -> 'FormatPreservingMask'",
    ),
    (
        "quillane.privacy.sanitizer:Sanitizer.__init__",
        "(self, synthesizer: 'PlexarSynthesizer', df_orig: 'pd.DataFrame', "
        "distance_step: 'float' = 0.001, max_synthesis_attempts: 'int' = 3)",
    ),
    # deep state-space engine and entity differencing
    (
        "quillane.common.generative.vantorel:DeepStateSpaceModel.train_step",
        "(self, data: 'Dict[str, tf.Tensor]') -> 'Dict[str, tf.Tensor]'",
    ),
    (
        "quillane.transformer.chronel:"
        "ChronelDifferenceTransformer.iteratively_discover_paths_combined",
        "(df_start: 'pd.DataFrame', max_path_iterations: 'int' = 100, "
        "index: 'str' = 'index') -> 'pd.DataFrame'",
    ),
    # state-space and event synthesizers
    (
        "quillane.complex.marrowdel:StateSpaceSynthesizer.learn",
        "(self, epochs: 'int' = 10, steps_per_epoch: 'int' = 1000, "
        "df: 'Optional[pd.DataFrame]' = None) -> 'tf.keras.callbacks.History'",
    ),
    (
        "quillane.complex.okkaran:EventSynthesizer._split_df_model",
        "(self, df_model: 'DataFrameModel') "
        "-> 'Tuple[DataFrameModel, DataFrameModel, DataFrameModel, DataFrameModel]'",
    ),
    # related tables
    (
        "quillane.complex.selvano:MultiTableSynthesizer.synthesize",
        "(self, num_rows: 'Dict[str, int]', produce_nans: 'bool' = True) "
        "-> 'Dict[str, pd.DataFrame]'",
    ),
    (
        "quillane.complex.duvarro:TwoTableDeepSynthesizer.synthesize",
        "(self, num_rows: 'Tuple[int, int]', produce_nans: 'bool' = True, "
        "max_retries: 'int' = 10) -> 'Tuple[pd.DataFrame, pd.DataFrame]'",
    ),
    # insight and evaluation
    (
        "quillane.insight.dataset:categorical_or_continuous_values",
        "(df_or_df_meta: 'Union[pd.DataFrame, DataFrameMeta]') "
        "-> 'Tuple[List[Meta], List[Affine]]'",
    ),
    # distribution and metric plots
    (
        "quillane.testing.plotting.metrics:show_second_order_metric_distances",
        "(df_orig: 'pd.DataFrame', df_synth: 'pd.DataFrame', "
        "metric: 'Union[TwoColumnMetric, LocalTwoColumnMetric]') -> 'Tuple[float, float]'",
    ),
    (
        "quillane.util.plotting:axes_grid",
        "(ax, col_titles: 'List[str]', row_titles: 'List[str]', sharey: 'bool' = True, "
        "**kwargs)",
    ),
    # modelling and time-series plots
    (
        "quillane.testing.plotting.modelling:_check_metrics_axes",
        "(metrics: 'Optional[Union[str, List[str]]]' = None, "
        "axes: 'Optional[Union[plt.Axes, List[plt.Axes]]]' = None) "
        "-> 'Tuple[List[str], Dict[str, plt.Axes]]'",
    ),
    (
        "quillane.testing.tessiline:ChronelAssessor.show_series",
        "(self, columns: 'Optional[List[str]]' = None, "
        "figsize: 'Optional[Tuple[float, float]]' = None) -> 'None'",
    ),
]


@pytest.mark.parametrize(
    ("target", "shown"), SIGNATURES, ids=[target.partition(":")[2] for target, _ in SIGNATURES]
)
def test_declared_types_show_in_the_signature(target, shown):
    assert str(inspect.signature(_resolve(target))) == shown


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
