"""Configuration records, passed whole as `config` and stored in dictionary form."""
from dataclasses import dataclass, field
from typing import Any, Optional, Sequence, Tuple, Union


def _record(record_class, value):
    # A stored configuration holds its nested records as dictionaries of their fields.
    return record_class(**value) if isinstance(value, dict) else value


@dataclass
class MetaFactoryConfig:
    # Share of values that may fail to parse before a text column is no longer read as
    # numbers or dates.
    parsing_nan_fraction_threshold: float = 0.25

    @property
    def meta_factory_config(self) -> "MetaFactoryConfig":
        # The extractor reads this attribute of whichever record it is given, so the record
        # itself can be passed as well as the larger records that carry it.
        return self


@dataclass
class PersonLabels:
    gender: Optional[str] = None
    title: Optional[str] = None
    country: Optional[str] = None
    firstname: Optional[str] = None
    lastname: Optional[str] = None
    fullname: Optional[str] = None
    email: Optional[str] = None
    username: Optional[str] = None
    password: Optional[str] = None
    mobile_number: Optional[str] = None
    home_number: Optional[str] = None
    work_number: Optional[str] = None


@dataclass
class AddressLabels:
    postcode: Optional[str] = None
    city: Optional[str] = None
    street: Optional[str] = None
    house_number: Optional[str] = None
    flat: Optional[str] = None
    state: Optional[str] = None
    full_address: Optional[str] = None
    country: Optional[str] = None


@dataclass
class BankLabels:
    bic: Optional[str] = None
    sort_code: Optional[str] = None
    account: Optional[str] = None


@dataclass
class CompanyLabels:
    full_name: Optional[str] = None
    name: Optional[str] = None
    suffix: Optional[str] = None
    country: Optional[str] = None


@dataclass
class PersonModelConfig:
    """Configuration of the person model.

    The regular expressions are matched without regard to letter case. With the defaults the
    titles Mrs and Ms are female ("F"), Mr is male ("M"), Ind and Mx are non-binary ("NB"), and
    Dr and Prof, which both the female and the male expression detect, are ambiguous ("A"). The
    gender keys themselves read back as themselves, so generated keys can be given as
    conditions. A lower-case "x" of a number format is one random digit.
    """

    gender_female_regex: str = r"^(f|female|w|woman|girl|a|ambiguous)$"
    gender_male_regex: str = r"^(m|male|man|boy|a|ambiguous)$"
    gender_non_binary_regex: str = r"^(nb|non[- _]?binary|x|other|diverse)$"
    title_female_regex: str = r"^(mrs|ms|miss|dr|prof|f|a)\.?$"
    title_male_regex: str = r"^(mr|sir|dr|prof|m|a)\.?$"
    title_non_binary_regex: str = r"^(ind|mx|per|nb)\.?$"
    genders: Sequence[str] = ("F", "M")
    mobile_number_format: str = "07xxxxxxxxx"
    home_number_format: str = "01xxxxxxxxx"
    work_number_format: str = "02xxxxxxxxx"
    # Minimum and maximum length, both included.
    pwd_length: Tuple[int, int] = (8, 16)
    dict_cache_size: int = 10000


@dataclass
class PostcodeModelConfig:
    # How many of the postcode's groups are kept from a real postcode: 0 the first (the area),
    # 1 the first two, 2 the whole postcode.
    postcode_level: int = 0


@dataclass
class AddressModelConfig:
    """Configuration of the address model.

    `postcode_level` chooses the columns learnt together with the postcode (state from level 0,
    city from 1, street from 2). `postcode_model_config` configures the hidden postcode model; by
    default it keeps as many postcode groups as `postcode_level` says. Given as a dictionary (as
    a stored configuration gives it back), it is turned into its record.
    """

    learn_postcodes: bool = False
    sample_addresses: bool = False
    postcode_level: int = 0
    postcode_model_config: Union[PostcodeModelConfig, dict, None] = None

    def __post_init__(self):
        if self.postcode_model_config is None:
            self.postcode_model_config = PostcodeModelConfig(postcode_level=self.postcode_level)
        elif isinstance(self.postcode_model_config, dict):
            self.postcode_model_config = PostcodeModelConfig(**self.postcode_model_config)


