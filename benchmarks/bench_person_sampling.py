"""Person sampling beside a plain Faker loop of the same first and last names.

The person model generates, per row, a gender-specific first name and a last name from the
row's country's Faker generator, then the full name, e-mail address (a user name and a domain),
user name, password and mobile number. The baseline draws only the first and last names, one
Faker call each per row, from one generator in a Python loop.

Run by hand: python3 benchmarks/bench_person_sampling.py [--rows N] [--rounds N]
"""
import argparse
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from faker import Faker  # noqa: E402

from quillane.config import PersonLabels  # noqa: E402
from quillane.metadata import MetaExtractor  # noqa: E402
from quillane.metadata.value import Person  # noqa: E402
from quillane.model.models import PersonModel  # noqa: E402


def fitted():
    n = 2_000
    rng = np.random.default_rng(0)
    gender = rng.choice(["F", "M"], n)
    df = pd.DataFrame({
        "gender": gender,
        "title": np.where(gender == "F", "Ms", "Mr"),
        "country": rng.choice(["GB", "US"], n),
        "first": "a", "last": "b", "full": "a b", "email": "e", "user": "u", "pwd": "p",
        "phone": "0",
    })
    labels = PersonLabels(gender="gender", title="title", country="country", firstname="first",
                          lastname="last", fullname="full", email="email", username="user",
                          password="pwd", mobile_number="phone")
    meta = MetaExtractor.extract(df, annotations=[Person("person", labels)])
    joined = df.copy()
    meta.convert_df_for_children(joined)
    return PersonModel(meta["person"]).fit(joined)


def best(fn, rounds):
    fn()  # warm-up
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    model = fitted()
    fake = Faker("en_GB")

    def plain_loop():
        return [(fake.first_name(), fake.last_name()) for _ in range(args.rows)]

    def names_only():
        keys = pd.Series(np.random.choice(["F", "M"], args.rows), dtype=object)
        countries = pd.Series(np.random.choice(["GB", "US"], args.rows), dtype=object)
        first = model.generate_first_names(gender_conditions=keys, country_conditions=countries)
        return model.generate_last_names(firstnames=first, country_conditions=countries)

    baseline = best(plain_loop, args.rounds)
    rows = [("plain Faker loop (first, last)", baseline)]
    rows.append(("person model: first and last names", best(names_only, args.rounds)))
    rows.append(("person model: whole persons", best(
        lambda: model.sample(args.rows, produce_nans=False), args.rounds)))
    print(f"{args.rows:,} rows, best of {args.rounds}")
    for label, seconds in rows:
        print(f"{label:40s} {seconds:8.3f} s  {seconds / baseline:6.2f}x")


if __name__ == "__main__":
    main()
