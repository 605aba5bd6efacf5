"""The entity differencing and recombination written as plain pandas steps, grouped and applied
row by row: the reference the difference transformer's results are compared with, in the tests
and in the benchmark."""
import pandas as pd

CAT = "NUM_GROUP_ENTRIES"
UID = "UNIQUE_ID"


def first_rows(df, id_column):
    firsts = df.reset_index().groupby(id_column)["index"].first()
    return df.loc[firsts].sort_values(CAT, kind="stable").index


def difference(df, id_column, time_column, columns):
    """(augmented frame, single-row frame, difference frame, mappings, counts)."""
    ordered = df.sort_values(by=[id_column, time_column])
    group_counts = ordered.groupby(id_column).size().to_frame(CAT).reset_index()
    augmented = ordered.merge(group_counts, on=id_column, how="left")
    single_ids = group_counts.loc[group_counts[CAT] == 1, id_column]
    single = augmented[augmented[id_column].isin(single_ids)].drop(CAT, axis=1)
    multi = augmented[~augmented[id_column].isin(single_ids)].copy()
    continuous = [c for c in columns if df.dtypes[c] != "O"]
    categorical = [c for c in columns if df.dtypes[c] == "O"]
    names = [c + "_diff" for c in continuous + categorical]
    for c in continuous:
        multi[c + "_diff"] = multi[[id_column, c]].groupby(id_column).diff()
    mappings = {}
    for c in categorical:
        values = list(multi[c].values)
        multi[c + "_1"] = [None] + values[:-1] if values else []
        multi.loc[first_rows(multi, id_column), c + "_1"] = None
        multi[c + "_2"] = multi[c]
        pairs = multi[[c + "_1", c + "_2"]]
        multi[c + "_diff"] = pairs.apply(tuple, axis=1).apply(str) if len(pairs) else []
        mappings[c] = multi[[c + "_1", c + "_2", c + "_diff"]].dropna().drop_duplicates()
        multi.drop([c + "_1", c + "_2"], axis=1, inplace=True)
    diff = multi.dropna(subset=names).drop(columns, axis=1)
    per_group = augmented[[id_column, CAT]].groupby(CAT).nunique()
    counts = {int(k): int(v) for k, v in zip(per_group.index, per_group[id_column]) if k != 1}
    return augmented, single, diff, mappings, counts


def recombine(df_synth, augmented, continuous, categorical, mappings, counts):
    """Whole entities of the wanted counts (groups ascending) from generated difference rows."""
    counts = dict(sorted(counts.items()))
    wanted = pd.DataFrame.from_dict(counts, orient="index", columns=["counts"])
    wanted.reset_index(inplace=True)
    wanted["index"] = (wanted["index"] + 1).astype("int64")
    wanted = wanted.loc[wanted.index.repeat(wanted["counts"])]
    repetition = wanted["index"].reset_index(drop=True).to_frame("num_repetitions")
    ids = pd.DataFrame({UID: range(1, sum(counts.values()) + 1)}).join(repetition).dropna()
    ids = ids.loc[ids.index.repeat(ids["num_repetitions"])]
    ids["num_repetitions"] = ids["num_repetitions"] - 1
    ids = ids.reset_index(drop=True)
    ordered = df_synth.sort_values(CAT, kind="stable")
    syn_counts = ordered[CAT].value_counts().sort_index()
    starts = syn_counts.cumsum() - syn_counts
    keep = [p for g in counts for p in range(starts[g], starts[g] + counts[g] * (g + 1))]
    frame = ids.join(ordered.iloc[keep].reset_index(drop=True))
    first = first_rows(frame, UID)
    for c in categorical:
        table = mappings[c][[c + "_diff", c + "_1"]].rename(columns={c + "_1": c})
        frame = frame.merge(table, on=c + "_diff", how="left")
    for c in continuous:
        means = augmented.groupby(CAT)[c].mean()
        frame.loc[first, c + "_diff"] = frame.loc[first, CAT].map(means).to_numpy()
        frame[c] = frame.groupby(UID)[c + "_diff"].cumsum()
    frame = frame.drop(index=first)
    frame = frame.drop(columns=[c + "_diff" for c in continuous + categorical]
                       + [CAT, "num_repetitions"])
    return frame.reset_index(drop=True)
