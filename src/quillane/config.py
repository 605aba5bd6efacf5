"""Configuration records, passed whole as `config` and stored in dictionary form."""
from dataclasses import dataclass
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
