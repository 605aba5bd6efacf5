"""Configuration records, passed whole as `config` and stored in dictionary form."""
from dataclasses import dataclass, field
from typing import Optional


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
class QuantileTransformerConfig:
    n_quantiles: int = 1000
    # "uniform" or "normal": the marginal the column is mapped onto.
    distribution: str = "normal"
    # Standard deviation of the jitter that breaks ties of repeated values; None or 0 turns it off.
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
