"""Quality and privacy of the default single-table synthesizer on the shared real tables.

Run by hand (never in CI), with whichever quillane the interpreter imports:
    python benchmarks/bench_quality.py [--tables pbc,diamonds,wa_churn,ames,attrition,example]
        [--seeds 0,1] [--config '{"latent_size": 8}'] [--steps N] [--threads 4] [--jobs N]
        [--baselines] [--json out.json] [--label NAME] [--data DIR]
    python benchmarks/bench_quality.py --compare a.json b.json

Each table and seed: a seeded 50/50 split (`df.sample(frac=.5, random_state=seed)` is the train
half, the rest the holdout); MetaExtractor.extract(train), PlexarSynthesizer with the record
PlexarConfig(**config), learn(train) (until the loss stops improving, or --steps steps), then as
many synthetic rows as train rows. diamonds is a seeded 10,000-row sample; `example` is the kit's
own example data. With --jobs N the table/seed runs go to N subprocesses of --threads threads.

Fidelity compares the synthetic rows with the TRAIN rows; ML efficacy and privacy use the holdout.
- marginals: mean over columns of the column score; a number scores (1 - KS on the values present)
  * (1 - |difference of missing shares|), a category 1 - TVD with missing as a category. The
  parts are reported apart: marginals_ks, marginals_nan (numbers with any missing value),
  marginals_tvd.
- pairwise: mean over column pairs; two numbers 1 - |corr_train - corr_synth| / 2 (Pearson where
  both are present), two categories 1 - TVD of the contingency table, a number and a category the
  same with the number in 5 quantile bins of the train values (missing as its own bin). A column
  that comes back constant where the train one is not scores 0 on all its pairs.
- constant: columns constant (one value present, or none) in the synthetic rows, not in train;
  constant_chance gives, for each, how often rows drawn from the train values themselves (as many
  as the synthetic ones) come out constant, a faithful generator's own chance of it.
- pile-ups: per number, the generated rows equal to the train minimum and maximum against the train
  rows' counts; max_pileup is the largest generated count at an extreme that one train row holds,
  pileups lists those above 3.
- spread: std_synth / std_train of every number with more than 20 distinct train values; how many
  lie in 0.8..1.25 out of how many.
- sparse numbers: for every number whose commonest train value holds over 80 % of the rows, the
  share of rows with another value present, synthetic / train, and the median of those other
  values, synthetic / train; the worst of each (furthest from 1 either way) is reported.
- rare repeats: for every column, the values that at most 2 train rows hold (numbers compared in
  float32, other cells as text), and how many synthetic rows hold each; max_rare_repeat is the
  largest count, rare_repeats lists those above 8.
- ml_f1: a seeded HistGradientBoostingClassifier trained on the synthetic rows, tested on the
  holdout: F1 of the minority class (macro-F1 for diamonds' cut).
- privacy, on an encoding fitted on train (numbers standardised, missing ones imputed with the
  median plus a 0/1 missing column, categories one-hot scaled by 1/sqrt(2)): nearer_train is the
  share of synthetic rows nearer their nearest train row than their nearest holdout row (ties
  half; 0.5 for fresh rows); dcr_share the share whose distance to the nearest train row is below
  the holdout's 5th percentile of that distance (0.05 for fresh rows); dcr_median.
- time: learn and synthesize seconds, and the optimizer's steps.
--baselines adds two rows: `independent` (every column resampled on its own from train, as many
rows) and `holdout` (the real holdout scored as if synthetic: fidelity, the ML ceiling trained on
the train rows, and the privacy levels of fresh rows; its nearer_train leaves each row itself out
of the holdout).
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time
import traceback
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

TABLES = ["pbc", "diamonds", "wa_churn", "ames", "attrition", "example"]
TARGETS = {  # column, averaging of the F1
    "wa_churn": ("churn", "minority"),
    "attrition": ("Attrition", "minority"),
    "example": ("SeriousDlqin2yrs", "minority"),
    "diamonds": ("cut", "macro"),
}
LONGEST_FIRST = ["diamonds", "wa_churn", "ames", "attrition", "pbc", "example"]
DIAMONDS_ROWS = 10_000
PAIR_BINS = 5
SPREAD_RANGE = (0.8, 1.25)
MISSING = "\x00missing"  # a category no real label takes


def load_table(name, data_dir):
    if name == "example":
        from quillane.util.nuvessa import get_nuvessa

        return get_nuvessa().reset_index(drop=True)
    df = pd.read_csv(Path(data_dir) / f"{name}.csv", keep_default_na=False, na_values=[""])
    if name == "diamonds":
        df = df.sample(n=DIAMONDS_ROWS, random_state=0)
    return df.reset_index(drop=True)


# ---- column kinds and codes -------------------------------------------------------------------

def numeric_columns(df):
    return [c for c in df.columns
            if pd.api.types.is_numeric_dtype(df[c]) and not pd.api.types.is_bool_dtype(df[c])]


def as_numbers(sr):
    return pd.to_numeric(sr, errors="coerce").astype(float)


def as_labels(sr):
    # Labels compared as text, missing as its own category.
    return sr.map(lambda v: MISSING if v is None or (isinstance(v, float) and math.isnan(v))
                  else str(v)).astype(object)


def is_constant(sr):
    return sr.dropna().nunique() <= 1


def codes_for(train_col, other_col, numeric):
    """Integer codes of two columns on one coding: labels, or quantile bins of the train values."""
    if numeric:
        a, b = as_numbers(train_col).to_numpy(), as_numbers(other_col).to_numpy()
        present = a[~np.isnan(a)]
        edges = (np.unique(np.quantile(present, np.linspace(0, 1, PAIR_BINS + 1)[1:-1]))
                 if len(present) else np.array([]))
        def code(x):
            c = np.searchsorted(edges, x, side="right")
            return np.where(np.isnan(x), len(edges) + 1, c)
        return code(a), code(b), len(edges) + 2
    la, lb = as_labels(train_col), as_labels(other_col)
    cats = pd.Index(pd.unique(pd.concat([la, lb], ignore_index=True)))
    return cats.get_indexer(la), cats.get_indexer(lb), len(cats)


def tvd(codes_a, codes_b, size):
    pa = np.bincount(codes_a, minlength=size) / max(len(codes_a), 1)
    pb = np.bincount(codes_b, minlength=size) / max(len(codes_b), 1)
    return 0.5 * float(np.abs(pa - pb).sum())


# ---- fidelity ---------------------------------------------------------------------------------

_KS = None


def ks_distance(a, b):
    global _KS
    if _KS is None:
        from quillane.insight.metrics import KolmogorovSmirnovDistance

        _KS = KolmogorovSmirnovDistance()
    value = _KS(pd.Series(a), pd.Series(b))
    if value is None:  # the kit's metric refuses columns it takes for categories (0/1 flags)
        from scipy.stats import ks_2samp

        with warnings.catch_warnings():  # ties make the exact method fall back, which is fine
            warnings.simplefilter("ignore")
            value = ks_2samp(a, b).statistic
    return float(value)


def marginals(train, synth, num_cols):
    scores, ks_scores, nan_scores, tvd_scores = [], [], [], []
    for c in train.columns:
        if c in num_cols:
            a, b = as_numbers(train[c]), as_numbers(synth[c])
            nan_score = 1.0 - abs(a.isna().mean() - b.isna().mean())
            a, b = a.dropna().to_numpy(), b.dropna().to_numpy()
            if len(a) == 0 and len(b) == 0:
                ks_score = 1.0
            elif len(a) == 0 or len(b) == 0:
                ks_score = 0.0
            else:
                ks_score = 1.0 - ks_distance(a, b)
            ks_scores.append(ks_score)
            if train[c].isna().any() or synth[c].isna().any():
                nan_scores.append(nan_score)
            scores.append(ks_score * nan_score)
        else:
            ca, cb, size = codes_for(train[c], synth[c], numeric=False)
            score = 1.0 - tvd(ca, cb, size)
            tvd_scores.append(score)
            scores.append(score)
    mean = lambda xs: float(np.mean(xs)) if xs else None  # noqa: E731
    return {"marginals": mean(scores), "marginals_ks": mean(ks_scores),
            "marginals_nan": mean(nan_scores), "marginals_tvd": mean(tvd_scores)}


def pairwise(train, synth, num_cols, constant):
    cols = list(train.columns)
    nums = [c for c in cols if c in num_cols]
    corr_a = train[nums].apply(as_numbers).corr() if nums else None
    corr_b = synth[nums].apply(as_numbers).corr() if nums else None
    codes = {c: codes_for(train[c], synth[c], numeric=c in num_cols) for c in cols}
    parts = {"num": [], "cat": [], "mixed": []}
    for i, x in enumerate(cols):
        for y in cols[i + 1:]:
            kind = ("num" if x in num_cols and y in num_cols else
                    "cat" if x not in num_cols and y not in num_cols else "mixed")
            if x in constant or y in constant:
                parts[kind].append(0.0)
                continue
            if kind == "num":
                ra, rb = corr_a.loc[x, y], corr_b.loc[x, y]
                if np.isnan(ra) and np.isnan(rb):
                    score = 1.0
                else:  # a correlation that cannot be computed counts as none
                    score = 1.0 - abs(np.nan_to_num(ra) - np.nan_to_num(rb)) / 2
            else:
                (xa, xb, nx), (ya, yb, ny) = codes[x], codes[y]
                score = 1.0 - tvd(xa * ny + ya, xb * ny + yb, nx * ny)
            parts[kind].append(float(score))
    every = [s for p in parts.values() for s in p]
    mean = lambda xs: float(np.mean(xs)) if xs else None  # noqa: E731
    return {"pairwise": mean(every), "pairwise_num": mean(parts["num"]),
            "pairwise_cat": mean(parts["cat"]), "pairwise_mixed": mean(parts["mixed"])}


def constant_columns(train, synth):
    return [c for c in train.columns if not is_constant(train[c]) and is_constant(synth[c])]


def constant_chance(train_col, rows):
    """The chance that `rows` draws from the train values show at most one distinct value."""
    shares = as_labels(train_col).value_counts(normalize=True)
    present = shares.drop(MISSING, errors="ignore")
    missing = float(shares.get(MISSING, 0.0))
    # All missing, or one value present with the rest missing.
    return float(missing ** rows + sum((p + missing) ** rows - missing ** rows for p in present))


def pileups(train, synth, num_cols):
    worst, listed, detail = None, [], {}
    for c in num_cols:
        a, b = as_numbers(train[c]).to_numpy(), as_numbers(synth[c]).to_numpy()
        a = a[~np.isnan(a)]
        if len(a) == 0:
            continue
        for side, v in (("min", a.min()), ("max", a.max())):
            n_train = int(np.isclose(a, v, rtol=1e-6, atol=1e-12).sum())
            n_synth = int(np.isclose(b, v, rtol=1e-6, atol=1e-12).sum())
            detail[f"{c}:{side}"] = [float(v), n_train, n_synth]
            if n_train == 1:
                if worst is None or n_synth > worst[2]:
                    worst = (c, side, n_synth)
                if n_synth > 3:
                    listed.append(f"{c}:{side}={v:g} x{n_synth}")
    return {"max_pileup": worst[2] if worst else None,
            "max_pileup_at": f"{worst[0]}:{worst[1]}" if worst else None,
            "pileups": listed, "pileup_detail": detail}


def spreads(train, synth, num_cols):
    ratios = {}
    for c in num_cols:
        a = as_numbers(train[c])
        if a.nunique() <= 20:
            continue
        sa, sb = a.std(), as_numbers(synth[c]).std()
        ratios[c] = float(sb / sa) if sa > 0 and not np.isnan(sb) else 0.0
    inside = [c for c, r in ratios.items() if SPREAD_RANGE[0] <= r <= SPREAD_RANGE[1]]
    return {"spread_in": len(inside), "spread_of": len(ratios),
            "spread_out": {c: r for c, r in ratios.items() if c not in inside},
            "spread": ratios}


SPARSE_SHARE = 0.8
RARE_ROWS, RARE_REPEATS = 2, 8


def worst_ratio(ratios):
    finite = {c: r for c, r in ratios.items() if r is not None}
    if not finite:
        return None, None
    c = max(finite, key=lambda k: abs(math.log(finite[k])) if finite[k] > 0 else math.inf)
    return finite[c], c


def sparse_numbers(train, synth, num_cols):
    shares, medians = {}, {}
    for c in num_cols:
        a, b = as_numbers(train[c]), as_numbers(synth[c])
        counts = a.value_counts()
        if counts.empty or counts.iloc[0] <= SPARSE_SHARE * len(a):
            continue
        top = counts.index[0]
        other_a, other_b = a[a.notna() & (a != top)], b[b.notna() & (b != top)]
        share_a, share_b = len(other_a) / len(a), len(other_b) / max(len(b), 1)
        shares[c] = share_b / share_a if share_a > 0 else None
        med_a = other_a.median() if len(other_a) else np.nan
        med_b = other_b.median() if len(other_b) else np.nan
        medians[c] = (float(med_b / med_a) if med_a and not np.isnan(med_a) and not np.isnan(med_b)
                      else None)
    (share, share_at), (median, median_at) = worst_ratio(shares), worst_ratio(medians)
    return {"sparse_share": share, "sparse_share_at": share_at,
            "sparse_median": median, "sparse_median_at": median_at,
            "sparse_detail": {c: [shares[c], medians[c]] for c in shares}}


def rare_repeats(train, synth, num_cols):
    worst, listed = None, []
    for c in train.columns:
        if c in num_cols:
            a = as_numbers(train[c]).dropna().astype(np.float32)
            b = as_numbers(synth[c]).dropna().astype(np.float32)
        else:
            a, b = as_labels(train[c]), as_labels(synth[c])
            a, b = a[a != MISSING], b[b != MISSING]
        counts = a.value_counts()
        rare = counts[counts <= RARE_ROWS].index
        got = b[b.isin(rare)].value_counts()
        if got.empty:
            continue
        value, n = got.index[0], int(got.iloc[0])
        if worst is None or n > worst[2]:
            worst = (c, value, n)
        listed += [f"{c}={v:g} x{k}" if c in num_cols else f"{c}={v!r} x{k}"
                   for v, k in got[got > RARE_REPEATS].items()]
    return {"max_rare_repeat": worst[2] if worst else 0,
            "max_rare_repeat_at": (f"{worst[0]}={worst[1]:g}" if worst and worst[0] in num_cols
                                   else f"{worst[0]}={worst[1]!r}" if worst else None),
            "rare_repeats": listed}


# ---- ML efficacy ------------------------------------------------------------------------------

def ml_f1(table, fit_rows, train, holdout, num_cols, seed):
    if table not in TARGETS:
        return {}
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.metrics import f1_score

    target, averaging = TARGETS[table]
    numeric_target = target in num_cols

    def labels(sr):
        if numeric_target:
            x = as_numbers(sr).round()
            return x.map(lambda v: MISSING if np.isnan(v) else str(int(v)))
        return as_labels(sr)

    features = [c for c in train.columns if c != target]
    levels = {c: pd.Index(sorted(set(as_labels(train[c])) - {MISSING}))
              for c in features if c not in num_cols}
    # The classifier takes at most 255 categories a column; wider ones go in as ordinal codes.
    cats = [c for c in levels if len(levels[c]) < 255]

    def encode(df):
        out = pd.DataFrame(index=df.index)
        for c in features:
            if c in levels:  # ordinal codes of the train labels; missing and unseen labels are NaN
                codes = levels[c].get_indexer(as_labels(df[c])).astype(float)
                out[c] = np.where(codes < 0, np.nan, codes)
            else:
                out[c] = as_numbers(df[c])
        return out

    y_fit, y_test = labels(fit_rows[target]), labels(holdout[target])
    keep = (y_fit != MISSING).to_numpy()
    counts = labels(train[target]).value_counts()
    classes = sorted(counts.index.drop(MISSING, errors="ignore"))
    minority = counts.drop(MISSING, errors="ignore").idxmin()
    if y_fit[keep].nunique() < 2:  # one class only: every prediction is that class
        pred = np.full(len(holdout), y_fit[keep].iloc[0] if keep.any() else MISSING, dtype=object)
    else:
        x_fit, x_test = encode(fit_rows)[keep], encode(holdout)
        used = [c for c in features if x_fit[c].notna().any()]  # the binning fails on no values
        model = HistGradientBoostingClassifier(
            random_state=seed, categorical_features=[c in cats for c in used])
        model.fit(x_fit[used], y_fit[keep])
        pred = model.predict(x_test[used])
    if averaging == "macro":
        score = f1_score(y_test, pred, labels=classes, average="macro", zero_division=0)
    else:
        score = f1_score(y_test, pred, labels=[minority], average="macro", zero_division=0)
    return {"ml_f1": float(score), "ml_target": f"{target} ({averaging}"
            + (f" {minority!r})" if averaging == "minority" else ")")}


# ---- privacy ----------------------------------------------------------------------------------

class Encoding:
    """Rows as vectors for distances, fitted on the train rows."""

    def __init__(self, train, num_cols):
        self.nums = [c for c in train.columns if c in num_cols]
        self.cats = [c for c in train.columns if c not in num_cols]
        self.stats = {}
        for c in self.nums:
            x = as_numbers(train[c]).dropna()
            mean, std, median = ((x.mean(), x.std(), x.median()) if len(x)
                                 else (np.nan, np.nan, np.nan))
            self.stats[c] = (0.0 if np.isnan(mean) else mean,
                             1.0 if not std > 0 else std,
                             0.0 if np.isnan(median) else median)
        self.levels = {c: pd.Index(pd.unique(as_labels(train[c]))) for c in self.cats}

    def __call__(self, df):
        blocks = []
        for c in self.nums:
            mean, std, median = self.stats[c]
            x = as_numbers(df[c]).to_numpy()
            missing = np.isnan(x)
            blocks.append(((np.where(missing, median, x) - mean) / std)[:, None])
            blocks.append(missing.astype(float)[:, None])
        for c in self.cats:
            codes = self.levels[c].get_indexer(as_labels(df[c]))
            hot = np.zeros((len(df), len(self.levels[c])))
            rows = np.flatnonzero(codes >= 0)
            hot[rows, codes[rows]] = 1 / math.sqrt(2)  # a mismatch adds 1 to the squared distance
            blocks.append(hot)
        return np.hstack(blocks) if blocks else np.zeros((len(df), 0))


def privacy(encoding, rows, train, holdout, leave_self_out=False):
    from sklearn.neighbors import NearestNeighbors

    x, t, h = encoding(rows), encoding(train), encoding(holdout)
    nn_train = NearestNeighbors(n_neighbors=1).fit(t)
    d_train = nn_train.kneighbors(x)[0][:, 0]
    if leave_self_out:  # the rows are the holdout: the nearest other holdout row
        d_hold = NearestNeighbors(n_neighbors=2).fit(h).kneighbors(x)[0][:, 1]
    else:
        d_hold = NearestNeighbors(n_neighbors=1).fit(h).kneighbors(x)[0][:, 0]
    holdout_dcr = nn_train.kneighbors(h)[0][:, 0]
    threshold = np.quantile(holdout_dcr, 0.05)
    return {"nearer_train": float(np.mean(d_train < d_hold) + 0.5 * np.mean(d_train == d_hold)),
            "dcr_share": float(np.mean(d_train < threshold)),
            "dcr_median": float(np.median(d_train))}


# ---- one table and seed -----------------------------------------------------------------------

def guarded(record, name, fn):
    try:
        record.update(fn())
    except Exception as exc:  # one failing metric leaves the others
        record.setdefault("errors", []).append(f"{name}: {type(exc).__name__}: {exc}")


def score(table, kind, rows, train, holdout, num_cols, seed, leave_self_out=False):
    rows = rows.reindex(columns=train.columns)  # a column the model lost comes back all missing
    record = {"table": table, "seed": seed, "kind": kind,
              "rows": len(rows), "train_rows": len(train), "columns": train.shape[1]}
    constant = constant_columns(train, rows)
    record["constant"] = constant
    record["constant_chance"] = {c: constant_chance(train[c], len(rows)) for c in constant}
    guarded(record, "marginals", lambda: marginals(train, rows, num_cols))
    guarded(record, "pairwise", lambda: pairwise(train, rows, num_cols, set(constant)))
    guarded(record, "pileups", lambda: pileups(train, rows, num_cols))
    guarded(record, "spread", lambda: spreads(train, rows, num_cols))
    guarded(record, "sparse", lambda: sparse_numbers(train, rows, num_cols))
    guarded(record, "rare", lambda: rare_repeats(train, rows, num_cols))
    fit_rows = train if kind == "holdout" else rows
    guarded(record, "ml", lambda: ml_f1(table, fit_rows, train, holdout, num_cols, seed))
    encoding = Encoding(train, num_cols)
    guarded(record, "privacy",
            lambda: privacy(encoding, rows, train, holdout, leave_self_out=leave_self_out))
    return record


def run_one(table, seed, args):
    from quillane import MetaExtractor, PlexarSynthesizer
    from quillane.config import PlexarConfig

    df = load_table(table, args.data)
    train = df.sample(frac=0.5, random_state=seed)
    holdout = df.drop(train.index)
    num_cols = set(numeric_columns(train))
    records = []

    t0 = time.perf_counter()
    df_meta = MetaExtractor.extract(train)
    synth = PlexarSynthesizer(df_meta, config=PlexarConfig(**args.config))
    t1 = time.perf_counter()
    if args.steps is None:
        synth.learn(train, verbose=0)
    else:
        synth.learn(train, num_iterations=args.steps, verbose=0)
    t2 = time.perf_counter()
    rows = synth.synthesize(len(train))
    t3 = time.perf_counter()
    record = score(table, "model", rows, train, holdout, num_cols, seed)
    record.update({"prepare_s": t1 - t0, "learn_s": t2 - t1, "synthesize_s": t3 - t2,
                   "steps": int(synth.optimizer.iterations.numpy())})
    records.append(record)

    if args.baselines:
        rng = np.random.default_rng(seed)
        independent = pd.DataFrame({c: train[c].to_numpy()[rng.integers(0, len(train), len(train))]
                                    for c in train.columns})
        records.append(score(table, "independent", independent, train, holdout, num_cols, seed))
        records.append(score(table, "holdout", holdout, train, holdout, num_cols, seed,
                             leave_self_out=True))
    return records


# ---- markdown ---------------------------------------------------------------------------------

ROWS = [  # (metric, label)
    ("marginals", "marginals"), ("marginals_ks", "  numbers 1-KS"),
    ("marginals_nan", "  numbers 1-abs(nan share diff)"), ("marginals_tvd", "  categories 1-TVD"),
    ("pairwise", "pairwise trends"), ("pairwise_num", "  num-num"),
    ("pairwise_cat", "  cat-cat"), ("pairwise_mixed", "  num-cat"),
    ("constant", "constant columns"), ("max_pileup", "max pile-up (1 train row)"),
    ("pileups", "pile-ups > 3"), ("spread_in", "spread in 0.8..1.25"),
    ("sparse_share", "sparse: other-value share, synth/train"),
    ("sparse_median", "sparse: other-value median, synth/train"),
    ("max_rare_repeat", "max repeat (<=2 train rows)"), ("rare_repeats", "rare repeats > 8"),
    ("ml_f1", "ML F1"), ("nearer_train", "nearer train than holdout"),
    ("dcr_share", "DCR < holdout 5th pct"), ("dcr_median", "median DCR"),
    ("learn_s", "learn s"), ("synthesize_s", "synthesize s"), ("steps", "steps"),
]


def cell(record, metric, width=48):
    if record is None:
        return ""
    if metric == "spread_in":
        if record.get("spread_of") is None:
            return ""
        return f"{record['spread_in']}/{record['spread_of']}"
    if metric == "max_pileup" and record.get("max_pileup") is not None:
        return f"{record['max_pileup']} ({record['max_pileup_at']})"
    if metric == "max_rare_repeat" and record.get("max_rare_repeat_at") is not None:
        return f"{record['max_rare_repeat']} ({record['max_rare_repeat_at']})"
    if metric in ("sparse_share", "sparse_median") and record.get(metric) is not None:
        return f"{record[metric]:.2f} ({record[metric + '_at']})"
    value = record.get(metric)
    if value is None:
        return ""
    if isinstance(value, list):
        text = f"{len(value)}" + (": " + ", ".join(value) if value else "")
        return text if len(text) <= width else text[:width - 3] + "..."
    if isinstance(value, float):
        return f"{value:.1f}" if metric.endswith("_s") else f"{value:.3f}"
    return str(value)


def markdown(records):
    lines = []
    for table in dict.fromkeys(r["table"] for r in records):
        mine = [r for r in records if r["table"] == table]
        heads = [(r["kind"], r["seed"]) for r in mine]
        heads = sorted(dict.fromkeys(heads),
                       key=lambda h: (["model", "independent", "holdout"].index(h[0]), h[1]))
        by = {(r["kind"], r["seed"]): r for r in mine}
        first = mine[0]
        target = next((r.get("ml_target") for r in mine if r.get("ml_target")), None)
        lines.append(f"\n### {table} ({first.get('train_rows', '?')} train rows x "
                     f"{first.get('columns', '?')} columns"
                     + (f"; ML target {target}" if target else "") + ")\n")
        lines.append("| metric | " + " | ".join(f"{k} s{s}" for k, s in heads) + " |")
        lines.append("|---|" + "---|" * len(heads))
        for metric, label in ROWS:
            cells = [cell(by[h], metric) for h in heads]
            if any(cells):
                lines.append(f"| {label} | " + " | ".join(cells) + " |")
        for h in heads:
            r = by[h]
            if r.get("spread_out"):
                lines.append(f"- {h[0]} s{h[1]} spread outside 0.8..1.25: " + ", ".join(
                    f"{c} {v:.2f}" for c, v in r["spread_out"].items()))
            for e in r.get("errors", []):
                lines.append(f"- {h[0]} s{h[1]} ERROR {e}")
    return "\n".join(lines)


def formatter(metric, sign=""):
    if metric.endswith("_s"):
        return lambda v: f"{v:{sign}.1f}"
    if metric in ("steps", "max_pileup", "constant", "pileups", "max_rare_repeat",
                  "rare_repeats"):
        return lambda v: f"{v:{sign}g}"
    return lambda v: f"{v:{sign}.3f}"


def mean_cell(records, metric):
    """The mean over seeds and the values per seed (spread as the share in range)."""
    values = [r.get(metric) for r in records]
    if metric == "spread_in":
        values = [r["spread_in"] / r["spread_of"] if r.get("spread_of") else None for r in records]
    if metric in ("constant", "pileups", "rare_repeats"):
        values = [len(v) if isinstance(v, list) else None for v in values]
    values = [v for v in values if isinstance(v, (int, float))]
    if not values:
        return None, ""
    fmt = formatter(metric)
    m = float(np.mean(values))
    text = fmt(m) + (" (" + " / ".join(fmt(v) for v in values) + ")" if len(values) > 1 else "")
    return m, text


def compare(path_a, path_b):
    a, b = (json.loads(Path(p).read_text()) for p in (path_a, path_b))
    name_a, name_b = a.get("label") or Path(path_a).stem, b.get("label") or Path(path_b).stem
    lines = [f"A = {name_a} ({path_a}), B = {name_b} ({path_b}); mean over seeds (per seed)"]
    ra, rb = a["results"], b["results"]
    for table in dict.fromkeys([r["table"] for r in ra] + [r["table"] for r in rb]):
        pick = lambda rs, kind: [r for r in rs if r["table"] == table  # noqa: E731
                                 and r["kind"] == kind]
        ma, mb = pick(ra, "model"), pick(rb, "model")
        base = {k: pick(ra, k) or pick(rb, k) for k in ("independent", "holdout")}
        seeds = lambda rs: ",".join(str(r["seed"]) for r in rs)  # noqa: E731
        lines.append(f"\n### {table} (A seeds {seeds(ma)}; B seeds {seeds(mb)})\n")
        heads = [name_a, name_b, "B - A"] + [k for k in base if base[k]]
        lines.append("| metric | " + " | ".join(heads) + " |")
        lines.append("|---|" + "---|" * len(heads))
        for metric, label in ROWS:
            if metric == "spread_in":
                label += " (share)"
            (va, ta), (vb, tb) = mean_cell(ma, metric), mean_cell(mb, metric)
            diff = formatter(metric, "+")(vb - va) if va is not None and vb is not None else ""
            extra = [mean_cell(base[k], metric)[1] for k in base if base[k]]
            if ta or tb or any(extra):
                lines.append(f"| {label} | {ta} | {tb} | {diff} | " + " | ".join(extra) + " |")
        for name, rs in ((name_a, ma), (name_b, mb)):
            for r in rs:
                if r.get("constant"):
                    chance = r.get("constant_chance", {})
                    lines.append(f"- {name} s{r['seed']} constant: " + ", ".join(
                        c + (f" (chance {chance[c]:.2f} from the train values)" if c in chance
                             else "") for c in r["constant"]))
                if r.get("pileups"):
                    lines.append(f"- {name} s{r['seed']} pile-ups: {', '.join(r['pileups'])}")
                if r.get("rare_repeats"):
                    lines.append(f"- {name} s{r['seed']} rare repeats: "
                                 + ", ".join(r["rare_repeats"]))
                if r.get("sparse_detail"):
                    lines.append(f"- {name} s{r['seed']} sparse (share, median ratio): " + ", ".join(
                        f"{c} " + "/".join("-" if v is None else f"{v:.2f}" for v in pair)
                        for c, pair in r["sparse_detail"].items()))
                for e in r.get("errors", []):
                    lines.append(f"- {name} s{r['seed']} ERROR {e}")
    return "\n".join(lines)


# ---- driver -----------------------------------------------------------------------------------

def run_jobs(tasks, args):
    """Every table/seed in a subprocess of this script, at most --jobs at once."""
    # The largest tables first, so that the small ones fill the gaps at the end.
    records, running = [], []
    pending = sorted(tasks, key=lambda t: LONGEST_FIRST.index(t[0]))
    tmp = Path(tempfile.mkdtemp(prefix="bench_quality_"))
    passed = ["--threads", str(args.threads), "--data", str(args.data),
              "--config", json.dumps(args.config)]
    if args.steps is not None:
        passed += ["--steps", str(args.steps)]
    if args.baselines:
        passed.append("--baselines")
    while pending or running:
        while pending and len(running) < args.jobs:
            table, seed = pending.pop(0)
            out, log = tmp / f"{table}_{seed}.json", tmp / f"{table}_{seed}.log"
            with open(log, "w") as f:
                proc = subprocess.Popen(
                    [sys.executable, __file__, "--tables", table, "--seeds", str(seed),
                     "--json", str(out), "--quiet"] + passed, stdout=f, stderr=subprocess.STDOUT)
            running.append((proc, table, seed, out, log))
        time.sleep(0.5)
        for job in list(running):
            proc, table, seed, out, log = job
            if proc.poll() is None:
                continue
            running.remove(job)
            if out.exists():
                got = json.loads(out.read_text())["results"]
                records += got
                print(f"done {table} seed {seed}" + ("" if all("error" not in r for r in got)
                                                    else " (with errors)"), flush=True)
            else:
                tail = log.read_text()[-3000:]
                print(f"FAILED {table} seed {seed} (exit {proc.returncode}):\n{tail}", flush=True)
                records.append({"table": table, "seed": seed, "kind": "model",
                                "error": f"subprocess exit {proc.returncode}"})
    order = {t: i for i, t in enumerate(args.tables)}
    records.sort(key=lambda r: (order.get(r["table"], 99), r["seed"]))
    return records


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tables", default=",".join(TABLES))
    parser.add_argument("--seeds", default="0,1")
    parser.add_argument("--config", default="{}", help="PlexarConfig overrides, as JSON")
    parser.add_argument("--steps", type=int, default=None)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--json", default=None)
    parser.add_argument("--label", default=None)
    parser.add_argument("--baselines", action="store_true")
    parser.add_argument("--data", default=str(Path(__file__).resolve().parents[1].parent
                                              / "shared" / "data"))
    parser.add_argument("--compare", nargs=2, metavar=("A_JSON", "B_JSON"))
    parser.add_argument("--quiet", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.compare:
        print(compare(*args.compare))
        return
    # scikit-learn's OpenMP loops otherwise take every core, and spin against the other jobs.
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    from threadpoolctl import threadpool_limits

    threadpool_limits(args.threads)
    args.tables = [t for t in args.tables.split(",") if t]
    args.config = json.loads(args.config)
    seeds = [int(s) for s in args.seeds.split(",") if s]
    tasks = [(t, s) for t in args.tables for s in seeds]

    if args.jobs > 1 and len(tasks) > 1:
        records = run_jobs(tasks, args)
    else:
        import tensorflow as tf

        # Before any TensorFlow work, or the settings are refused.
        tf.config.threading.set_intra_op_parallelism_threads(args.threads)
        tf.config.threading.set_inter_op_parallelism_threads(args.threads)
        records = []
        for table, seed in tasks:
            try:
                got = run_one(table, seed, args)
            except Exception as exc:  # a failing table leaves the others
                traceback.print_exc()
                got = [{"table": table, "seed": seed, "kind": "model",
                        "error": f"{type(exc).__name__}: {exc}"}]
            records += got
            if not args.quiet:
                m = got[0]
                print(f"done {table} seed {seed}: " + (
                    m["error"] if "error" in m else
                    f"learn {m['learn_s']:.1f} s, {m['steps']} steps"), flush=True)

    import quillane

    result = {"label": args.label, "config": args.config, "steps": args.steps,
              "threads": args.threads, "quillane": os.path.dirname(quillane.__file__),
              "results": records}
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=1, default=float))
    if not args.quiet:
        for r in records:
            if "error" in r:
                print(f"- {r['table']} seed {r['seed']}: ERROR {r['error']}")
        print(markdown([r for r in records if "error" not in r]))


if __name__ == "__main__":
    main()