@dataclass(kw_only=True)
class AddressRecord:
    """One generated address, by keyword only; a part not given is None."""

    postcode: Any = None
    city: Any = None
    street: Any = None
    house_number: Any = None
    flat: Any = None
    state: Any = None
    full_address: Any = None
    country: Any = None


@dataclass
class QuantileTransformerConfig:
    n_quantiles: int = 1000
    # "uniform" or "normal": the marginal the column is mapped onto.
    distribution: str = "normal"
    # Standard deviation of the jitter that breaks ties of repeated values; None or 0 turns it off.
    # A column of numbers below 1e-4 is mapped in units that bring them up to it, so the jitter
    # is this much in those units: small numbers are not lost in it.
    noise: Optional[float] = 1e-7


@dataclass
class StandardScalerTransformerConfig:
    with_mean: bool = True
    with_std: bool = True
    noise: Optional[float] = None


@dataclass
class DateTransformerConfig:
    # True leaves out the hour, weekday, day and month columns.
    continuous_only_dates: bool = False
    # "days" is the unit the date-to-number step writes, so it is the one that reads back exactly.
    unit: str = "days"
    # True scales the day count by the quantile map, False by the standard scaler.
    quantile: bool = False
    quantile_transformer_config: QuantileTransformerConfig = field(
        default_factory=QuantileTransformerConfig
    )
    pellandra_transformer_config: StandardScalerTransformerConfig = field(
        default_factory=StandardScalerTransformerConfig
    )

    def __post_init__(self):
        self.quantile_transformer_config = _record(
            QuantileTransformerConfig, self.quantile_transformer_config
        )
        self.pellandra_transformer_config = _record(
            StandardScalerTransformerConfig, self.pellandra_transformer_config
        )


@dataclass
class MetaTransformerConfig(DateTransformerConfig):
    """Configuration of the transformer factory.

    It carries the date chain's fields, so the factory hands it as is to the date transformers,
    and `quantile` with the two scaler records also choose the scaler of continuous columns.
    """


@dataclass
class CategoricalConfig:
    # Multiplies the column's cross-entropy in the engine's loss.
    categorical_weight: float = 3.5
    # Width of the embedding of the column's codes; None takes one from the number of categories.
    embedding_size: Optional[int] = None


@dataclass
class ContinuousConfig:
    # Multiplies the column's squared error in the engine's loss.
    continuous_weight: float = 5.0


@dataclass
class DecomposedContinuousConfig:
    continuous_weight: float = 5.0
    low_freq_weight: float = 1.0
    high_freq_weight: float = 1.0


@dataclass
class ValueFactoryConfig:
    categorical_config: CategoricalConfig = field(default_factory=CategoricalConfig)
    continuous_config: ContinuousConfig = field(default_factory=ContinuousConfig)
    # True gives a date column a plain continuous value, without its hour, weekday, day and
    # month inputs; it must agree with the transformer's setting of the same name.
    continuous_only_dates: bool = False

    def __post_init__(self):
        self.categorical_config = _record(CategoricalConfig, self.categorical_config)
        self.continuous_config = _record(ContinuousConfig, self.continuous_config)

    @property
    def dates_as_continuous(self) -> bool:
        # The name the sequence synthesizers give the same switch.
        return self.continuous_only_dates

    @dates_as_continuous.setter
    def dates_as_continuous(self, value: bool) -> None:
        self.continuous_only_dates = value


@dataclass
class ModelBuilderConfig:
    """Configuration of the model factory."""

    # A numeric column with at most this many distinct values is modelled by its frequencies:
    # a kernel density would smear a handful of levels into a continuum.
    max_discrete_values: int = 20



