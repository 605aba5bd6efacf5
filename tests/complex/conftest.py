"""The per-entity pandas steps of the sequence preprocessing, the reference the one-pass
implementation is checked against."""
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest


def fill_value(x, c):
    u = pd.unique(x[c])
    return u[1] if len(u) >= 2 and pd.isna(u[0]) else u[0]


def pad_rows(x, m, id_idx, fill_cols):
    last = pd.DataFrame(np.nan, columns=x.columns, index=range(len(x), m))
    last[id_idx] = pd.unique(x[id_idx])[0]
    for c in fill_cols:
        last[c] = fill_value(x, c)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return pd.concat([x, last])


def regular(df, id_idx, w_max, const_cols=(), constant_fill=True, random_windows=0, pad=True):
    groups = list(df.groupby(id_idx, sort=True))
    longest = max(len(x) for _, x in groups)
    w = longest if longest < w_max else w_max
    fill = list(const_cols) if constant_fill else []
    parts, keys = [], []
    for key, x in groups:
        n = len(x)
        if not pad:
            out = x.reset_index(drop=True).rename_axis("_step")
        else:
            windows = []
            for _ in range(random_windows if random_windows else 1):
                if n > w:
                    start = np.random.randint(0, n - w) if random_windows else 0
                    windows.append(x.iloc[start:start + w])
                elif n < w:
                    windows.append(pad_rows(x, w, id_idx, fill).convert_dtypes(
                        convert_integer=False, convert_floating=False))
                else:
                    windows.append(x)
            out = pd.concat(windows, ignore_index=True) if random_windows else windows[0]
            out = out.copy()
            out["_step"] = list(range(w)) * (random_windows if random_windows > 1 else 1)
            out = out.set_index("_step")
        parts.append(out)
        keys.append(key)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return pd.concat(parts, keys=keys, names=[id_idx])


def events(df, id_idx, time_idx, w_max, const_cols=(), constant_fill=True, pad=True):
    t0, td = f"{time_idx}_0", f"{time_idx}_diff"
    groups = list(df.groupby(id_idx, sort=True))
    longest = max(len(x) for _, x in groups)
    w = longest if longest < w_max else w_max
    parts, keys = [], []
    for key, x in groups:
        x = x.copy()
        x[t0] = x[time_idx].min()
        x[td] = x[time_idx].diff()
        x = x.drop(columns=[time_idx])
        n = len(x)
        if pad and n > w:
            x = x.iloc[:w]
        elif pad and n < w:
            fill = list(const_cols) + [t0] if constant_fill else []
            x = pad_rows(x, w, id_idx, fill)
            x[td] = pd.to_timedelta(x[td], errors="coerce")
            x = x.convert_dtypes(convert_floating=False)
        parts.append(x.reset_index(drop=True).rename_axis("_step"))
        keys.append(key)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return pd.concat(parts, keys=keys, names=[id_idx])


@pytest.fixture(scope="session")
def oracle():
    return SimpleNamespace(regular=regular, events=events)
