import re
from importlib import resources

import numpy as np
import pandas as pd
import pytest

from quillane import DataFrameMeta, MetaExtractor, ModelFactory
from quillane.model import DataFrameModel
from quillane.privacy import sanitizer_report


def frames():
    rng = np.random.default_rng(5)
    orig = pd.DataFrame({"x{0}": rng.normal(0, 1, 50), "c": rng.choice(["a", "b"], 50)})
    orig.loc[1, "x{0}"] = np.nan  # a copied row with a gap still matches
    moved = orig.iloc[5:9].assign(**{"x{0}": lambda d: d["x{0}"] + 50})
    synth = pd.concat([orig.iloc[:3], moved], ignore_index=True).assign(extra=1)
    return orig, synth


def fields(text):
    template = resources.files("quillane").joinpath("privacy").joinpath("report_template.txt")
    pattern = re.escape(template.read_text()).replace(r"\{columns\}", "(?P<columns>.*)")
    for name in ["synth_n_rows", "orig_n_rows", "n_matches"]:
        pattern = pattern.replace(r"\{" + name + r"\}", f"(?P<{name}>\\d+)")
    match = re.fullmatch(pattern + "\n", text)
    assert match is not None, text
    return match.groupdict()


def test_template_uses_the_four_fields():
    text = resources.files("quillane").joinpath("privacy").joinpath("report_template.txt").read_text()
    assert {"{columns}", "{synth_n_rows}", "{orig_n_rows}", "{n_matches}"} <= set(
        re.findall(r"\{\w+\}", text))


def test_counts_the_copies(capsys):
    orig, synth = frames()
    assert sanitizer_report(orig, synth) is None
    # The braces of a column name print as they stand.
    assert fields(capsys.readouterr().out) == {
        "columns": "['x{0}', 'c', 'extra']", "synth_n_rows": "7", "orig_n_rows": "50",
        "n_matches": "3"}


@pytest.mark.parametrize("empty", ["meta", "model"])
def test_empty_descriptions_are_replaced(capsys, empty):
    orig, synth = frames()
    meta = MetaExtractor.extract(orig)
    kwargs = ({"df_meta": DataFrameMeta(name="empty")} if empty == "meta"
              else {"df_meta": meta, "df_model": DataFrameModel(meta=meta)})
    sanitizer_report(orig, synth, **kwargs)
    assert fields(capsys.readouterr().out)["n_matches"] == "3"


def test_equal_frames_match_everywhere(capsys):
    orig, _ = frames()
    meta = MetaExtractor.extract(orig)
    sanitizer_report(orig, orig.copy(), None, meta, ModelFactory()(meta), 0.0, False)
    assert fields(capsys.readouterr().out)["n_matches"] == "50"


def test_failures(capsys, incorrect_type):
    orig, synth = frames()
    with pytest.raises(TypeError, match=incorrect_type("n_cols", "int", "bool")):
        sanitizer_report(orig, synth, n_cols=True)
    with pytest.raises(TypeError, match=incorrect_type("distance_step", "float", "str")):
        sanitizer_report(orig, synth, distance_step="fine")
    with pytest.raises(ValueError, match=re.escape("learned columns (2), given 3")):
        sanitizer_report(orig, synth, n_cols=3)
    assert capsys.readouterr().out == ""