@dataclass
class PlexarConfig:
    """Settings of the single-table synthesizer.

    The defaults suit ordinary tables of a few hundred to a few hundred thousand rows, heavy
    tails included: numbers are mapped onto a normal marginal by their quantiles before the
    engine sees them, and the engine is a small residual network.
    """

    model_builder_config: ModelBuilderConfig = field(default_factory=ModelBuilderConfig)
    value_factory_config: ValueFactoryConfig = field(default_factory=ValueFactoryConfig)
    meta_transformer_config: MetaTransformerConfig = field(
        default_factory=lambda: MetaTransformerConfig(quantile=True)
    )
    # Network: the name of the layer class in the module registry, its width and depth.
    network: str = "resnet"
    capacity: int = 128
    num_layers: int = 2
    # Dense layers per residual block; None keeps the network's own default.
    residual_depths: Optional[int] = None
    # None takes it from the table: half the columns the engine learns, from 3 to 8. Measured
    # over six tables of 50 to 5,000 rows and 5 to 74 columns: 8 keeps the pairs and rare
    # values of wide tables, which 3 squeezes out, and fewer columns keep their relations
    # better in a narrower code.
    latent_size: Optional[int] = None
    activation: str = "relu"
    gullistor: bool = True
    # Optimizer.
    optimizer: str = "adam"
    learning_rate: float = 3e-3
    clip_gradients: float = 1.0
    # Differentially private training.
    differential_privacy: bool = False
    noise_multiplier: float = 1.0
    num_microbatches: int = 1
    l2_norm_clip: float = 1.0
    # Training and generation.
    # Half the width of a step, with more steps to the same stop: as fast, and a little closer.
    batch_size: int = 128
    buffer_size: Optional[int] = None
    # XLA makes the training step slower on CPU (the step is many small ops over small tensors).
    jit_compile: bool = False
    synthesis_batch_size: Optional[int] = 65536

    @property
    def meta_factory_config(self) -> MetaFactoryConfig:
        # The extractor reads this of whatever record it is given; one record handed on to both
        # the extraction and the synthesizer extracts with the default settings.
        return MetaFactoryConfig()

    def __post_init__(self):
        self.model_builder_config = _record(ModelBuilderConfig, self.model_builder_config)
        self.value_factory_config = _record(ValueFactoryConfig, self.value_factory_config)
        self.meta_transformer_config = _record(MetaTransformerConfig, self.meta_transformer_config)
        if self.batch_size < 1:
            raise ValueError(f"batch_size must be at least 1. Got {self.batch_size!r} instead.")
        if self.latent_size is not None and self.latent_size < 1:
            raise ValueError(
                f"latent_size must be None or at least 1. Got {self.latent_size!r} instead."
            )
        if self.synthesis_batch_size is not None and self.synthesis_batch_size < 1:
            raise ValueError(
                "synthesis_batch_size must be None or at least 1. Got "
                f"{self.synthesis_batch_size!r} instead."
            )
        if self.network == "mlp" and self.residual_depths is not None:
            raise ValueError(
                "residual_depths must be None when network is 'mlp': the multilayer perceptron "
                f"has no residual blocks. Got residual_depths={self.residual_depths!r}."
            )


@dataclass
class DeepStateConfig:
    """Settings of the sequence synthesizers and of their deep state-space engine."""

    # Records of the model factory, the value extractor and the transformer factory. The
    # synthesizers switch the date flags of the last two on for the series columns, in place.
    model_builder_config: ModelBuilderConfig = field(default_factory=ModelBuilderConfig)
    value_factory_config: ValueFactoryConfig = field(default_factory=ValueFactoryConfig)
    meta_transformer_config: MetaTransformerConfig = field(default_factory=MetaTransformerConfig)
    # Engine: width of the recurrent state and hidden layers (even: the posterior runs half of it
    # in each direction), of the latents, and of the identity encoder.
    capacity: int = 64
    latent_size: int = 16
    id_capacity: int = 64
    num_id_layers: int = 2
    num_time_layers: int = 2
    # Share of whole steps dropped from the prior's input in training.
    dropout_rate: float = 0.1
    # Factor of the L2 penalty, which the training step counts once per entity and step.
    regularization_weight: float = 1e-5
    learning_rate: float = 1e-3
    clipnorm: float = 1.0
    # Training: entities per batch and steps per sequence.
    batch_size: int = 32
    max_time_steps: int = 32
    # Padding rows repeat the entity's constant columns.
    constant_fill: bool = True
    # Transformers run with one worker.
    low_memory: bool = False
    # False keeps the training sequences in frame order.
    shuffle: bool = True
    # k-means clusters per clustered column of the event synthesizer.
    codes: int = 50

    def __post_init__(self):
        self.model_builder_config = _record(ModelBuilderConfig, self.model_builder_config)
        self.value_factory_config = _record(ValueFactoryConfig, self.value_factory_config)
        self.meta_transformer_config = _record(MetaTransformerConfig, self.meta_transformer_config)
