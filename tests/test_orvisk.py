import bz2
import fcntl
import gzip
import importlib.util
import io
import json
import lzma
import os
import pty
import re
import sqlite3
import struct
import subprocess
import sys
import tarfile
import termios
import warnings
import zipfile
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import yaml

from quillane import __version__, orvisk
from quillane.util.nuvessa import get_nuvessa

ESC = "\x1b"
TITLE = (
    f"\nquillane's {ESC}[38;5;155mSDK{ESC}[39m\n{ESC}[38;5;47m" + "▀" * 17 + f"{ESC}[39m\n"
    f"Version: {ESC}[38;5;155m{__version__}{ESC}[39m\n"
)
SECTIONS = ["annotations", "learn", "masking", "meta", "model", "rules", "synthesize"]


@pytest.fixture
def data_csv(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    get_nuvessa().to_csv("data.csv", index=False)
    return tmp_path / "data.csv"


def run(monkeypatch, *argv):
    monkeypatch.setattr(sys, "argv", ["synthesize", *argv])
    orvisk.synthesize()


def quiet_env():
    return dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")


def zipped(**members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, text in members.items():
            z.writestr(name, text)
    return buffer.getvalue()


HAS_ZSTD = importlib.util.find_spec("zstandard") is not None


def zstd_frame(data):
    """A zstd frame of one raw block, which any zstd reader reads (none is needed to make it)."""
    return (b"\x28\xb5\x2f\xfd\xa0" + len(data).to_bytes(4, "little")
            + (len(data) << 3 | 1).to_bytes(3, "little") + data)


def tarred(members, mode="w", folders=()):
    """A tar (compressed as `mode` asks) of `folders` and the files `members` (name -> text)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode=mode) as t:
        for name in folders:
            folder = tarfile.TarInfo(name)
            folder.type, folder.mode = tarfile.DIRTYPE, 0o755
            t.addfile(folder)
        for name, text in members.items():
            data = text.encode() if isinstance(text, str) else text
            member = tarfile.TarInfo(name)
            member.size = len(data)
            t.addfile(member, io.BytesIO(data))
    return buffer.getvalue()


def packed(kind, text):
    """`text` compressed as `kind` says, as one file of its own name would be."""
    data = text.encode() if isinstance(text, str) else text
    if kind == "tar.gz":
        return tarred({"in.csv": data}, "w:gz")
    return {"gz": gzip.compress, "bz2": bz2.compress, "xz": lzma.compress, "zst": zstd_frame,
            "zip": lambda d: zipped(**{"in.csv": d})}[kind](data)
# the head of an AppleDouble file, which macOS packs beside a file for its attributes, and of
# the Finder's .DS_Store of a folder
APPLE_DOUBLE = b"\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        \x00\x02"
DS_STORE = b"\x00\x00\x00\x01Bud1\x00\x00\x10\x00"
SMALL = "kind,x\n" + "".join(f"{k},{i}\n" for i, k in enumerate("abcab" * 6))


def test_stdout_carries_only_the_csv(data_csv):
    done = subprocess.run(
        [os.path.join(os.path.dirname(sys.executable), "synthesize"), "data.csv", "-s", "5"],
        capture_output=True, text=True, env=quiet_env(), cwd=data_csv.parent, check=False,
    )
    assert done.returncode == 0, done.stderr
    out = pd.read_csv(pd.io.common.StringIO(done.stdout))
    assert out.columns.tolist() == get_nuvessa().columns.tolist()
    # the last row's line end ends the text: no empty line after it
    assert len(out) == 100 and done.stdout.endswith("\n") and not done.stdout.endswith("\n\n")
    assert done.stderr.startswith(TITLE)
    assert "Synthesizing with following supplied parameters:\nlearn:\t{'num_steps': 5}" in done.stderr
    assert "Training Step" in done.stderr


def test_generate_then_config_and_output_file(data_csv, monkeypatch, capsys):
    run(monkeypatch, "data.csv", "-g", "cfg.yaml")
    assert capsys.readouterr().out == "YAML configuration written to cfg.yaml\n"
    text = (data_csv.parent / "cfg.yaml").read_text()
    (data_csv.parent / "cfg.yaml").write_text("learn: {num_steps: 5}\n")
    run(monkeypatch, "data.csv", "-g", "cfg.yaml")
    assert capsys.readouterr().out == (
        "Configuration file cfg.yaml already exists so it will be overwritten...\n"
        "YAML configuration written to cfg.yaml\n")
    assert (data_csv.parent / "cfg.yaml").read_text() == text
    written = yaml.safe_load(text)
    assert list(written) == SECTIONS
    assert written["synthesize"] == {"num_rows": 100, "produce_nans": True, "rebalance": []}
    assert list(written["learn"]) == ["batch_size", "latent_size", "num_steps"]
    # The size taken for the example's five columns, not the record's "from the table".
    assert written["learn"]["latent_size"] == 3
    names = [e["name"] for entries in written["meta"].values() for e in entries]
    assert sorted(names) == sorted(get_nuvessa().columns)

    args = SimpleNamespace(in_file="data.csv", generate=None, config="cfg.yaml", n=None, s=None,
                           out_file=None)
    params = orvisk.get_params(args, orvisk.read_and_validate_config("cfg.yaml"))
    assert (params["synthesize"]["num_rows"], params["learn"]["num_steps"]) == (100, None)

    (data_csv.parent / "out.csv").write_text("old")
    run(monkeypatch, "data.csv", "-c", "cfg.yaml", "-s", "5", "-n", "7", "-o", "out.csv")
    out = capsys.readouterr().out
    assert "Output file out.csv already exists so it will be overwritten...\n\n" in out
    assert out.splitlines()[-1] == "Synthetic data saved to out.csv."
    assert len(pd.read_csv(data_csv.parent / "out.csv")) == 7
    assert sorted(os.listdir(data_csv.parent)) == ["cfg.yaml", "data.csv", "out.csv"]


def compressed_text(path, kind):
    if kind == "gz":
        return gzip.decompress(path.read_bytes()).decode()
    if kind == "xz":
        return lzma.decompress(path.read_bytes()).decode()
    opened = zipfile.ZipFile(path) if kind == "zip" else tarfile.open(path, kind)
    with opened as archive:
        names = opened.namelist() if kind == "zip" else opened.getnames()
        assert names == ["cfg.yaml"]  # the archive's name, with the ending of what it holds
        member = archive.open if kind == "zip" else archive.extractfile
        return member(names[0]).read().decode()


@pytest.mark.parametrize(
    ("name", "kind"),
    [("cfg.yaml.gz", "gz"), ("cfg.yaml.xz", "xz"), ("cfg.tgz", "r:gz"), ("cfg.zip", "zip")],
)
def test_generated_configuration_is_compressed_as_named_and_read_back(data_csv, monkeypatch,
                                                                     capsys, name, kind):
    run(monkeypatch, "data.csv", "-g", name)
    assert capsys.readouterr().out == f"YAML configuration written to {name}\n"
    written = yaml.safe_load(compressed_text(data_csv.parent / name, kind))
    assert list(written) == SECTIONS and written["synthesize"]["num_rows"] == 100
    assert orvisk.read_and_validate_config(name) == written


@pytest.mark.parametrize(("name", "kind"), [("data.csv.gz", "bz2"), ("data.zip", "xz"),
                                          ("data", "gz"), ("data.tgz", "zip")])
def test_input_is_read_as_its_bytes_show_whatever_its_name(data_csv, monkeypatch, capsys, name,
                                                          kind):
    (data_csv.parent / name).write_bytes(packed(kind, data_csv.read_text()))
    run(monkeypatch, name, "-g", "cfg.yaml")
    assert capsys.readouterr().out == "YAML configuration written to cfg.yaml\n"
    written = yaml.safe_load((data_csv.parent / "cfg.yaml").read_text())
    assert written["synthesize"]["num_rows"] == 100
    assert sorted(e["name"] for entries in written["meta"].values() for e in entries) == sorted(
        get_nuvessa().columns)


def test_compressed_configuration_that_does_not_decompress(data_csv, monkeypatch, capsys):
    (data_csv.parent / "c.yaml.gz").write_text("learn: {num_steps: 5}\n")  # plain text
    with pytest.raises(SystemExit) as exit_:
        run(monkeypatch, "data.csv", "-c", "c.yaml.gz")
    assert (exit_.value.code, capsys.readouterr()) == (1, (
        "", "synthesize: error: cannot read configuration file 'c.yaml.gz': Not a gzipped file "
            "(b'le')\n"))


@pytest.mark.parametrize(
    ("argv", "files", "reason"),
    [
        (["missing.csv"], {}, "cannot read input file 'missing.csv': No such file or directory"),
        (["data.csv", "-c", "missing.yaml"], {},
         "cannot read configuration file 'missing.yaml': No such file or directory"),
        (["data.csv", "-c", "c.yaml"], {"c.yaml": "learn: [1, 2\n"},
         "configuration file 'c.yaml' is not valid YAML: expected ',' or ']', but got "
         "'<stream end>' (line 2, column 1)"),
        (["data.csv", "-c", "c.yaml"], {"c.yaml": "learn:\n  epochs: 3\n"},
         "invalid configuration file 'c.yaml': Configuration key 'learn.epochs' is not known."),
        (["data.csv", "-c", "c.yaml"], {"c.yaml": ""},
         "invalid configuration file 'c.yaml': The configuration must be a mapping"),
        (["data.csv", "-c", "c.yaml"],
         {"c.yaml": "learn: !!python/object/apply:os.system ['touch ran']\n"},
         "configuration file 'c.yaml' is not valid YAML: could not determine a constructor for "
         "the tag 'tag:yaml.org,2002:python/object/apply:os.system' (line 1, column 8)"),
        (["cut.csv.gz"], {"cut.csv.gz": gzip.compress(SMALL.encode())[:30]},
         "cannot read input file 'cut.csv.gz': Compressed file ended before the end-of-stream "
         "marker was reached"),
        (["two.zip"], {"two.zip": zipped(a=SMALL, b=SMALL)},
         "cannot read input file 'two.zip': Multiple files found in ZIP file. Only one file per "
         "ZIP: ['a', 'b']"),
        *[([name], {name: zipped()}, f"input file '{name}' is an empty zip archive: it holds no "
           "file; expected a zip of one CSV file") for name in ["empty.zip", "empty.csv"]],
        (["only-a-folder.tar"], {"only-a-folder.tar": tarred({}, folders=["data"])},
         "input file 'only-a-folder.tar' is an empty tar archive: it holds no file; expected a "
         "tar of one CSV file"),
        *[([name], {name: tarred({"a.csv": SMALL, "b.csv": SMALL}, mode)},
           f"cannot read input file '{name}': Multiple files found in TAR archive. Only one file "
           "per TAR archive: ['a.csv', 'b.csv']")
          for name, mode in [("two.tar", "w"), ("two.csv", "w:gz")]],
        (["one.csv"], {"one.csv": "a;b\n1\n2\n"},
         "input file 'one.csv' reads as one column, named 'a;b', which holds ';'; expected a "
         "CSV file whose columns are separated by ',', ';', a tab or '|' throughout"),
        (["one.csv"], {"one.csv": "a\tb\n1\n2\n"},
         "input file 'one.csv' reads as one column, named 'a\\tb', which holds a tab"),
        (["t.csv", "-c", "c.yaml"],
         {"t.csv": SMALL, "c.yaml": "model: {KernelDensityEstimate: [{name: kind}]}\n"},
         "invalid configuration file 'c.yaml': Configuration key "
         "'model.KernelDensityEstimate[0]' is not a valid model: KernelDensityEstimate models "
         "number and date columns, and column 'kind' is described as String."),
        (["data.csv", "-c", "c.yaml"], {"c.yaml": "#" * (16 << 20) + "\n"},
         "invalid configuration file 'c.yaml': The configuration is larger than 16 MB; expected "
         "a small YAML text."),
    ],
    ids=["input", "config", "yaml", "key", "empty", "python-tag", "cut-gz", "zip-of-two",
         "empty-zip", "empty-zip-named-csv", "tar-of-a-folder-only", "tar-of-two",
         "tgz-of-two-named-csv",
         "semicolons-in-one-column", "tab-in-one-column", "kde-on-text", "large-config"],
)
def test_bad_files_end_with_one_line(data_csv, monkeypatch, capsys, argv, files, reason):
    for name, text in files.items():
        if isinstance(text, bytes):
            (data_csv.parent / name).write_bytes(text)
        else:
            (data_csv.parent / name).write_text(text)
    before = sorted(os.listdir(data_csv.parent))
    with pytest.raises(SystemExit) as exit_:
        run(monkeypatch, *argv, "-o", "out.csv")
    captured = capsys.readouterr()
    assert exit_.value.code == 1 and captured.out == ""
    assert captured.err.startswith("synthesize: error: " + reason)
    assert captured.err.count("\n") == 1
    assert sorted(os.listdir(data_csv.parent)) == before


# Sequences on both sides of what UTF-8 admits: overlong forms, surrogates, past U+10FFFF, cut
@pytest.mark.parametrize("cell", [b"\xc3\xa9", b"\xf0\x9f\x98\x80", b"\xef\xbf\xbf",
                                  b"\xf4\x8f\xbf\xbf", b"\xed\x9f\xbf", b"\xc1\xbf",
                                  b"\xe0\x9f\xbf", b"\xf0\x8f\xbf\xbf", b"\xed\xa0\x80",
                                  b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xe2\x82",
                                  b"\xf0\x9f\x98", b"\x80", b"\xff"])
@pytest.mark.parametrize("end", [b"\n", b""])
def test_text_is_utf8_where_python_decodes_it(tmp_path, monkeypatch, capsys, cell, end):
    monkeypatch.chdir(tmp_path)
    text = b"code,n\n" + b"".join(b"k%d,%d\n" % (i, i) for i in range(12)) + b"k" + cell + end
    (tmp_path / "in.csv").write_bytes(text)
    try:
        cell.decode()
    except UnicodeDecodeError:
        with pytest.raises(SystemExit):
            run(monkeypatch, "in.csv", "-g", "g.yaml")
        assert capsys.readouterr().err.startswith(
            "synthesize: error: input file 'in.csv' is not UTF-8 text: its line 14 'k\ufffd")
    else:
        run(monkeypatch, "in.csv", "-g", "g.yaml")
        assert (tmp_path / "g.yaml").exists()


def test_usage_error_is_status_2(data_csv, monkeypatch, capsys):
    with pytest.raises(SystemExit) as exit_:
        run(monkeypatch, "data.csv", "-n", "many")
    assert exit_.value.code == 2
    assert "argument -n: invalid int value: 'many'" in capsys.readouterr().err


@pytest.mark.parametrize(
    ("options", "config", "learn", "synthesize", "out_file"),
    [
        ({}, {}, {"num_steps": None}, {"rebalance": [], "num_rows": None}, None),
        ({"s": 0}, {}, {"num_steps": 0}, {"rebalance": [], "num_rows": None}, None),
        ({}, {"learn": {"num_steps": 500}, "synthesize": {"num_rows": 9, "rebalance": ["a"]},
              "out_file": "f.csv"},
         {"num_steps": 500}, {"num_rows": 9, "rebalance": ["a"]}, "f.csv"),
        ({"s": 1000, "n": 4, "out_file": "o.csv"},
         {"learn": {"num_steps": 500}, "synthesize": {"num_rows": 9}, "out_file": "f.csv"},
         {"num_steps": 1000}, {"num_rows": 4, "rebalance": []}, "o.csv"),
    ],
    ids=["defaults", "zero-steps", "from-file", "options-win"],
)
def test_get_params_precedence(options, config, learn, synthesize, out_file):
    args = SimpleNamespace(**{"in_file": "x", "generate": None, "config": None, "n": None,
                              "s": None, "out_file": None, **options})
    params = orvisk.get_params(args, config)
    assert list(params) == ["out_file", "annotations", "meta", "model", "masking", "rules",
                            "learn", "synthesize"]
    assert (params["learn"], params["synthesize"], params["out_file"]) == (
        learn, synthesize, out_file)


def test_print_params_lists_non_empty_and_hides_mask_keys(capsys):
    masking = {"hashing": [{"name": "id", "seed": 42, "mapping": {"a": "b"}}]}
    params = {"out_file": None, "annotations": {}, "masking": masking,
              "learn": {"num_steps": None}, "synthesize": {"rebalance": [], "num_rows": None}}
    orvisk.print_params(params, sys.stdout)
    assert capsys.readouterr().out == (
        "Synthesizing with following supplied parameters:\n"
        "masking:\t{'hashing': [{'name': 'id', 'seed': '***', 'mapping': '***'}]}\n"
        "learn:\t{'num_steps': None}\n"
        "synthesize:\t{'rebalance': [], 'num_rows': None}\n\n\n"
    )
    assert masking["hashing"][0]["seed"] == 42


def test_title_when_stdout_is_no_terminal(capsys):
    orvisk.print_banner(sys.stderr)
    assert capsys.readouterr().err == TITLE


@pytest.mark.parametrize(("columns", "banner"), [(75, True), (74, False)])
def test_banner_needs_75_columns(monkeypatch, columns, banner):
    main, side = pty.openpty()
    fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    with open(side, "w", closefd=True) as terminal:
        monkeypatch.setattr(sys, "stdout", terminal)
        log = pd.io.common.StringIO()
        orvisk.print_banner(logfile=log)
    os.close(main)
    assert log.getvalue().startswith(orvisk._ASCII_BANNER + "\n") is banner
    assert log.getvalue().endswith(f"Version: {orvisk.C3}{__version__}{orvisk.RE}\n")


def test_banner_art_widths():
    lines = re.sub("\x1b\\[[0-9;]*m", "", orvisk._ASCII_BANNER).split("\n")
    assert lines[0] == "" and lines[-2:] == ["", ""]
    assert [len(line) for line in lines[1:-2]] == [72, 73, 73, 73, 73]
    assert orvisk._ASCII_BANNER.split("\n")[5].startswith(f"  {orvisk.C1}▀▀▀▀{orvisk.RE}")


HOSTILE = {
    "cyclic-alias": "masking: &m\n  hashing:\n  - *m\n",
    "alias-bomb": "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n" + "".join(
        f"{n}: &{n} [{', '.join([f'*{p}'] * 9)}]\n" for p, n in zip("abcdefgh", "bcdefghi")),
    "merge-key": "base: &b {num_steps: 1}\nlearn:\n  <<: *b\n",
    "deep": "learn: " + "[" * 3000 + "]" * 3000 + "\n",
}

# Loads the kit, then caps the address space at what it holds plus 200 MB and tries each file.
CHILD = """
import io, json, os, resource, sys
from quillane import orvisk
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (200 << 20),) * 2)
results = {}
for name in sys.argv[1:]:
    sys.argv, sys.stderr = ["synthesize", "data.csv", "-c", name, "-o", "out.csv"], io.StringIO()
    try:
        orvisk.synthesize()
        code = 0
    except SystemExit as e:
        code = e.code
    results[name] = [code, sys.stderr.getvalue()]
sys.__stdout__.write(json.dumps(results))
"""


@pytest.fixture(scope="module")
def hostile_runs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile")
    get_nuvessa().to_csv(folder / "data.csv", index=False)
    for name, text in HOSTILE.items():
        (folder / f"{name}.yaml").write_text(text)
    done = subprocess.run(
        [sys.executable, "-c", CHILD, *[f"{name}.yaml" for name in HOSTILE]],
        capture_output=True, text=True, cwd=folder, timeout=120, check=False,
        env=dict(quiet_env(), OPENBLAS_NUM_THREADS="1"),
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert sorted(os.listdir(folder)) == sorted(["data.csv", *[f"{n}.yaml" for n in HOSTILE]])
    return json.loads(done.stdout)


@pytest.mark.parametrize(
    ("name", "reason"),
    [
        ("cyclic-alias", "Anchors and aliases are not accepted in a configuration; found one "
                         "(line 1, column 10)."),
        ("alias-bomb", "Anchors and aliases are not accepted"),
        ("merge-key", "Anchors and aliases are not accepted"),
        ("deep", "The configuration nests deeper than 32 levels (line 1, column 39)."),
    ],
)
def test_hostile_yaml_is_refused_within_bounds(hostile_runs, name, reason):
    code, err = hostile_runs[f"{name}.yaml"]
    assert code == 1 and err.count("\n") == 1
    assert err.startswith(f"synthesize: error: invalid configuration file '{name}.yaml': {reason}")


@pytest.mark.parametrize(
    ("argv", "config", "reason"),
    [
        (["-n", "0"], None, "argument -n: expected an integer from 1 to 2147483647, got 0"),
        (["-n", "-5"], None, "argument -n: expected an integer from 1 to 2147483647, got -5"),
        (["-s", "-1"], None, "argument -s: expected an integer from 0 to 2147483647, got -1"),
        (["-n", "1" + "0" * 30], None, "argument -n: expected an integer from 1 to 2147483647"),
        (["-o", "."], None, "output file '.' exists and is a directory; expected a regular file"),
        (["-o", "no/such/out.csv"], None, "cannot write output file 'no/such/out.csv': "
                                          "directory '"),
        (["-o", ""], None, "output file path is empty"),
        (["-o", "/proc/out.csv"], None, "cannot write output file '/proc/out.csv': directory"),
        (["-o", "pipe"], None, "output file 'pipe' exists and is a named pipe"),
        (["-o", "link.csv"], None, "output file 'link.csv' exists and is a symbolic link"),
        (["-o", "/dev/null"], None, "output file '/dev/null' exists and is a character device"),
        (["-g", "no/such/g.yaml"], None, "cannot write configuration file 'no/such/g.yaml'"),
        (["-o", "out.csv/"], None,
         "output file path 'out.csv/' names a directory; expected a path that ends with a file "
         "name"),
        (["-o", "link.csv/."], None, "output file path 'link.csv/.' names a directory"),
        (["-o", "out\ud800.csv"], None,
         "output file path 'out\\ud800.csv' holds a character no file name can hold (a lone "
         "surrogate); expected a file name"),
        (["-c", "/dev/zero"], None,
         "invalid configuration file '/dev/zero': The configuration holds a NUL byte (at byte "
         "0); expected YAML text in UTF-8."),
        ([], 'out_file: "out\\0.csv"\n',
         "output file path 'out\\x00.csv' holds a NUL character; expected a file name"),
        ([], 'out_file: "out\\udc80.csv"\n',
         "invalid configuration file 'c.yaml': The configuration holds a text with a lone "
         "surrogate (line 1, column 11); expected texts of Unicode characters."),
        ([], 'rules: {expressions: {"\\udc80": age}}\n',
         "invalid configuration file 'c.yaml': The configuration holds a text with a lone "
         "surrogate (line 1, column 23)"),
        ([], "masking: {hashing: [{name: age}]}\n'masking': {}\n",
         "invalid configuration file 'c.yaml': The configuration repeats the key 'masking' "
         "(line 2, column 1), given first on line 1; a key may appear only once in a mapping."),
        ([], "learn:\n  num_steps: 1\n  batch_size: 8\n  num_steps: 2\n",
         "invalid configuration file 'c.yaml': The configuration repeats the key 'num_steps' "
         "(line 4, column 3), given first on line 2"),
        ([], "rules: {filter: [{and: [{column: age}, {value: 1}, {value: 2}]}]}\n",
         "Configuration key 'rules.filter[0]' is not a valid rule: The rule text "
         "(df['age'] & 1 & 2) does not give one truth value per row (got values of dtype "
         "int64)."),
        ([], "rules: {filter: [{substring: [{column: age}, {value: 1}, {value: 2}]}]}\n",
         "Configuration key 'rules.filter[0]' is not a valid rule: The rule text "
         "df['age'].astype(str).str.slice(start=1, stop=2) does not give one truth value per "
         "row."),
        ([], "out_file: .\n", "output file '.' exists and is a directory"),
        ([], "learn: {num_steps: -1}\n", "invalid configuration file 'c.yaml': Configuration key "
                                         "'learn.num_steps' must be an integer from 0 to"),
        ([], "learn: {batch_size: 99999999999999999999999}\n",
         "invalid configuration file 'c.yaml': Configuration key 'learn.batch_size' must be an "
         "integer from 1 to 2147483647. Got 99999999999999999999999 instead."),
        ([], "masking: {hashing: [{name: nosuchcol}]}\n",
         "invalid configuration file 'c.yaml': Configuration key 'masking.hashing[0].name' names "
         "no column of the table: 'nosuchcol'."),
        ([], "masking: {rounding: [{name: age, n_bins: 3}]}\n",
         "invalid configuration file 'c.yaml': Configuration key 'masking.rounding[0].n_bins' is "
         "not known. Expected one of name, bins."),
        ([], "meta: {integer: [{name: nope}]}\n",
         "Configuration key 'meta.integer[0].name' names no column of the table: 'nope'."),
        ([], "meta: {integer: [{name: age, bogus: 1}]}\n",
         "Configuration key 'meta.integer[0]' is not a valid meta: "),
        ([], "model: {Histogram: [{name: nope}]}\n",
         "Configuration key 'model.Histogram[0].name' names no column of the table: 'nope'."),
        ([], "model: {Histogram: [{name: age, bogus: 1}]}\n",
         "Configuration key 'model.Histogram[0]' is not a valid model: "),
        ([], "rules: {filter: [{greater_than: [{column: age}]}]}\n",
         "Configuration key 'rules.filter[0]' is not a valid rule: "),
        ([], "rules: {filter: [{not: [{greater_than: [{column: nope}, {value: 3}]}]}]}\n",
         "Configuration key 'rules.filter[0].not[0].greater_than[0].column' names no column of "
         "the table: 'nope'."),
        ([], "rules: {filter: [{interval: [age, '[1, x']}]}\n",
         "Configuration key 'rules.filter[0]' is not a valid rule: "),
        ([], "rules: {filter: [{interval: [nope, '[1, 2]']}]}\n",
         "Configuration key 'rules.filter[0].interval[0]' names no column of the table"),
        ([], "rules: {expressions: {z: '2 * nope'}}\n",
         "Configuration key 'rules.expressions.z' is not a valid expression: "),
        ([], "rules: {expressions: {z: 'age.real'}}\n",
         "Configuration key 'rules.expressions.z' is not a valid expression: Expression formula "
         "refused"),
        ([], "synthesize: {rebalance: [nope]}\n",
         "Configuration key 'synthesize.rebalance[0]' names no column of the table: 'nope'."),
        ([], "synthesize: {rebalance: [DebtRatio]}\n",
         "Configuration key 'synthesize.rebalance[0]' names column 'DebtRatio', which holds no "
         "categories to rebalance; expected a categorical column."),
        ([], "synthesize: {rebalance: [{column: SeriousDlqin2yrs, marginals: [[7, 1.0]]}]}\n",
         "Configuration key 'synthesize.rebalance[0].marginals[0][0]' names no category of "
         "column 'SeriousDlqin2yrs': 7."),
        ([], "synthesize: {rebalance: [{column: SeriousDlqin2yrs, marginals: [[1, 1.5]]}]}\n",
         "Configuration key 'synthesize.rebalance[0].marginals[0][1]' must be a probability "
         "from 0 to 1. Got 1.5 instead."),
        ([], "learn: {num_steps: " + "x" * 100_000 + "}\n",
         "invalid configuration file 'c.yaml': Configuration key 'learn.num_steps' must be an "
         "integer from 0 to 2147483647 or null. Got 'xxxxxxxxxxxxxxxxxxxxxxxxxxx"),
    ],
)
def test_bad_input_ends_with_one_line_before_learning(data_csv, monkeypatch, capsys, argv,
                                                      config, reason):
    folder = data_csv.parent
    os.mkfifo(folder / "pipe")
    (folder / "other.csv").write_text("x\n1\n")  # a link to the input is refused as the input
    os.symlink("other.csv", folder / "link.csv")
    if config is not None:
        (folder / "c.yaml").write_text(config)
        argv = [*argv, "-c", "c.yaml"]
    before = sorted(os.listdir(folder))
    with pytest.raises(SystemExit) as exit_:
        run(monkeypatch, "data.csv", *argv)
    captured = capsys.readouterr()
    if reason.startswith("Configuration key"):
        reason = "invalid configuration file 'c.yaml': " + reason
    assert exit_.value.code == 1 and captured.out == ""
    assert captured.err.startswith("synthesize: error: " + reason)
    assert captured.err.count("\n") == 1 and len(captured.err) < 1000
    assert sorted(os.listdir(folder)) == before
    assert os.path.islink(folder / "link.csv") and not os.path.isfile(folder / "pipe")


def test_header_only_input(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "empty.csv").write_text("a,b\n")
    with pytest.raises(SystemExit) as exit_:
        run(monkeypatch, "empty.csv", "-o", "out.csv")
    assert exit_.value.code == 1 and os.listdir(tmp_path) == ["empty.csv"]
    assert capsys.readouterr().err == (
        "synthesize: error: input file 'empty.csv' holds no rows, only a header\n")


def test_csv_keeps_the_input_numbers_and_sizes_fit_the_table(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(1)
    n = 60
    counts = pd.array(rng.integers(0, 9, n), dtype="Int64")
    counts[::7] = pd.NA
    pd.DataFrame({
        "count": counts,
        "price": rng.normal(50, 10, n).round(2),
        "kind": rng.choice(["a", "b"], n),
        "dose": rng.choice(["0", "0.5", "1", "2"], n),  # whole values written bare
    }).to_csv("in.csv", index=False)
    (tmp_path / "c.yaml").write_text("learn: {batch_size: 1000000000, latent_size: 1000000000}\n")
    run(monkeypatch, "in.csv", "-c", "c.yaml", "-s", "1", "-n", "40", "-o", "out.csv")
    log = capsys.readouterr().out
    assert "learn.batch_size 1000000000 is larger than the table's 60 rows; 60 is used.\n" in log
    assert ("learn.latent_size 1000000000 is larger than the table's 240 cells; 240 is used.\n"
            in log)
    lines = (tmp_path / "out.csv").read_text().splitlines()
    assert lines[0] == "count,price,kind,dose" and len(lines) == 41
    cells = [line.split(",") for line in lines[1:]]
    assert all(re.fullmatch(r"-?\d*", c[0]) for c in cells)
    assert all(re.fullmatch(r"-?\d+(\.\d{1,2})?", c[1]) for c in cells)
    assert all(re.fullmatch(r"-?\d+(\.[1-9])?", c[3]) for c in cells)


def test_a_float_artefact_does_not_set_the_decimals_of_its_column(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(2)
    values = np.r_[-1.0, np.round(rng.normal(0, 1, 300), 5)]
    share = np.r_[30.0, np.ones(300)]
    cells = [np.format_float_positional(v) for v in rng.choice(values, 2000, p=share / share.sum())]
    cells[7] = "-0.0454699999999999"
    # the common value is whole and written bare, as "-1", which the output keeps
    (tmp_path / "in.csv").write_text("x\n" + "".join(c.rstrip(".") + "\n" for c in cells))
    run(monkeypatch, "in.csv", "-s", "5")
    text = capsys.readouterr().out
    written = text.splitlines()[1:]
    assert len(written) == 2000 and text.endswith("\n") and not text.endswith("\n\n")
    assert all(re.fullmatch(r"-?\d+(\.\d{0,4}[1-9])?", c) for c in written)
    assert written.count("-1") > 20
    real = {float(c) for c in cells}
    neighbours = [c for c in written
                  if float(c) not in real and any(abs(float(c) - r) <= 1e-6 for r in real)]
    assert neighbours == []


def test_a_rule_no_row_meets_ends_with_one_line(data_csv, monkeypatch, capsys):
    (data_csv.parent / "c.yaml").write_text(
        "rules: {filter: [{greater_than: [{column: age}, {value: 1000}]}]}\n")
    with pytest.raises(SystemExit) as exit_:
        run(monkeypatch, "data.csv", "-c", "c.yaml", "-s", "1", "-o", "out.csv")
    err = capsys.readouterr().err
    assert exit_.value.code == 1 and err.count("\n") == 1
    assert err.startswith("synthesize: error: After ") and "no generated row satisfies" in err
    assert "GreaterThan" in err and "TrueRule" not in err
    assert sorted(os.listdir(data_csv.parent)) == ["c.yaml", "data.csv"]


@pytest.mark.parametrize("sep", [";", "\t", "|"], ids=["semicolon", "tab", "bar"])
def test_other_separators_are_detected(tmp_path, monkeypatch, capsys, sep):
    monkeypatch.chdir(tmp_path)
    frame = pd.DataFrame({"kind": list("abcab") * 6, "size": np.arange(30) % 7,
                          "note": ["x, y"] * 30})
    frame.to_csv("in.csv", index=False, sep=sep)
    run(monkeypatch, "in.csv", "-s", "1", "-n", "5", "-o", "out.csv")
    out = pd.read_csv(tmp_path / "out.csv")
    assert out.columns.tolist() == ["kind", "size", "note"] and len(out) == 5
    assert set(out["kind"]) <= set("abc") and set(out["note"]) == {"x, y"}


def test_one_text_column_holding_separators_stays_one_column(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    pd.DataFrame({"pair": ["a;b", "c|d", "e;f"] * 10}).to_csv("in.csv", index=False)
    run(monkeypatch, "in.csv", "-s", "1", "-n", "5", "-o", "out.csv")
    out = pd.read_csv(tmp_path / "out.csv")
    assert out.columns.tolist() == ["pair"] and set(out["pair"]) <= {"a;b", "c|d", "e;f"}


def test_labels_stay_labels_and_masked_columns_get_no_mask_advice(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    labels = ["NA", "None", "null", "N/A", "EU", "nan"]
    pd.DataFrame({"id": [f"P{i:04d}" for i in range(30)], "region": labels * 5,
                  "x": np.arange(30)}).to_csv("in.csv", index=False)
    (tmp_path / "c.yaml").write_text("masking: {hashing: [{name: id, seed: k}]}\n")
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        run(monkeypatch, "in.csv", "-c", "c.yaml", "-s", "1", "-n", "60", "-o", "out.csv")
    assert "distinct texts" not in capsys.readouterr().err
    cells = [line.split(",") for line in (tmp_path / "out.csv").read_text().splitlines()[1:]]
    assert len(cells) == 60 and {c[1] for c in cells} <= set(labels)


def test_output_path_of_bytes_that_are_no_utf8(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    get_nuvessa().head(30).to_csv("in.csv", index=False)
    name = os.fsdecode(b"out\x80.csv")
    run(monkeypatch, "in.csv", "-s", "1", "-n", "3", "-o", name)
    assert capsys.readouterr().out.splitlines()[-1] == "Synthetic data saved to out\\x80.csv."
    assert sorted(os.listdir(b".")) == [b"in.csv", b"out\x80.csv"]


# Reads the input through a pipe, a /dev/fd path (as process substitution gives, also of gzip
# bytes) and a named pipe, each written by another thread, then writes to a pipe whose reader is
# gone.
PIPED = """
import gzip, io, json, os, resource, sys, threading
from quillane import orvisk
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize")) * 1024
# training reserves about 6 GB of address space, of which 1 GB is used
resource.setrlimit(resource.RLIMIT_AS, (vm + (8 << 30),) * 2)
data = open("in.csv", "rb").read()

def feed(open_writer, data=data):
    def write():
        with open_writer() as w:
            w.write(data)
    threading.Thread(target=write).start()

def synthesize(*argv):
    sys.argv, sys.stderr = ["synthesize", *argv], io.StringIO()
    try:
        orvisk.synthesize()
        return [0, sys.stderr.getvalue()]
    except SystemExit as e:
        return [e.code, sys.stderr.getvalue()]

results = {"stdin": synthesize("/dev/stdin", "-s", "1", "-o", "stdin.csv")}
r, w = os.pipe()
feed(lambda: open(w, "wb"))
results["dev-fd"] = synthesize(f"/dev/fd/{r}", "-s", "1", "-o", "dev-fd.csv")
os.mkfifo("fifo")
feed(lambda: open("fifo", "wb"))
results["fifo"] = synthesize("fifo", "-s", "1", "-o", "fifo.csv")
r, w = os.pipe()  # compressed, which no name tells
feed(lambda: open(w, "wb"), gzip.compress(data))
results["gzip"] = synthesize(f"/dev/fd/{r}", "-s", "1", "-o", "gzip.csv")
with open("results.json", "w") as f:
    json.dump(results, f)
r, w = os.pipe()
os.close(r)
os.dup2(w, 1)
sys.stderr = sys.__stderr__
sys.argv = ["synthesize", "in.csv", "-s", "1", "-n", "20000"]
orvisk.synthesize()
"""


def test_piped_input_and_closed_output(tmp_path):
    rng = np.random.default_rng(3)
    pd.DataFrame({
        "dose": rng.choice(["0", "0.5", "1", "2"], 40),  # whole values written bare
        "price": rng.normal(50, 10, 40).round(2),
    }).to_csv(tmp_path / "in.csv", index=False)
    done = subprocess.run(
        [sys.executable, "-c", PIPED], input=(tmp_path / "in.csv").read_bytes(),
        capture_output=True, cwd=tmp_path, timeout=300, check=False,
        env=dict(quiet_env(), OPENBLAS_NUM_THREADS="1"),
    )
    err = done.stderr.decode()
    assert done.returncode == 1 and "Traceback" not in err and "Exception ignored" not in err
    assert err.endswith("\nsynthesize: error: standard output was closed before all generated "
                        "rows were written\n")
    results = json.loads((tmp_path / "results.json").read_text())
    for name in ["stdin", "dev-fd", "fifo", "gzip"]:
        assert results[name] == [0, ""], name
        lines = (tmp_path / f"{name}.csv").read_text().splitlines()
        assert lines[0] == "dose,price" and len(lines) == 41
        cells = [line.split(",") for line in lines[1:]]
        assert all(re.fullmatch(r"-?\d+(\.[1-9])?", c[0]) for c in cells)
        assert all(re.fullmatch(r"-?\d+(\.\d{1,2})?", c[1]) for c in cells)


# pandas' number parser takes the interpreter down on a text with an exponent of five digits or
# more, as a hex digest can start.
DIGESTS = """
import resource, sys
from quillane import orvisk
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (8 << 30),) * 2)
sys.argv = ["synthesize", "in.csv", "-s", "1", "-n", "20", "-o", "out.csv"]
orvisk.synthesize()
"""


def test_digests_that_crash_the_number_parser_come_back_as_text(tmp_path):
    digests = [f"{i:02x}" + "9" * 30 for i in range(30)]
    digests[:2] = ["0e91386631478883df" + "0" * 14, "1e6523810856"]
    pd.DataFrame({"digest": digests, "x": np.arange(30) % 4}).to_csv(tmp_path / "in.csv",
                                                                     index=False)
    done = subprocess.run(
        [sys.executable, "-c", DIGESTS], capture_output=True, cwd=tmp_path, timeout=300,
        check=False, env=dict(quiet_env(), OPENBLAS_NUM_THREADS="1"),
    )
    assert done.returncode == 0, done.stderr[-2000:]
    out = pd.read_csv(tmp_path / "out.csv", dtype=str)
    assert len(out) == 20 and out["digest"].str.fullmatch(r"[0-9a-f]{32}|1e6523810856").all()


# The console script, as a user runs it, with a pipeline that raises a warning of two lines
# twice and a NumPy cast warning beside the kit's own warnings.
WARNING_RUN = """
import runpy, shutil, sys, warnings
import numpy as np
import quillane.api
learn = quillane.api.synthesize


def synthesize(df, params, verbosity=1):
    for _ in range(2):
        warnings.warn("a notice\\n    of two lines", UserWarning)
    np.array([np.nan]).astype(np.int64)
    return learn(df, params, verbosity=verbosity)


quillane.api.synthesize = synthesize
show, filters = warnings.showwarning, list(warnings.filters)
sys.argv = [shutil.which("synthesize"), *sys.argv[1:]]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
except SystemExit as e:
    assert e.code in (None, 0), e.code
# the command's showing goes with it, and the filters it leaves are the caller's
assert warnings.showwarning is show and warnings.filters == filters
"""


def test_a_runs_warnings_are_single_lines_of_the_command_once(tmp_path):
    notes = [f"visit {i}: seen by doctor {'ABCDEFG'[i % 7]}" for i in range(40)]
    pd.DataFrame({"note": notes, "x": np.arange(40) % 4}).to_csv(tmp_path / "in.csv",
                                                                 index=False)
    done = subprocess.run(
        [sys.executable, "-c", WARNING_RUN, "in.csv", "-s", "5"], capture_output=True,
        cwd=tmp_path, timeout=300, check=False,
        env=dict(quiet_env(), OPENBLAS_NUM_THREADS="1",
                 PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]),
    )
    err = done.stderr.decode()
    assert done.returncode == 0, err[-2000:]
    assert [line for line in err.replace("\r", "\n").splitlines()
            if "arning" in line or "sys.exit" in line or line.startswith(" ")] == [
        "synthesize: warning: a notice of two lines",
        "synthesize: warning: invalid value encountered in cast",
        "synthesize: warning: Column 'note' holds 40 distinct texts in 40 values and is "
        "modelled as categories, so every synthetic value of it is a real one; to keep them "
        "private, mask the column (a HashingMask or a FormatPreservingMask, say) or give it "
        "another model with type_overrides.",
    ]
    out = pd.read_csv(io.BytesIO(done.stdout))  # the rows, and nothing else
    assert out.columns.tolist() == ["note", "x"] and len(out) == 40
    assert set(out["note"]) <= set(notes)


def test_codes_keep_their_leading_zeros(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    codes = ["02134", "00712", "10001", "-0042", "+0070"]
    pd.DataFrame({"code": codes * 6, "x": np.arange(30) % 3}).to_csv("in.csv", index=False)
    run(monkeypatch, "in.csv", "-s", "1", "-n", "20", "-o", "out.csv")
    cells = [line.split(",") for line in (tmp_path / "out.csv").read_text().splitlines()[1:]]
    assert len(cells) == 20 and {c[0] for c in cells} <= set(codes)
    assert all(re.fullmatch(r"\d+", c[1]) for c in cells)


# ---- careless input at the command line ----------------------------------------------------
# One table of cases. Each: the text of in.csv (beside it hard.csv, a hard link to it, and
# soft.csv, a symbolic link), the command's arguments, the text of c.yaml or None, and what the
# run gives: {"error": the one line on standard error} (exit 1, nothing written, nothing
# changed), or {"dtypes": the columns of out.csv and their dtypes, "notices": the lines on
# standard error, "labels": column -> the set of its written values, "read": the arguments that
# read out.csv back, as its separator and decimal mark ask}.


def pbc_like(n):
    """Rows shaped like a clinical table: a precise age, a rare sex, skewed bilirubin."""
    rng = np.random.default_rng(37)
    albumin = rng.normal(3.5, 0.4, n).round(2)
    albumin[albumin == albumin.round()] += 0.01  # no whole values
    return pd.DataFrame({
        "age": rng.uniform(30, 75, n),
        "sex": rng.choice(["f", "m"], n, p=[0.85, 0.15]),
        "bili": rng.lognormal(0.5, 1.0, n).round(1),
        "stage": rng.choice([1, 2, 3, 4], n, p=[0.1, 0.2, 0.35, 0.35]),
        "albumin": albumin,
    })


PBC = pbc_like(60).to_csv(index=False)
HEADER, *ROWS = PBC.splitlines()
DTYPES = {"age": "float64", "sex": "object", "bili": "float64", "stage": "int64",
          "albumin": "float64"}


def lines(*texts):
    return "".join(f"{t}\n" for t in texts)


def with_na(frame):
    frame = frame.astype({"sex": object, "bili": object})
    frame.loc[::7, "bili"] = "NA"  # as R's write.csv writes a missing number
    frame.loc[::3, "sex"] = "NA"
    return frame.to_csv(index=False)


def few_rows(n):
    notice = (f"synthesize: warning: input file 'in.csv' holds only {n} row{'s' * (n > 1)}, "
              "fewer than 10, so the generated rows are the real rows or close to them")
    return pytest.param(lines(HEADER, *ROWS[:n]), ["in.csv", "-s", "5", "-o", "out.csv"], None,
                        {"dtypes": DTYPES, "notices": [notice] if n < 10 else []},
                        id=f"{n}-rows")


def same_file(what, name, of="in.csv"):
    return {"error": f"synthesize: error: {what} '{name}' is the input file '{of}'; expected "
                     "another path, so that the input is kept"}


def longer_rows(header):
    return {"error": f"synthesize: error: input file 'in.csv' has rows of more fields than the "
                     f"header line '{header}' names; expected the column names on the first "
                     "line (no title above them) and no row longer than it"}


def beside_generate(options):
    return {"error": f"synthesize: error: argument -g/--generate: not allowed with {options}; "
                     "-g only writes a default configuration, which a later run takes with -c "
                     "and these options"}


def merge_key(at):
    return {"error": "synthesize: error: invalid configuration file 'c.yaml': The configuration "
                     f"holds a merge key '<<' ({at}); expected every key written in its "
                     "mapping."}


def with_indicator_name():
    rng = np.random.default_rng(12)
    a = rng.normal(10.0, 2.0, 60).round(2)
    a[::6] = np.nan
    return pd.DataFrame({"a": a, "a_nan": rng.choice(["low", "high"], 60)}).to_csv(index=False)


def title_over(name, separator):
    return {"error": f"synthesize: error: input file 'in.csv' reads as one column, named {name}, "
                     f"and every row holds {separator}, which the header line does not; expected "
                     "the column names on the first line (no title above them), separated as "
                     "the rows are"}


def repeated_header(line):
    return {"error": f"synthesize: error: input file 'in.csv' repeats the header line '{HEADER}' "
                     f"on line {line}; expected the column names on the first line only (one "
                     "table, not several joined)"}


def refused(key, reason):
    return {"error": "synthesize: error: invalid configuration file 'c.yaml': Configuration key "
                     f"'{key}' {reason}"}


def configured(config, expected, id, argv=()):
    return pytest.param(PBC, [*RUN, *argv, "-c", "c.yaml"], config, expected, id=id)


RUN = ["in.csv", "-s", "5", "-o", "out.csv"]


def some_of(values):
    """Up to five distinct values as a refusal names them, then how many more."""
    distinct = [repr(v) for v in pd.unique(values).tolist()]
    return ", ".join(distinct[:5]) + (f" + {len(distinct) - 5} more" if len(distinct) > 5 else "")


def r_form(frame, sep=",", quote='""', row_names=False):
    """The file R's write.csv(d, row.names = FALSE) writes: names and texts quoted, numbers bare
    with up to 15 significant digits, every missing cell a bare NA. With sep=" " and quote='\\"'
    the file of write.table(d), which adds row names "1", "2", ... under no name of their own."""
    def cell(v):
        if isinstance(v, str):
            return '"' + v.replace('"', quote) + '"'
        if pd.isna(v):
            return "NA"
        if isinstance(v, (bool, np.bool_)):
            return "TRUE" if v else "FALSE"
        return f"{v:.15g}"

    return lines(sep.join(f'"{c}"' for c in frame.columns),
                 *[sep.join([f'"{i}"'] * row_names + list(map(cell, row)))
                   for i, row in enumerate(frame.itertuples(index=False), 1)])


def r_table(frame, row_names=False):
    """The file R's write.table(d) writes (with row names) or write.table(d, row.names = FALSE)."""
    return r_form(frame, sep=" ", quote='\\"', row_names=row_names)


def spaced(*names):
    """The notice of a file read as a table of spaces, naming its columns."""
    shown = ", ".join(map(repr, names[:5])) + (f" + {len(names) - 5} more" if len(names) > 5
                                               else "")
    return (f"synthesize: warning: input file 'in.csv' is read as a table of {len(names)} "
            f"column{'s' * (len(names) > 1)} separated by spaces: {shown}")


def one_column(name, tail=False):
    """The notice of a file read as one column, each line a cell (`tail`: after empty fields)."""
    why = ("the fields after the first are empty on every line" if tail else
           "no ',', ';', tab or '|' splits its lines into fields, nor do spaces into a table's "
           "columns")
    return f"synthesize: warning: input file 'in.csv' is read as one column, named {name!r}: {why}"


def uneven(line, fields, header, most=None, spread=None):
    return {"error": "synthesize: error: input file 'in.csv' reads as a table of columns "
                     f"separated by spaces, but line {line} holds {fields} fields where the "
                     f"header line names {header}"
                     + (f" and most rows hold {most}" if most else "")
                     + (" and its rows hold from {} to {}".format(*spread) if spread else "")
                     + "; expected as many on every row (or one more, of distinct row names), "
                       "with texts that hold spaces or are empty quoted, as R's write.table "
                       "writes them, or a CSV file"}


def field_off(text, line, change):
    """`text` with line `line` (from 1) a field short (change -1) or long (change 1)."""
    rows = text.splitlines()
    rows[line - 1] = rows[line - 1].rsplit(" ", 1)[0] if change < 0 else rows[line - 1] + " 7"
    return lines(*rows)


PRINTED = {"error": "synthesize: error: input file 'in.csv' looks like a data frame as pandas "
                    "prints it, cut with '...', whose cut rows or columns are lost; expected a "
                    "CSV file, as DataFrame.to_csv writes it"}
PBC_NAMES = tuple(DTYPES)
ROW_NAMES = "synthesize: warning: input file 'in.csv' has header names repeated or empty, " \
            "renamed: the empty name of column 1 to 'Unnamed: 0'"
CITIES = ["Boston", "San Francisco", "Chicago", "Denver", "Austin", "Salt Lake City"]
STREETS = ["Elm St", "Main Street", "Oak Ave", "Park Lane", "High St"]
TOWNS = ["Boston", "Chicago", "Denver", "Austin"]
# texts that open with quantities, which repeat, unlike R's row names: with a size at their
# end, and without one; most of them, or all, of one word more than the header names, or of as
# many words as it names
QUANTITIES = [("product-name", "product name", ["3 pack 12", "10 big box 100",
                                                "1 bottle of wine 750"]),
              ("item-description", "Item Description", ["2 kg flour", "12 eggs",
                                                        "1 l milk 3.5 %"]),
              ("product-name-mostly-of-three-words", "product name",
               ["3 pack 12", "6 cans 330", "10 big box 100", "6 cans 330",
                "1 bottle of wine 750"]),
              ("product-name-all-of-three-words", "product name", ["3 pack 12", "6 cans 330"]),
              ("item-and-size", "Item and Size", ["2 kg flour", "12 eggs", "500 g butter"])]


def with_gaps():
    """pbc-like rows whose bilirubin misses in 40 % of the rows, above the quarter."""
    frame = pbc_like(60).astype({"stage": float})
    frame.loc[frame.index % 5 < 2, "bili"] = np.nan
    frame.loc[frame.index % 5 == 2, "stage"] = np.nan
    return frame


GAP_DTYPES = dict(DTYPES, stage="float64")


def few_ages():
    frame = pbc_like(60)
    frame["age"] = frame["age"].round(5)
    frame.loc[[3, 17, 30, 44], "age"] = np.nan  # 4 of 60, under the quarter
    return frame


def dates(stray, missing):
    """300 month-first dates (days past 12 included), some missing, one text that is none."""
    rng = np.random.default_rng(8)
    when = (pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 700, 300), unit="D"))
    frame = pd.DataFrame({"when": when.strftime("%m/%d/%Y").astype(object),
                          "x": rng.normal(5.0, 1.0, 300).round(2)})
    frame.loc[rng.random(300) < missing, "when"] = np.nan
    if stray:
        frame.loc[150, "when"] = "not a date"
    return frame


def truths():
    rng = np.random.default_rng(21)
    gaps = pd.Series(rng.choice([True, False], 60), dtype=object)
    gaps[::3] = np.nan  # a third, above the quarter
    return pd.DataFrame({"flag": rng.choice([True, False], 60), "gaps": gaps,
                         "x": rng.normal(10.0, 2.0, 60).round(2)})


def numbers_or(marker, *columns):
    def check(cells):
        texts = cells[list(columns)]
        numbers = texts.apply(pd.to_numeric, errors="coerce").notna()
        # no empty cell unless the input wrote its missing ones so
        return (texts.eq(marker) | numbers).all().all() and (marker == "" or
                                                             not cells.eq("").any().any())
    return check


def decimals_at_most(k, column):
    def check(cells):
        numbers = cells[column][cells[column] != "NA"]
        return numbers.str.fullmatch(rf"[0-9]+(\.[0-9]{{0,{k - 1}}}[1-9])?").all()
    return check


def dates_or(marker):
    def check(cells):
        texts = cells["when"][cells["when"] != marker]
        read = pd.to_datetime(texts, format="%m/%d/%Y", errors="coerce").notna()
        return read.all() and texts.nunique() > 20
    return check


def spelled(true, false, marker):
    def check(cells):
        return (set(cells["flag"]), set(cells["gaps"])) == ({true, false},
                                                            {true, false, marker})
    return check


AS_LABELS = (" Without the override the column is described as String: its 2 labels are "
             "modelled as categories, in their shares, and come back as they are written.")
_ALBUMIN = pbc_like(60)["albumin"]
_STAGE = pbc_like(60)["stage"]
STAGE_ONES = int((_STAGE == 1).sum())
STAGE_OTHERS = some_of(_STAGE[_STAGE != 1])
FLAGS_AND_FRACTIONS = lines("x,k", *[f"{[0.0, 1.0, 0.5, 0.25, 0.75][i % 5]},{i % 3}"
                                     for i in range(60)])
# whole numbers, with '?' and '-' marking a missing count in four rows
COUNTS_WITH_MARKS = lines("n,x", *[f"{'?' if i in (7, 31) else '-' if i in (12, 50) else i % 7},"
                                   f"{i % 3}" for i in range(60)])
CLOSE_IDS = np.random.default_rng(0).choice(100000, 60, replace=False)
# line numbers of a transit network: mostly numbers, and in every fifth row a code of its own
# ("7bis", "1, 5, 8"), many distinct texts under a quarter of the rows
LINE_CODES = ["7bis", "3bis", "1, 5, 8", "12a", "N2", "4 express", "9ter", "2, 6"]
TRANSIT_ROWS = pd.DataFrame({"line": [LINE_CODES[i // 5] if i % 5 == 0 else str(1 + 7 * i % 23)
                                      for i in range(40)],
                             "x": np.arange(40) % 3})
TRANSIT = TRANSIT_ROWS.to_csv(index=False)
# counts whose missing ones are written '?' (6 rows), 'unknown' (3) or 'n/a' (3): a few
# spellings, each written often
SPELLED_GAPS = lines("n,x", *[f"{ {3: '?', 13: '?', 7: 'unknown', 11: 'n/a'}.get(i % 20, i % 7)},"
                              f"{i % 3}" for i in range(60)])
# two such columns, the second with pandas' marker NA beside its dash
TWO_SPELLED_GAPS = lines("n,m,x", *[
    f"{ {3: '?', 13: '?', 7: 'unknown', 11: 'n/a'}.get(i % 20, i % 7)},"
    f"{ {5: '-', 15: 'NA'}.get(i % 20, i * 1.5)},{i % 3}" for i in range(60)])


# counts of a survey's scale: 1 in most rows, the steps above it written as ranges ("2-10" in a
# fifth of the rows), texts of their own, each written often
SCALE_STEPS = ["2-10", "11-100", "Over 100"]
SCALE = ["2-10"] * 20 + ["11-100"] * 3 + ["Over 100"] + ["0"] * 2 + ["1"] * 74
COUNTS_ON_A_SCALE = lines("count,x", *[f"{SCALE[7 * i % 100]},{i % 3}" for i in range(100)])
# a thousand counts, two of them typos: rare texts, each written once
TYPOS = lines("n,x", *[f"{ {17: '12x', 500: '4O5'}.get(i, i % 97)},{i % 3}" for i in range(1000)])


def with_nothing(texts, sep=","):
    """pbc-like rows whose bili holds texts[k] in the rows i % 20 == k, a twentieth each."""
    frame = pbc_like(60).astype({"bili": object})
    for k, text in enumerate(texts):
        frame.loc[frame.index % 20 == k, "bili"] = text
    return frame.to_csv(index=False, sep=sep)


def days_the_calendar_lacks(texts_every=0):
    """120 dotted days in a ';' file, three different ones the calendar lacks and, if given,
    'offen', 'storniert' or 'später' in every `texts_every`-th row."""
    days = pd.date_range("2019-01-01", periods=120, freq="5D").strftime("%d.%m.%Y").tolist()
    for i, day in [(10, "31.02.2020"), (50, "30.02.2021"), (90, "31.04.2022")]:
        days[i] = day
    if texts_every:
        for i in range(0, 120, texts_every):
            days[i] = ["offen", "storniert", "später"][i // texts_every % 3]
    return lines("Datum;Menge", *[f"{day};{i % 7}" for i, day in enumerate(days)])


def dotted_days(cells):
    """Whether the written cells of `Datum` are dotted days of the calendar or empty: dates whose
    other texts were missing cells, neither labels nor days the calendar lacks."""
    days = cells["Datum"][cells["Datum"] != ""]
    return pd.to_datetime(days, format="%d.%m.%Y", errors="coerce").notna().all() and len(days)


def codes_kept(text, column, codes):
    """Whether every written cell of `column` is one of its cells in `text`, none empty, and some
    are `codes`: labels, not numbers or dates whose codes were lost."""
    real = set(pd.read_csv(io.StringIO(text), dtype=str, keep_default_na=False)[column])

    def check(cells):
        written = cells[column]
        return set(written) <= real and not written.eq("").any() and written.isin(codes).any()
    return check


DATE_CODES = ["n/d"] * 6 + ["pending"] * 5 + ["later"] * 4 + ["tbd"] * 3 + ["see log"] * 2 + [
    "void"]


def dates_with_codes(times):
    """300 dates, 21 `times` of them six texts that are no date, each written from six `times`
    to once `times`."""
    frame = dates(stray=False, missing=0.0)
    frame.loc[frame.index[5::7][:21 * times], "when"] = DATE_CODES * times
    return frame.to_csv(index=False)


def decimal_commas(sep):
    """The rows as a spreadsheet of decimal commas writes them, and how its output reads back."""
    return pbc_like(60).to_csv(index=False, sep=sep, decimal=","), {"sep": sep, "decimal": ","}


def commas_of_all_kinds():
    """A ';' file of decimal commas beside a thousands mark, a column of points, codes that mix
    both marks, and numbers whose missing cells are empty or a marker."""
    rng = np.random.default_rng(5)
    cells = {
        "amount": [f"{v:.2f}".replace(".", ",") for v in rng.uniform(1, 90, 60)],
        "price": [f"{v:,}".replace(",", ".") + ",5" for v in rng.choice([1250, 4999, 12000], 60)],
        "ratio": [f"{v:.3f}" for v in rng.uniform(0, 1, 60)],
        "code": [["1,5", "2.5", "3,25"][i % 3] for i in range(60)],
        "dose": ["NA" if i % 7 == 0 else "" if i % 11 == 0 else f"{i % 9},{i % 4}"
                 for i in range(60)],
    }
    return lines(";".join(cells), *[";".join(row) for row in zip(*cells.values())])


def with_points(number, decimals=2):
    """A number as spreadsheets of decimal commas write it, its thousands grouped by points."""
    return f"{number:,.{decimals}f}".translate(str.maketrans(",.", ".,"))


def bank_export():
    """Bookings as a bank exports them: dotted days, purposes, amounts of thousands points."""
    rng = np.random.default_rng(11)
    amounts = rng.choice([-1, 1], 60) * rng.uniform(5, 5000, 60)
    purposes = ["Miete", "Gehalt", "Strom", "Einkauf"]
    return lines("Buchungstag;Verwendungszweck;Betrag",
                 *[f"{i % 28 + 1:02d}.03.2024;{purposes[i % 4]};{with_points(a)}"
                   for i, a in enumerate(amounts)])


def grouped_now_and_then(mostly):
    """Amounts, three in four of them (`mostly`) or one in four written with thousands points,
    small and missing ones among them, beside whole counts that all have them."""
    rng = np.random.default_rng(12)
    cells = {
        "amount": ["NA" if i % 13 == 0 else with_points(v, 1) if (i % 4 != 0) == mostly
                   else f"{v:.1f}".replace(".", ",")
                   for i, v in enumerate(rng.uniform(10, 9000, 60))],
        "count": [with_points(v, 0) for v in rng.integers(1_000_000, 9_000_000, 60)],
        "k": ["ab"[i % 2] for i in range(60)],
    }
    return lines(";".join(cells), *[";".join(row) for row in zip(*cells.values())])


# groupings that are no thousands marks: of other lengths, a leading 0, versions
BAD_GROUPINGS = {"short": ["1.23,4", "12.34,5", "3.4,25"], "long": ["12.3456,7", "1.2345,6"],
                 "zero": ["0.123,4", "0.456,7"], "version": ["1.2.3", "3.11.10", "2.0.1"]}


def as_written(number, decimal=",", group=".", decimals=2, minus="-"):
    """A number as a spreadsheet of one locale writes it: its decimal mark, its thousands
    grouped by `group` (none where empty), its minus first, or last as SAP writes it."""
    text = f"{abs(number):,.{decimals}f}".translate(
        str.maketrans({",": "\0", ".": decimal})).replace("\0", group)
    if number >= 0:
        return text
    return text + "-" if minus == "last" else "-" + text


def form_rows(header, *columns, sep=";", quote=False, n=60):
    """A file of `n` rows of the columns, functions of the row's number, each cell quoted where
    `quote`."""
    q = '"' if quote else ""
    return lines(sep.join(f"{q}{h}{q}" for h in header.split(",")),
                 *[sep.join(f"{q}{c(i)}{q}" for c in columns) for i in range(n)])


AMOUNTS = np.random.default_rng(21).normal(0, 3000, 200)
DAYS = [f"{i % 28 + 1:02d}.08.2023" for i in range(200)]


def badly_grouped():
    cells = {name: [texts[i % len(texts)] for i in range(60)]
             for name, texts in BAD_GROUPINGS.items()}
    cells["x"] = [f"{i % 13},{i % 4}5" for i in range(60)]
    return lines(";".join(cells), *[";".join(row) for row in zip(*cells.values())])


# names that hold a comma, as spreadsheets in many languages name their columns
COMMA_NAMES = {"age": "Alter, Jahre", "sex": "Geschlecht, m/w", "bili": "Bili, mg/dl",
               "stage": "Stadium", "albumin": "Albumin, g/dl"}
COMMA_DTYPES = {COMMA_NAMES[k]: v for k, v in DTYPES.items()}
PLACES = ["Paris, France", "Graz, Austria", "Lyon, France", "Turku, Finland"]


def comma_named(places=False, dotted=False):
    """pbc_like's rows under names that hold a comma; with texts that hold one too, or with a
    column of dotted dates."""
    frame = pbc_like(60).rename(columns=COMMA_NAMES)
    if places:
        frame["Stadt, Land"] = [PLACES[i % 4] for i in range(60)]
    if dotted:
        frame["Datum"] = [f"{1 + i % 28:02d}.{1 + i % 12:02d}.2024" for i in range(60)]
    return frame


# Files that ',' and ';' split alike on every line, as users write them: their quotes and cells
# tell the separator. Each: the text with ';' (which '|' or a tab may replace), its columns, and
# those of texts, which come back as they were.
PAIRED = {
    # a spreadsheet's "quote all text cells"
    "quoted-texts-spaced": (lines('"Name, Vorname";"Straße";"PLZ Ort, Land";Alter', *[
        f'"{n}";"{s}";"{t}";{20 + i % 7}' for i, (n, s, t) in enumerate(zip(
            ["Müller, Hans", "Weber, Eva", "Schmidt, Anna"] * 10,
            ["Hauptstr. 1", "Ringweg 7", "Am Markt 3", "Seeweg 12", "Hofgasse 2"] * 6,
            ["10115 Berlin, DE", "8010 Graz, AT", "3011 Bern, CH", "4051 Basel, CH"] * 8))]),
        ["Name, Vorname", "Straße", "PLZ Ort, Land", "Alter"], 3),
    "quoted-texts": (lines('"Name,Vorname";"Stadt,Land"', *[
        f'"{n}";"{t}"' for n, t in zip(["Müller,Hans", "Weber,Eva", "Schmidt,Anna"] * 10,
                                       ["Berlin,DE", "Graz,AT", "Bern,CH", "Basel,CH"] * 8)]),
        ["Name,Vorname", "Stadt,Land"], 2),
    "pairs": (lines("Name,Vorname;Stadt,Land", *[
        f"{n};{t}" for n, t in zip(["Müller,Hans", "Weber,Eva", "Schmidt,Anna"] * 10,
                                   ["Berlin,DE", "Graz,AT", "Bern,CH", "Basel,CH"] * 8)]),
        ["Name,Vorname", "Stadt,Land"], 2),
    "coordinates": (lines("Ort;lat,lon", *[
        ["München;48.1234,11.5678", "Hamburg;53.5511,9.9937", "Köln;50.9375,6.9603"][i % 3]
        for i in range(30)]), ["Ort", "lat,lon"], 2),
    # the amounts hold a thousands point
    "amounts": (lines("Kunde;Umsatz, EUR", *[
        f"{k};{a}" for k, a in zip(["Fischer KG", "Bauer GmbH", "Lang & Söhne"] * 10,
                                   ["10.022,81", "1.250,00", "12.400,05", "3.310,90"] * 8)]),
        ["Kunde", "Umsatz, EUR"], 1),
    "decimal-commas": (lines("Artikel;Preis, EUR;Gewicht, kg", *[
        f"{a};{i % 9 + 1},{i % 10}0;{i % 4},{i % 7}" for i, a in enumerate(
            ["Stuhl", "Tisch", "Regal"] * 10)]), ["Artikel", "Preis, EUR", "Gewicht, kg"], 1),
}


@pytest.mark.parametrize("sep", [";", "|", "\t"], ids=["semicolon", "bar", "tab"])
@pytest.mark.parametrize("case", PAIRED)
def test_the_quotes_and_cells_tell_the_separator_that_splits_lines_alike(
        tmp_path, monkeypatch, capsys, case, sep):
    monkeypatch.chdir(tmp_path)
    text, columns, texts = PAIRED[case]
    text = text.replace(";", sep)
    (tmp_path / "in.csv").write_text(text)
    run(monkeypatch, "in.csv", "-s", "5", "-n", "20", "-o", "out.tsv")
    assert capsys.readouterr().err == ""
    given = pd.read_csv(io.StringIO(text), sep=sep, dtype=str)
    out = pd.read_csv("out.tsv", sep="\t", dtype=str, keep_default_na=False)
    assert out.columns.tolist() == given.columns.tolist() == columns and len(out) == 20
    for column in columns[:texts]:
        assert set(out[column]) <= set(given[column]), column


def hash_first(sep, cells, name):
    """A first column named '#' of row numbers beside one other, under the separator `sep`."""
    return lines(sep.join(["#", name]), *[sep.join([str(i), cells[i % len(cells)]])
                                          for i in range(60)])


FLOATS = [f"{v:.2f}" for v in np.random.default_rng(8).uniform(1, 9, 60)]
SPACED_HEADER = HEADER.replace(",", ", ")


def written_with(frame, **formats):
    """The frame's CSV text, the named columns' numbers written in the given form."""
    return frame.assign(**{c: frame[c].map(f.format) for c, f in formats.items()}).to_csv(
        index=False)


# the forms of one column: "3" and "2", "3.0", "3.50", "1.25"
DECIMAL_FORMS = ["3", "3.0", "3.50", "1.25", "2"]
MIXED_FORMS = lines("v,x", *[f"{DECIMAL_FORMS[i % 5]},{i % 3}" for i in range(60)])
# numbers of one need written in two forms, each number in one: 12.1 padded, 1.5 not; 3, not 2
HELD_FORMS = {1.5: "1.5", 12.1: "12.10", 31.12: "31.12", 3.25: "3.25", 2.0: "2", 3.0: "3.0"}
HELD = lines("v,x", *[f"{list(HELD_FORMS.values())[i % 6]},{i % 3}" for i in range(60)])


# small numbers written without an exponent, numbers written with one, and float32 denormals
NOTATIONS = lines("p,s,d,x", *[f"{['0.00012', '0.0005', '0.00009', '0.0021'][i % 4]},"
                               f"{['2.5e+03', '1e+02', '7.5e+01'][i % 3]},"
                               f"{['1e-45', '3e-45', '1e-44', '0'][i % 4]},{i % 5}"
                               for i in range(60)])


def among_numbers(cell, others, sep=","):
    """80 rows of numbers, `cell` in every ninth, and in rows i % 9 == k the text others[k]."""
    def number(i):
        text = f"{i * 1.5 + 0.25}"
        return text.replace(".", ",") if sep == ";" else text

    return lines(f"v{sep}x", *[f"{cell if i % 9 == 0 else others.get(i % 9, number(i))}{sep}"
                               f"{i % 3}" for i in range(80)])


def beyond_double(cells):
    return {"error": "synthesize: error: cannot synthesize from input file 'in.csv': Column 'v' "
                     f"holds inf or -inf in {cells} of its 80 cells; expected finite numbers, "
                     "with missing ones empty or NaN."}


def unwritable(what, name, ext, example):
    """The refusal of a name whose extension asks for what the command cannot write."""
    packing = ext.split(".")[-1] in {"7z", "rar", "zst", "gz"}
    writes = ("the command", "CSV", ".csv") if what == "output file" else ("-g", "YAML", ".yaml")
    return {"error": f"synthesize: error: {what} '{name}' has the extension '{ext}', "
                     + (f"a compression {writes[0]} cannot write" if packing else
                        f"which names another format than {writes[1]}")
                     + f"; {writes[0]} writes {writes[1]} text, plain or compressed as its name "
                     "asks (.gz, .bz2, .xz, .zst, .zip, .tar, .tar.gz, .tgz, .tar.bz2, .tbz2, "
                     f".tbz, .tar.xz, .txz), as in '{example}{writes[2]}' or "
                     f"'{example}{writes[2]}.gz'"}


def spans(date_format, missing=0.0, stray=None):
    """60 start and end dates (the end a few days later) written in `date_format`, the end
    missing in a share of the rows and, if given, a text that is no date at row 30."""
    rng = np.random.default_rng(4)
    start = pd.Timestamp("2014-01-01") + pd.to_timedelta(rng.integers(0, 3000 * 86400, 60), "s")
    end = start + pd.to_timedelta(rng.integers(86400, 9 * 86400, 60), "s")
    frame = pd.DataFrame({"start": start.strftime(date_format).astype(object),
                          "end": end.strftime(date_format).astype(object),
                          "amount": rng.lognormal(3, 1, 60).round(2)})
    frame.loc[rng.random(60) < missing, "end"] = np.nan
    if stray is not None:
        frame.loc[30, "end"] = stray
    return frame


def dated(date_format, marker, frame, written=None):
    """Whether every cell of start and end is `marker` or a date written in `date_format` (read
    with it, printed with `written` where that says which fields go without their zero), most
    of them dates that `frame` does not hold: generated, not drawn as labels."""
    def check(cells):
        texts = pd.concat([cells["start"], cells["end"]])
        texts = texts[texts != marker]
        read = pd.to_datetime(texts, format=date_format, errors="coerce")
        real = pd.concat([frame["start"], frame["end"]])
        return (read.notna().all() and (read.dt.strftime(written or date_format) == texts).all()
                and (~texts.isin(real)).mean() > 0.5)
    return check


SPAN_DTYPES = {"start": "object", "end": "object", "amount": "float64"}


def marked(frame, marker, sep=",", **kw):
    """The frame's CSV text with every missing cell written as `marker`: "." as SAS, Stata and
    SPSS export one, "\\N" as a database text dump does."""
    return frame.to_csv(index=False, na_rep=marker, sep=sep, **kw)


def two_markers(frame):
    """Two exports joined: missing cells written NA in the first half of the rows, "." after."""
    half = len(frame) // 2
    return (frame.iloc[:half].to_csv(index=False, na_rep="NA")
            + frame.iloc[half:].to_csv(index=False, na_rep=".", header=False))


def with_texts(column, text, frame=None):
    """pbc-like rows whose `column` holds `text` in a third of its cells."""
    frame = pbc_like(60) if frame is None else frame
    frame[column] = frame[column].astype(object)
    frame.loc[::3, column] = text
    return frame.to_csv(index=False)


def a_stray_text():
    """Bilirubin missing as NA in 30 % of the rows, and 'pending' in three more."""
    frame = pbc_like(60).astype({"bili": object})
    frame.loc[frame.index % 10 < 3, "bili"] = "NA"
    frame.loc[[5, 25, 45], "bili"] = "pending"
    return frame.to_csv(index=False)


def read_as(column, read, cells, rows, what, share, texts):
    return (f"synthesize: warning: input file 'in.csv': column '{column}' is read as {read}: "
            f"{cells} of its {rows} cells ({share} %) hold texts that are no {what} ({texts}); "
            f"expected {what}s, with missing cells empty or a marker such as NA")


def labelled(column, cells, rows, what, texts):
    return read_as(column, f"labels, not {what}s", cells, rows, what, round(100 * cells / rows),
                   texts)


def missing(column, cells, rows, what, share, texts):
    """The warning for a few texts of a column of numbers or dates, read as missing cells."""
    return read_as(column, f"{what}s, the other texts as missing cells", cells, rows, what, share,
                   texts)


TWO_SPELLED_NOTICES = [missing("n", 9, 60, "number", 15, "'?', 'unknown'"),
                       missing("m", 3, 60, "number", 5, "'-'")]


def unpadded(frame, every):
    """The dates of `frame` without the zeros of a day or month under 10 in every `every`-th row,
    as a spreadsheet writes d.m.yyyy."""
    frame = frame.copy()
    for column in ["start", "end"]:
        bare = frame[column].str.replace(r"\b0(\d)", r"\1", regex=True)
        frame.loc[frame.index % every == 0, column] = bare
    return frame


def no_empty(check):
    return lambda cells: check(cells) and not cells.eq("").any().any()


def shown(line):
    """A line as a refusal quotes it: its repr, cut after 80 characters with "..."."""
    text = repr(line)
    return text if len(text) <= 80 else text[:80] + "..."


def no_table(text, what):
    """The refusal of a file whose first line is no header of names but `what`'s markup."""
    return {"error": f"synthesize: error: input file 'in.csv' looks like {what}, not a table under "
                     f"a header line: its first line is {shown(text.splitlines()[0])}; expected a "
                     "CSV file whose first line names the columns"}


def lines_above(text, above):
    rows = text.splitlines()
    where = (f"the line {shown(rows[0])}" if above == 1 else
             f"{above} lines, the first {shown(rows[0])},")
    return {"error": f"synthesize: error: input file 'in.csv' has {where} above its header line "
                     f"{shown(rows[above])}; expected the column names on the first line (no "
                     "title or comment above them)"}


SMALL_PBC = pbc_like(12)
INSERTS = lines(*[f"INSERT INTO t VALUES ({i}, {r.age:.1f}, '{r.sex}', {r.bili});"
                  for i, r in enumerate(SMALL_PBC.itertuples(), 1)])


def drawn(frame, markdown):
    """The frame as psql prints it (names centred over a '----+----' rule, a count of rows
    below) or as a Markdown table."""
    cells = frame.astype(str)
    width = {c: max(len(c), cells[c].str.len().max()) for c in cells}
    if markdown:
        return lines("| " + " | ".join(cells) + " |", "|" + "|".join("---" for _ in cells) + "|",
                     *["| " + " | ".join(row) + " |" for row in cells.itertuples(index=False)])
    return lines("|".join(f" {c:^{width[c]}} " for c in cells).rstrip(),
                 "+".join("-" * (width[c] + 2) for c in cells),
                 *["|".join(f" {v:>{width[c]}} " for c, v in zip(cells, row)).rstrip()
                   for row in cells.itertuples(index=False)],
                 f"({len(cells)} rows)", "")


TAB_PBC = pbc_like(60).to_csv(sep="\t", index=False)
LAB_EXPORT = lines("# exported by lab system", "# 2024-05-01", *TAB_PBC.splitlines())
TWO_TITLES = lines("Patient report", "May 2024", *TAB_PBC.splitlines())
# one column of texts that start as markup, JSON, comments or rules do
MARKUP_LIKE_CELLS = lines("note", *["<b>urgent</b>", "{draft}", "# 3 of 4", "- item: one",
                                    "-- see above", "[1] ok", "---|---"] * 9)
LOG = lines(*[["Server started on port 8080", "User alice logged in",
               "Backup finished without errors", "Disk usage at 91 percent",
               "User bob logged out"][i % 5] for i in range(41)])
# a report for the eye: a title, a page line, a header over a rule, a totals line
PADDED_REPORT = lines("ACME CORP - PATIENT REPORT", "Page 1 of 1", "",
                      "ID    CITY            AGE   BILI", "----  --------------  ----  ----",
                      *[f"{i:<4}  {CITIES[i % 6]:<14}  {30 + i:>4}  {r.bili:>4.1f}"
                        for i, r in enumerate(pbc_like(40).itertuples(), 1)],
                      "----  --------------  ----  ----", "TOTAL 40 patients")
LATEX = lines(r"\begin{tabular}{lrr}", r"\hline", r"id & age & bili \\", r"\hline",
              *[fr"{i} & {r.age:.1f} & {r.bili} \\"
                for i, r in enumerate(SMALL_PBC.itertuples(), 1)],
              r"\hline", r"\end{tabular}")


# rows of texts only, under a header of names
PEOPLE = [f"{['Alice', 'Bob', 'Carol', 'Dan'][i % 4]},{['Kiel', 'Ulm', 'Bonn'][i % 3]}"
          for i in range(40)]
# a comma file of pages, each page's rows under a comment line
PAGES = lines("id,city,x", *[f"# page {i // 20 + 1}" if i % 20 == 0 else
                             f"{i},{CITIES[i % 6]},{i * 1.5}" for i in range(80)])
# a ';' file of decimal commas and dotted dates, as Excel writes it above its own `sep=` line
EXCEL_ROWS = ["Datum;Menge;Preis", *[f"{1 + i % 28:02d}.08.2023;{i};{i % 7},{i % 10}5"
                                    for i in range(40)]]
EXCEL = lines("sep=;", *EXCEL_ROWS)
EXCEL_DTYPES = {"Datum": "object", "Menge": "int64", "Preis": "float64"}
# names that hold a comma over a ';' column of places, one of which opens with a quoted word
ALTE_MUEHLE = lines("Name, Vorname;Ort", *[
    'Bauer, Karl;"Alte" Mühle' if i == 57 else
    f"{['Müller, Hans', 'Weber, Eva', 'Schmidt, Anna'][i % 3]};{['Berlin', 'Graz'][i % 2]}"
    for i in range(120)])


OLE_MAGIC = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"  # the compound file of Office 97-2003


def sqlite_database():
    with sqlite3.connect(":memory:") as db:
        db.execute("CREATE TABLE t (age REAL, sex TEXT)")
        db.executemany("INSERT INTO t VALUES (?, ?)", [(61.5, "f"), (44.2, "m")])
        return db.serialize()


CARELESS = [
    pytest.param(PBC, ["in.csv", "-o", "in.csv"], None, same_file("output file", "in.csv"),
                 id="output-is-input"),
    pytest.param(PBC, ["in.csv", "-o", "./hard.csv"], None,
                 same_file("output file", "./hard.csv"), id="output-is-a-hard-link"),
    pytest.param(PBC, ["in.csv", "-o", "soft.csv"], None, same_file("output file", "soft.csv"),
                 id="output-is-a-symbolic-link"),
    pytest.param(PBC, ["soft.csv", "-o", "in.csv"], None,
                 same_file("output file", "in.csv", of="soft.csv"), id="input-is-a-link"),
    pytest.param(PBC, ["in.csv", "-c", "c.yaml"], "out_file: hard.csv\n",
                 same_file("output file", "hard.csv"), id="config-out-file-is-input"),
    pytest.param(PBC, ["in.csv", "-c", "c.yaml", "-o", "c.yaml"], "learn: {num_steps: 5}\n",
                 {"error": "synthesize: error: output file 'c.yaml' is the configuration file "
                           "'c.yaml'; expected another path, so that the configuration is kept"},
                 id="output-is-config"),
    pytest.param(PBC, ["in.csv", "-g", "in.csv"], None,
                 same_file("configuration file", "in.csv"), id="generate-is-input"),
    pytest.param(PBC, ["in.csv", "-g", "soft.csv"], None,
                 same_file("configuration file", "soft.csv"), id="generate-is-a-link"),
    pytest.param(lines(HEADER, *[r + "," for r in ROWS]), RUN, None, {"dtypes": DTYPES},
                 id="rows-end-with-a-comma"),
    pytest.param(lines(HEADER + ",", *[r + "," for r in ROWS]), RUN, None, {"dtypes": DTYPES},
                 id="header-and-rows-end-with-a-comma"),
    pytest.param(lines("Patient report 2024", HEADER, *ROWS), RUN, None,
                 longer_rows("Patient report 2024"), id="title-above-header"),
    pytest.param(lines(HEADER, *[f"{r},{i}" for i, r in enumerate(ROWS)]), RUN, None,
                 longer_rows(HEADER), id="rows-of-one-more-field"),
    pytest.param(lines(HEADER, *[r + "," for r in ROWS[:-1]], ROWS[-1] + ",9"), RUN, None,
                 longer_rows(HEADER), id="last-row-holds-the-extra-field"),
    pytest.param(lines(HEADER, *ROWS[:-1], ROWS[-1] + ","), RUN, None,
                 {"error": "synthesize: error: cannot read input file 'in.csv': Error tokenizing "
                           "data. C error: Expected 5 fields in line 61, saw 6"},
                 id="only-the-last-row-ends-with-a-comma"),
    pytest.param(lines("age,sex,bili,stage,age", *ROWS), RUN, None,
                 {"dtypes": {"age": "float64", "sex": "object", "bili": "float64", "stage": "int64",
                             "age.1": "float64"},
                  "notices": ["synthesize: warning: input file 'in.csv' has header names "
                              "repeated or empty, renamed: 'age' of column 5 to 'age.1'"]},
                 id="repeated-name"),
    pytest.param(lines(",sex,,stage,albumin", *ROWS), RUN, None,
                 {"dtypes": {"Unnamed: 0": "float64", "sex": "object", "Unnamed: 2": "float64",
                             "stage": "int64", "albumin": "float64"},
                  "notices": ["synthesize: warning: input file 'in.csv' has header names "
                              "repeated or empty, renamed: the empty name of column 1 to "
                              "'Unnamed: 0', the empty name of column 3 to 'Unnamed: 2'"]},
                 id="empty-names"),
    pytest.param(PBC, ["in.csv", "-c", "c.yaml"],
                 "masking: {}\n<<: {masking: {hashing: [{name: sex}]}}\n",
                 merge_key("line 2, column 1"), id="merge-key"),
    pytest.param(PBC, ["in.csv", "-c", "c.yaml"], "learn:\n  num_steps: 5\n  <<: {batch_size: 4}\n",
                 merge_key("line 3, column 3"), id="nested-merge-key"),
    few_rows(1),
    few_rows(9),
    few_rows(10),
    pytest.param(with_na(pbc_like(60)), RUN, None,
                 {"dtypes": DTYPES, "missing": ["", "NA"],
                  "cells": lambda cells: set(cells["sex"]) == {"f", "m", "NA"}},
                 id="NA-is-missing-in-numbers-a-label-in-texts"),
    pytest.param(PBC, ["in.csv", "-g", "g.yaml", "-c", "c.yaml"], "learn: {num_steps: 5}\n",
                 beside_generate("-c"), id="generate-with-config"),
    pytest.param(PBC, ["in.csv", "-g", "g.yaml", "-o", "out.csv", "-n", "3", "-s", "5"], None,
                 beside_generate("-o, -n, -s"), id="generate-with-run-options"),
    configured("meta: {Bool: [{name: sex}]}\n",
               refused("meta.Bool[0]", "describes column 'sex' as Bool, but only 0 of its 60 "
                       "values read as truth values (True, False, 0 or 1); the others hold 'f', "
                       "'m'." + AS_LABELS),
               "bool-on-text"),
    configured("meta: {integer: [{name: sex}]}\n",
               refused("meta.integer[0]", "describes column 'sex' as Integer, but only 0 of its "
                       "60 values read as whole numbers; the others hold 'f', 'm'."), "integer-on-text"),
    configured("meta: {date_time: [{name: sex}]}\n",
               refused("meta.date_time[0]", "describes column 'sex' as DateTime, but only 0 of "
                       "its 60 values read as dates; the others hold 'f', 'm'."), "date-on-text"),
    configured("meta: {bool: [{name: albumin}]}\n",
               refused("meta.bool[0]", "describes column 'albumin' as Bool, but only 0 of its 60 "
                       "values read as truth values (True, False, 0 or 1); the others hold "
                       f"{some_of(_ALBUMIN)}."), "bool-on-numbers"),
    configured("meta: {integer_bool: [{name: albumin}]}\n",
               refused("meta.integer_bool[0]", "describes column 'albumin' as IntegerBool, but "
                       "only 0 of its 60 values read as whole numbers; the others hold "
                       f"{some_of(_ALBUMIN)}."), "integer-bool-on-numbers"),
    configured("synthesize: {rebalance: [{column: sex, marginals: [[f, 0.9], [m, 0.9]]}]}\n",
               refused("synthesize.rebalance[0].marginals", "holds probabilities that sum to "
                       "1.8; expected a sum of 1."), "shares-sum-past-1"),
    configured("synthesize: {rebalance: [{column: sex, marginals: [[f, 0.5], [f, 0.5]]}]}\n",
               refused("synthesize.rebalance[0].marginals[1][0]", "names category 'f' of column "
                       "'sex' a second time; each category is given once."), "category-twice"),
    configured("rules: {expressions: {sex: 'sex * 4000000'}}\n",
               refused("rules.expressions.sex", "is not a valid expression: Expression formula "
                       "refused: the text it builds would be longer than 268435456 characters "
                       "in one column."), "repeat-past-bound", argv=["-n", "1000"]),
    configured("rules: {filter: [{greater_than: [{column: age}, {value: 60}, {value: false}]}]}\n",
               refused("rules.filter[0]", "is not a valid rule: greater_than compares exactly "
                       "two operands; got 3."), "comparison-third-operand"),
    # values an override cannot read, and entries that name a column twice
    configured("meta: {Bool: [{name: stage}]}\n",
               refused("meta.Bool[0]", "describes column 'stage' as Bool, but only "
                       f"{STAGE_ONES} of its 60 values read as truth values (True, False, 0 or "
                       f"1); the others hold {STAGE_OTHERS}."), "bool-on-counts"),
    pytest.param(FLAGS_AND_FRACTIONS, RUN + ["-c", "c.yaml"], "meta: {Bool: [{name: x}]}\n",
                 refused("meta.Bool[0]", "describes column 'x' as Bool, but only 24 of its 60 "
                         "values read as truth values (True, False, 0 or 1); the others hold "
                         "0.5, 0.25, 0.75."), id="bool-on-flags-and-fractions"),
    # a thousand rows, so that some come out missing: sixty miss them about once in sixty runs
    pytest.param(COUNTS_WITH_MARKS, RUN + ["-n", "1000", "-c", "c.yaml"],
                 "meta: {integer: [{name: n}]}\n",
                 {"dtypes": {"n": "float64", "x": "int64"},
                  "notices": [missing("n", 4, 60, "number", 7, "'?', '-'")]},
                 id="integer-takes-a-few-marks-as-missing"),
    pytest.param(COUNTS_WITH_MARKS.replace("\n3,", "\n?,").replace("\n4,", "\n?,"),
                 RUN + ["-c", "c.yaml"], "meta: {integer: [{name: n}]}\n",
                 {"dtypes": {"n": "float64", "x": "int64"}, "cells": numbers_or("", "n"),
                  "notices": [missing("n", 20, 60, "number", 33, "'?', '-'")]},
                 id="integer-on-many-marks"),
    configured("meta: {Bool: [{name: sex}], String: [{name: sex}]}\n",
               refused("meta.String[0].name", "names column 'sex', which 'meta.Bool[0].name' "
                       "names already; expected one meta per column."), "two-metas-one-column"),
    configured("synthesize: {rebalance: [sex, {column: sex, marginals: [[f, 0.5], [m, 0.5]]}]}\n",
               refused("synthesize.rebalance[1].column", "names column 'sex', which "
                       "'synthesize.rebalance[0]' rebalances already; expected one entry per "
                       "column."), "rebalance-twice"),
    configured("rules: {expressions: {big: 'sex * 4000000'},\n"
               "        filter: [{greater_than: [{column: age}, {value: 70}]}]}\n",
               refused("rules.expressions.big", "is not a valid expression: Expression formula "
                       "refused: the text it builds would be longer than 268435456 characters "
                       "in one column."), "repeat-past-bound-in-a-filtered-trial",
               argv=["-n", "20"]),
    configured("annotations: {person: [{name: who, labels: {gender: sex}, locales: [en_GB, "
               "xx_YY]}]}\n",
               refused("annotations.person[0].locales[1]", "names 'xx_YY', which is neither a "
                       "locale nor a country that persons are generated for: Country name "
                       "'xx_YY' not recognized."), "unknown-person-locale"),
    configured("meta: {OrderedString: [{name: sex}]}\n",
               refused("meta.OrderedString[0]", "describes column 'sex' as OrderedString, whose "
                       "categories have an order, but the column declares none; expected "
                       "'categories' listing them in their order."), "ordered-without-order"),
    configured("rules: {filter: [{date_difference: [{column: sex}, {column: sex}]}]}\n",
               refused("rules.filter[0]", "is not a valid rule: date_difference does not take "
                       "these 2 operands; expected the number of whole date-part units from a "
                       "start date to an end date: DATEDIFF(part, start, end)."),
               "date-difference-of-two"),
    # numbers the engine cannot hold
    pytest.param(lines("v,x", *[f"{'inf' if i % 9 == 0 else i * 1.5},{i % 3}" for i in range(80)]),
                 RUN, None,
                 {"error": "synthesize: error: cannot synthesize from input file 'in.csv': Column "
                           "'v' holds inf or -inf in 9 of its 80 cells; expected finite numbers, "
                           "with missing ones empty or NaN."}, id="inf-among-numbers"),
    pytest.param(lines("v,x", *[f"{'-1.7e308' if i % 5 == 0 else i * 1.5},{i % 3}"
                                for i in range(80)]),
                 RUN, None,
                 {"error": "synthesize: error: cannot synthesize from input file 'in.csv': Column "
                           "'v' holds numbers beyond float32's range of 3.4e+38 in 16 of its 80 "
                           "cells, which the model computes in; expected numbers within it (scale "
                           "the column down)."}, id="numbers-beyond-float32"),
    pytest.param(lines("v,x", *[f"{7.1e-46 + i * 1e-47:.3e},{i % 3}" for i in range(60)]),
                 RUN, None,
                 {"error": "synthesize: error: cannot synthesize from input file 'in.csv': Column "
                           "'v' holds only numbers below float32's smallest normal of 1.2e-38 "
                           "in 60 of its 60 cells, which the model computes in and holds them as "
                           "the one number 1.4e-45; expected numbers within its range (scale the "
                           "column up)."}, id="numbers-float32-holds-as-one-denormal"),
    pytest.param(lines("v,x", *[f"{i % 9 + 1}e-46,{i % 3}" for i in range(60)]), RUN, None,
                 {"error": "synthesize: error: cannot synthesize from input file 'in.csv': Column "
                           "'v' holds only numbers other than 0 below float32's smallest of "
                           "1.4e-45 in 60 of its 60 cells, which the model computes in and holds "
                           "them as 0 or as 1.4e-45; expected numbers within its range (scale the "
                           "column up)."}, id="numbers-below-float32-some-held-as-its-smallest"),
    *[pytest.param(lines("v,x", *[f"{value(i)},{i % 3}" for i in range(60)]), RUN, None,
                   {"error": "synthesize: error: cannot synthesize from input file 'in.csv': "
                             "Column 'v' holds 60 distinct numbers in 60 of its 60 cells, which "
                             f"float32, in which the model computes, holds as the one number {held}"
                             "; expected numbers that it tells apart (subtract a number close to "
                             "them from the column)."}, id=case)
      for case, value, held in [
          ("amounts-float32-merges", lambda i: f"{100000000 + i / 100:.2f}", "1e+08"),
          ("ratios-float32-merges", lambda i: f"{1 + i * 1e-10:.10f}", "1")]],
    *[pytest.param(lines("v,x", *[f"{value(i)},{i % 3}" for i in range(60)]), RUN, None,
                   {"dtypes": {"v": dtype, "x": "int64"},
                    "notices": ["synthesize: warning: Column 'v' holds 60 distinct numbers, "
                                "which float32, in which the model computes, holds as "
                                f"{kept}; subtract a number close to them from the column to "
                                "keep them apart."]},
                   id=case)
      for case, value, dtype, kept in [
          ("amounts-float32-merges-some", lambda i: f"{10000000 + i * 0.34:.2f}", "float64", 21),
          ("epoch-seconds-float32-merges", lambda i: 1_600_000_000 + i * 60, "int64", 29)]],
    pytest.param(lines("id,x", *[f"{10**17 + k},{k % 5}" for k in CLOSE_IDS]), RUN, None,
                 {"dtypes": {"id": "int64", "x": "int64"},
                  "notices": ["synthesize: warning: Column 'id' holds 60 distinct texts in 60 "
                              "values and is modelled as categories, so every synthetic value of "
                              "it is a real one; to keep them private, mask the column (a "
                              "HashingMask or a FormatPreservingMask, say) or give it another "
                              "model with type_overrides."]},
                 id="ids-float32-cannot-tell-apart"),
    pytest.param(with_indicator_name(), RUN, None,
                 {"dtypes": {"a": "float64", "a_nan": "object"},
                  "labels": {"a_nan": {"low", "high"}}}, id="column-named-like-indicator"),
    # -- the command line's reading and writing
    *[pytest.param(PBC, [*RUN[:-1], f"out.csv{ext}"], None,
                   {"dtypes": DTYPES, "output": f"out.csv{ext}"}, id=f"output-{ext[1:]}")
      for ext in [".gz", ".bz2", ".zip", ".xz", ".tar.gz"]],
    # a file is known by its bytes, whatever its name
    *[pytest.param(packed(kind, PBC), RUN, None, {"dtypes": DTYPES}, id=f"input-{kind}-as-csv")
      for kind in ["gz", "bz2", "xz", "zip", "tar.gz"]],
    pytest.param(packed("zst", PBC), RUN, None, {"dtypes": DTYPES} if HAS_ZSTD else
                 {"error": "synthesize: error: cannot read input file 'in.csv': it is compressed "
                           "with zstd, which needs the package zstandard; it is not installed"},
                 id="input-zst-as-csv"),
    *[pytest.param(data, RUN, None, {"dtypes": DTYPES}, id=id)
      for id, data in [
          # Excel's "Unicode text": tabs, line ends of CR LF, UTF-16 LE behind its mark
          ("utf-16-tabs", TAB_PBC.replace("\n", "\r\n").encode("utf-16")),
          ("utf-16-be", b"\xfe\xff" + PBC.encode("utf-16-be")),
          ("utf-32", PBC.encode("utf-32")),
          ("utf-16-gz", packed("gz", TAB_PBC.encode("utf-16")))]],
    pytest.param(b"\xff\xfe" + PBC.encode("utf-16-le") + b"\n", RUN, None,
                 {"error": "synthesize: error: input file 'in.csv' starts with the byte-order mark "
                           "of UTF-16 text but does not decode as UTF-16: 'utf-16-le' codec can't "
                           f"decode byte 0x0a in position {2 + 2 * len(PBC)}: truncated data; "
                           "expected text in UTF-8, or in UTF-16 throughout"},
                 id="utf-16-cut"),
    # UTF-16 without its mark, as some exports write it: the NULs of its head fall at every
    # other byte
    *[pytest.param(data, RUN, None, {"dtypes": DTYPES}, id=id)
      for id, data in [("utf-16-le-unmarked", PBC.encode("utf-16-le")),
                       ("utf-16-be-unmarked", PBC.encode("utf-16-be")),
                       ("utf-16-le-unmarked-tabs",
                        TAB_PBC.replace("\n", "\r\n").encode("utf-16-le"))]],
    pytest.param(lines("имя,город", *[f"Иван{i % 7},{['Москва', 'Омск'][i % 2]}"
                                      for i in range(30)]).encode("utf-16-le"), RUN, None,
                 {"dtypes": {"имя": "object", "город": "object"},
                  "labels": {"город": {"Москва", "Омск"}}}, id="utf-16-le-unmarked-cyrillic"),
    # Chinese and Korean texts hold a few characters whose other byte is NUL (一, 最, 대), in
    # both byte orders
    *[pytest.param(lines(header, *[f"{texts[i % 4]},{1000 + 7 * i}" for i in range(40)])
                   .encode(f"utf-16-{order}"), RUN, None,
                   {"dtypes": {header.split(",")[0]: "object", header.split(",")[1]: "int64"},
                    "labels": {header.split(",")[0]: set(texts)}},
                   id=f"utf-16-{order}-unmarked-{language}")
      for order in ("le", "be")
      for language, header, texts in [
          ("chinese", "名称,数量", ["一号店", "最好的", "统一", "北京一中"]),
          ("korean", "도시,인구", ["대한민국", "대전", "서울", "대구"])]],
    # NULs at both bytes of its characters, as UTF-32's without its mark, make no UTF-16; nor
    # does a stray NUL in UTF-8 text
    pytest.param("城,n\n一,1\n最,2\n".encode("utf-32-le"), RUN, None,
                 {"error": "synthesize: error: input file 'in.csv' is not UTF-8 text: its line 1 "
                           + repr("城,n".encode("utf-32-le").decode("utf-8", "replace"))
                           + " holds bytes that UTF-8 does not decode (shown as '\ufffd'); "
                             "expected the file saved as UTF-8 text"},
                 id="utf-32-unmarked-is-no-utf-16"),
    pytest.param(lines("name,city,n", *[f"{['佐藤', 'Zoë'][i % 2]},"
                                        f"{['東京', 'K' + chr(0) * (i == 7) + 'öln'][i % 2]},{i}"
                                        for i in range(40)]).encode(), RUN, None,
                 {"dtypes": {"name": "object", "city": "object", "n": "int64"}},
                 id="utf-8-of-a-stray-nul"),
    pytest.param(PBC.encode("utf-16-le") + b"\n", RUN, None,
                 {"error": "synthesize: error: input file 'in.csv' looks like UTF-16 text without "
                           "a byte-order mark (the NULs of its head fall at every other byte) but "
                           "does not decode as UTF-16 LE: 'utf-16-le' codec can't decode byte 0x0a in "
                           f"position {2 * len(PBC)}: truncated data; expected text in UTF-8, or "
                           "in UTF-16 throughout"}, id="utf-16-unmarked-cut"),
    # UTF-8 text, marked or not, reads as it is
    *[pytest.param(mark + lines("name,city,amount", *[f"{n},{c},{i * 1.5}" for i, (n, c) in
                                                     enumerate([("Jürgen", "Straßburg"),
                                                                ("Zoë", "Köln"),
                                                                ("佐藤", "東京")] * 8)]).encode(),
                   RUN, None, {"dtypes": {"name": "object", "city": "object",
                                          "amount": "float64"}}, id=id)
      for id, mark in [("utf-8", b""), ("utf-8-marked", b"\xef\xbb\xbf")]],
    # text in a code page, as a spreadsheet's "CSV" is saved on some systems: refused at the
    # line that shows it, its bytes that UTF-8 does not decode shown as U+FFFD
    *[pytest.param(data, RUN, None,
                   {"error": f"synthesize: error: input file 'in.csv' is not UTF-8 text: its line "
                             f"{line} holds bytes that UTF-8 does not decode (shown as "
                             "'\ufffd'); expected the file saved as UTF-8 text"}, id=id)
      for id, data, line in [
          ("windows-1252", lines("name,city,amount", "Anna,Lyon,12.5", "Jürgen,Straße 4,3.5",
                                 "Zoë,Köln,7").encode("cp1252"),
           "3 'J\ufffdrgen,Stra\ufffde 4,3.5'"),
          ("windows-1252-euro-first-line", "price €,n\n1,2\n".encode("cp1252"),
           "1 'price \ufffd,n'"),
          ("windows-1251", lines("name,city,amount", "Ivan,Москва,3.5").encode("cp1251"),
           "2 'Ivan," + "\ufffd" * 6 + ",3.5'"),
          ("shift-jis", lines("name,city,amount", "Sato,東京,3.5").encode("shift_jis"),
           "2 'Sato," + "\ufffd" * 4 + ",3.5'"),
          # past the head, inside a compression, after lines ended by CR LF
          ("windows-1252-late-gz",
           gzip.compress(pbc_like(3000).to_csv(index=False, lineterminator="\r\n").encode()
                         + "70.5,ß,1.2,2,3.11\r\n".encode("cp1252")),
           "3002 '70.5,\ufffd,1.2,2,3.11'")]],
    # archives of a folder that holds the file, as `tar -cf data.tar data/` packs it
    *[pytest.param(data, RUN, None, {"dtypes": DTYPES}, id=id)
      for id, data in [("tar-of-a-folder", tarred({"data/in.csv": PBC}, folders=["data"])),
                       ("tgz-of-a-folder", tarred({"data/in.csv": PBC}, "w:gz", ["data"])),
                       ("zip-of-a-folder", zipped(**{"data/": "", "data/in.csv": PBC}))]],
    # what macOS adds beside the files it packs: its "Compress" keeps each file's attributes
    # in an AppleDouble file under __MACOSX/, its tar beside the file, and a folder holds the
    # Finder's .DS_Store
    *[pytest.param(data, RUN, None, {"dtypes": DTYPES}, id=id)
      for id, data in [
          ("zip-made-by-macos-compress",
           zipped(**{"in.csv": PBC, "__MACOSX/": "", "__MACOSX/._in.csv": APPLE_DOUBLE})),
          ("zip-of-a-folder-made-by-macos-compress",
           zipped(**{"data/": "", "data/.DS_Store": DS_STORE, "data/in.csv": PBC,
                     "__MACOSX/data/._.DS_Store": APPLE_DOUBLE,
                     "__MACOSX/data/._in.csv": APPLE_DOUBLE})),
          ("tgz-made-by-macos-tar",
           tarred({"./._data": APPLE_DOUBLE, "./data/._in.csv": APPLE_DOUBLE,
                   "./data/.DS_Store": DS_STORE, "./data/in.csv": PBC}, "w:gz", ["./data"]))]],
    *[pytest.param(data, RUN, None, {"error": f"synthesize: error: {message}"}, id=id)
      for id, data, message in [
          ("zip-of-only-what-macos-adds",
           zipped(**{".DS_Store": DS_STORE, "__MACOSX/": "", "__MACOSX/._.DS_Store": APPLE_DOUBLE}),
           "input file 'in.csv' is an empty zip archive: it holds no file but those macOS adds "
           "beside the files it packs ['.DS_Store', '__MACOSX/._.DS_Store']; expected a zip of "
           "one CSV file"),
          ("zip-of-two-made-by-macos-compress",
           zipped(**{"a.csv": SMALL, "__MACOSX/._a.csv": APPLE_DOUBLE, "b.csv": SMALL,
                     "__MACOSX/._b.csv": APPLE_DOUBLE}),
           "cannot read input file 'in.csv': Multiple files found in ZIP file. Only one file per "
           "ZIP: ['a.csv', 'b.csv']"),
          ("tar-of-two-made-by-macos-tar",
           tarred({"._a.csv": APPLE_DOUBLE, "a.csv": SMALL, "._b.csv": APPLE_DOUBLE,
                   "b.csv": SMALL}),
           "cannot read input file 'in.csv': Multiple files found in TAR archive. Only one file "
           "per TAR archive: ['a.csv', 'b.csv']")]],
    # files of other formats, known by their first bytes whatever their name
    *[pytest.param(data, RUN, None,
                   {"error": f"synthesize: error: input file 'in.csv' is {kind}, not CSV text; "
                             f"expected {expected}"}, id=id)
      for id, data, kind, expected in [
          ("xls", OLE_MAGIC + bytes(504) + "Workbook".encode("utf-16-le") + bytes(56),
           "a spreadsheet workbook (Excel 97-2003 .xls)", "its sheet saved as CSV"),
          ("doc", OLE_MAGIC + bytes(504) + "WordDocument".encode("utf-16-le") + bytes(52),
           "an Office 97-2003 document (an OLE compound file, as .doc and .msg are)",
           "a CSV file"),
          ("sqlite", sqlite_database(), "a SQLite database", "one of its tables saved as CSV"),
          ("parquet", b"PAR1\x15\x04\x15\x10\x15\x14L\x15\x02\x15\x00\x12\x00\x00"
                      + bytes(24) + b"\x1c\x00\x00\x00PAR1",
           "a Parquet file", "its table saved as CSV"),
          ("xls-gz", gzip.compress(OLE_MAGIC + bytes(504) + "Workbook".encode("utf-16-le")),
           "a spreadsheet workbook (Excel 97-2003 .xls)", "its sheet saved as CSV")]],
    pytest.param(lines("PAR1,PAR2", *[f"{i},{i * 2}" for i in range(20)]), RUN, None,
                 {"dtypes": {"PAR1": "int64", "PAR2": "int64"}}, id="column-named-par1"),
    *[pytest.param(book, RUN, None,
                   {"error": "synthesize: error: input file 'in.csv' is a spreadsheet workbook "
                             f"({kind}), not CSV text; expected its sheet saved as CSV"},
                   id=f"workbook-{kind.split('.')[1]}")
      for kind, book in [
          ("Excel .xlsx", zipped(**{"[Content_Types].xml": "<Types/>",
                                    "xl/workbook.xml": "<workbook/>",
                                    "xl/worksheets/sheet1.xml": "<worksheet/>"})),
          ("OpenDocument .ods", zipped(mimetype="application/vnd.oasis.opendocument.spreadsheet",
                                       **{"content.xml": "<office:document-content/>",
                                          "META-INF/manifest.xml": "<manifest/>"}))]],
    pytest.param(PBC, [*RUN[:-1], "out.csv.zst"], None,
                 {"dtypes": DTYPES, "output": "out.csv.zst"} if HAS_ZSTD else
                 {"error": "synthesize: error: cannot write output file 'out.csv.zst': its "
                           "extension asks for zstd compression, which needs the package "
                           "zstandard; it is not installed"}, id="output-zst"),
    pytest.param(lines("Patient report", *pbc_like(60).to_csv(index=False, sep=";").splitlines()),
                 RUN, None, title_over("'Patient report'", "';'"), id="title-over-semicolons"),
    pytest.param(lines("Patient report", *pbc_like(60).to_csv(index=False, sep="\t").splitlines()),
                 RUN, None, title_over("'Patient report'", "a tab"), id="title-over-tabs"),
    pytest.param(lines("Patient report,,,,", HEADER, *ROWS), RUN, None,
                 {"error": "synthesize: error: input file 'in.csv' has a header line 'Patient "
                           "report,,,,' that names only one of its 5 columns; expected the column "
                           "names on the first line (no title above them)"},
                 id="title-of-as-many-commas"),
    pytest.param(lines(HEADER, *ROWS[:30], HEADER, *ROWS[30:]), RUN, None, repeated_header(32),
                 id="header-repeated"),
    pytest.param(lines(HEADER, *ROWS[:5], '40.5,"f', 'm",1.2,2,3.51', "", *ROWS[5:10],
                       ",".join(f'"{name}"' for name in HEADER.split(",")), *ROWS[10:]),
                 RUN, None, repeated_header(15), id="header-repeated-quoted-after-two-lines"),
    # -- decimal commas, and header lines of other shapes
    *[pytest.param(decimal_commas(sep)[0], RUN, None,
                   {"dtypes": DTYPES, "read": decimal_commas(sep)[1]},
                   id=f"decimal-commas-{name}")
      for sep, name in [(";", "semicolon"), ("\t", "tab"), ("|", "bar")]],
    # each row holds as many commas as ';'
    pytest.param(lines("x;kind", *[f"{i % 13},{i % 4}5;{'ab'[i % 2]}" for i in range(60)]), RUN,
                 None, {"dtypes": {"x": "float64", "kind": "object"},
                        "read": {"sep": ";", "decimal": ","}}, id="decimal-commas-two-columns"),
    # trailing zeros of decimal commas are kept as those of points are
    pytest.param(lines("price;k", *[f"{(i * 37) % 80 / 10 + 1:.2f};{'ab'[i % 2]}".replace(".", ",")
                                    for i in range(60)]), RUN, None,
                 {"dtypes": {"price": "float64", "k": "object"}, "written": {"price": r"\d,\d0"},
                  "read": {"sep": ";", "decimal": ","}}, id="decimal-commas-keep-trailing-zeros"),
    pytest.param(commas_of_all_kinds(), RUN, None,
                 {"dtypes": {"amount": "float64", "price": "object", "ratio": "object",
                             "code": "object", "dose": "float64"},
                  "labels": {"code": {"1,5", "2.5", "3,25"}},
                  "written": {"price": r"\d{1,2}\.\d{3},5"},
                  "read": {"sep": ";", "decimal": ","}}, id="decimal-commas-beside-other-marks"),
    # thousands points: numbers where one cell at least shows them beyond doubt, written back so
    pytest.param(bank_export(), RUN, None,
                 {"dtypes": {"Buchungstag": "object", "Verwendungszweck": "object",
                             "Betrag": "float64"},
                  "written": {"Buchungstag": r"\d\d\.03\.2024",
                              "Betrag": r"-?\d{1,3}(\.\d{3})*,\d\d"},
                  "forms": {"Betrag": [r"-?\d{1,3}(\.\d{3})+,\d\d", r"-?\d{1,3},\d\d"]},
                  # thousands points would make numbers of the days too
                  "read": {"sep": ";", "decimal": ",", "thousands": ".",
                           "dtype": {"Buchungstag": str}}},
                 id="thousands-points-bank-export"),
    pytest.param(grouped_now_and_then(True), RUN, None,
                 {"dtypes": {"amount": "float64", "count": "int64", "k": "object"},
                  "missing": ["", "NA"],
                  "written": {"amount": r"NA|\d{1,3}(\.\d{3})?,\d",
                              "count": r"\d\.\d{3}\.\d{3}"},
                  "forms": {"amount": [r"\d\.\d{3},\d"]},
                  "read": {"sep": ";", "decimal": ",", "thousands": "."}},
                 id="thousands-points-mostly"),
    # where most large numbers are written without them, the output is too
    pytest.param(grouped_now_and_then(False).replace(";", "|"), RUN, None,
                 {"dtypes": {"amount": "float64", "count": "int64", "k": "object"},
                  "missing": ["", "NA"],
                  "written": {"amount": r"NA|\d{2,4},\d", "count": r"\d\.\d{3}\.\d{3}"},
                  "read": {"sep": "|", "decimal": ",", "thousands": "."}},
                 id="thousands-points-now-and-then"),
    # a point alone may be a decimal one, as a file of points writes it
    pytest.param(lines("x;k", *[f"{i % 9 + 1}.{i * 37 % 1000:03d};{'ab'[i % 2]}"
                                for i in range(60)]), RUN, None,
                 {"dtypes": {"x": "float64", "k": "object"}, "written": {"x": r"\d\.\d+"}},
                 id="thousands-points-none-without-a-comma"),
    pytest.param(badly_grouped(), RUN, None,
                 {"dtypes": dict(dict.fromkeys(BAD_GROUPINGS, "object"), x="float64"),
                  "labels": {k: set(v) for k, v in BAD_GROUPINGS.items()},
                  "read": {"sep": ";", "decimal": ","}}, id="thousands-points-bad-groupings"),
    # amounts are values under ';': a name's comma does not split the file, which would give
    # back the input's cents as labels, each with its row's account
    pytest.param(lines("Betrag;Konto,Nr", *[f"{with_points(1000 + i * 377.25)};{i % 7}"
                                            for i in range(60)]), RUN, None,
                 {"dtypes": {"Betrag": "float64", "Konto,Nr": "int64"},
                  "cells": lambda c: not c["Betrag"].str[-2:].isin(["00", "25", "50",
                                                                    "75"]).all(),
                  "read": {"sep": ";", "decimal": ",", "thousands": "."}},
                 id="thousands-points-under-a-name-with-a-comma"),
    # -- one number form per file: the decimal and thousands marks every column is read under
    # a dash for nothing among decimal commas, as among points: numbers, with the warning
    pytest.param(form_rows("Datum,Menge,Preis", DAYS.__getitem__, lambda i: i % 29 + 1,
                           lambda i: "-" if i % 20 == 0 else as_written(abs(AMOUNTS[i]) / 50),
                           n=200), RUN, None,
                 {"dtypes": {"Datum": "object", "Menge": "int64", "Preis": "float64"},
                  "notices": [missing("Preis", 10, 200, "number", 5, "'-'")],
                  "written": {"Preis": r"\d{1,3},\d\d"},
                  "read": {"sep": ";", "decimal": ",", "thousands": ".",
                           "dtype": {"Datum": str}}}, id="number-form-dash-among-decimal-commas"),
    # a few texts among decimal commas follow the rule they follow among points: missing
    # cells where they are rare, labels as written where they fill a third of the rows
    pytest.param(form_rows("x,k", lambda i: ["k.A.", "#NV", "12,5x"][i // 20 % 3]
                           if i % 20 == 7 else as_written(AMOUNTS[i] / 10),
                           lambda i: "ab"[i % 2], sep="\t", n=200), RUN, None,
                 {"dtypes": {"x": "float64", "k": "object"},
                  "notices": [missing("x", 10, 200, "number", 5, "'k.A.', '#NV', '12,5x'")],
                  "read": {"sep": "\t", "decimal": ",", "thousands": "."}},
                 id="number-form-few-texts-among-decimal-commas"),
    pytest.param(form_rows("x,k", lambda i: "k.A." if i % 3 == 0 else f"{i % 4 + 1},5",
                           lambda i: "ab"[i % 2]), RUN, None,
                 {"dtypes": {"x": "object", "k": "object"},
                  "notices": [labelled("x", 20, 60, "number", "'k.A.'")],
                  "labels": {"x": {"k.A.", "1,5", "2,5", "3,5", "4,5"}}},
                 id="number-form-texts-make-labels-as-written"),
    # points between groups of three are thousands in every column beside decimal commas
    pytest.param(form_rows("Nr,Preis,Menge", lambda i: i % 2,
                           lambda i: as_written(abs(AMOUNTS[i]) / 100),
                           lambda i: as_written(i * 997 % 40000 + 100, decimals=0)), RUN, None,
                 {"dtypes": {"Nr": "int64", "Preis": "float64", "Menge": "int64"},
                  "written": {"Menge": r"\d{1,3}(\.\d{3})?"},
                  "forms": {"Menge": [r"\d{1,2}\.\d{3}"]},
                  "read": {"sep": ";", "decimal": ",", "thousands": "."}},
                 id="number-form-grouped-whole-numbers-beside-decimal-commas"),
    # a payment service's export: every field quoted, its amounts in decimal commas
    pytest.param(form_rows("Datum,Name,Brutto,Netto", DAYS.__getitem__,
                           lambda i: ["Deutsche Post AG", "Bahn", "Shop"][i % 3],
                           lambda i: as_written(-abs(AMOUNTS[i]) / 2),
                           lambda i: as_written(-abs(AMOUNTS[i]) / 2.38), sep=",", quote=True),
                 RUN, None,
                 {"dtypes": {"Datum": "object", "Name": "object", "Brutto": "float64",
                             "Netto": "float64"},
                  "written": {"Brutto": r"-\d{1,3}(\.\d{3})?,\d\d"},
                  "forms": {"Netto": [r"-\d\.\d{3},\d\d", r"-\d{1,3},\d\d"]},
                  "read": {"decimal": ",", "thousands": ".", "dtype": {"Datum": str}}},
                 id="number-form-quoted-decimal-commas"),
    pytest.param(form_rows("name,amount", lambda i: "ab"[i % 2],
                           lambda i: f'"{AMOUNTS[i] * 10:,.2f}"', sep=","), RUN, None,
                 {"dtypes": {"name": "object", "amount": "float64"},
                  "forms": {"amount": [r"-?\d{1,3}(,\d{3})+\.\d\d"]},
                  "read": {"thousands": ","}}, id="number-form-quoted-us-grouping"),
    # "1,234" is a decimal comma or a thousands one: the cells that show both marks decide,
    # else it stays a text
    pytest.param(form_rows("k,x", lambda i: "ab"[i % 2], lambda i: f'"{i % 7 + 1},{i % 5}00"',
                           sep=","), RUN, None,
                 {"dtypes": {"k": "object", "x": "object"},
                  "cells": lambda c: c["x"].isin([f"{a},{b}00" for a in range(1, 8)
                                                  for b in range(5)]).all()},
                 id="number-form-quoted-maybe-grouping-stays-texts"),
    *[pytest.param(form_rows("k,x,y", lambda i: "ab"[i % 2],
                             lambda i: f'"{i % 7 + 1},{i % 5}00"',
                             lambda i, m=(decimal, g):
                             f'"{as_written(abs(AMOUNTS[i]) + 1000, *m)}"',
                             sep=","), RUN, None,
                   {"dtypes": {"k": "object", "x": dtype, "y": "float64"},
                    "cells": lambda c, x=x: c["x"].str.fullmatch(x).all(),
                    "read": {"decimal": decimal, "thousands": g}},
                   id=f"number-form-quoted-maybe-grouping-{name}")
      for decimal, g, dtype, x, name in [(",", ".", "float64", r"\d,\d+", "decimal-comma"),
                                         (".", ",", "int64", r"\d,\d{3}", "thousands-comma")]],
    # IPv4 addresses, phone numbers with a leading zero and dotted days stay as written
    pytest.param(form_rows("ip,tel,n", lambda i: ["192.168.100.200", "10.120.130.140",
                                                  "172.160.254.101"][i % 3],
                           lambda i: ["030.123.456", "06 12 34 56 78"][i % 2],
                           lambda i: f"{i % 9},{i % 4}5"), RUN, None,
                 {"dtypes": {"ip": "object", "tel": "object", "n": "float64"},
                  "labels": {"ip": {"192.168.100.200", "10.120.130.140", "172.160.254.101"},
                             "tel": {"030.123.456", "06 12 34 56 78"}},
                  "read": {"sep": ";", "decimal": ","}}, id="number-form-ipv4-and-phones"),
    # SAP's minus after the number, written back so
    pytest.param(form_rows("Beleg,Betrag,Art", lambda i: 1000 + i,
                           lambda i: as_written(AMOUNTS[i], minus="last"),
                           lambda i: "ab"[i % 2]), RUN, None,
                 {"dtypes": {"Beleg": "int64", "Betrag": "object", "Art": "object"},
                  "written": {"Betrag": r"\d{1,3}(\.\d{3})*,\d\d-?"},
                  "forms": {"Betrag": [r"[\d.,]+-", r"[\d.,]+"]},
                  "read": {"sep": ";"}}, id="number-form-trailing-minus"),
    # thousands grouped by spaces, as French and Swedish spreadsheets write them, or by
    # apostrophes, as Swiss ones do
    *[pytest.param(form_rows("nom,montant", lambda i: "ab"[i % 2],
                             lambda i, s=space: as_written(abs(AMOUNTS[i]) * 10, group=s)),
                   RUN, None,
                   {"dtypes": {"nom": "object", "montant": "float64"},
                    "forms": {"montant": [rf"\d{{1,3}}({space}\d{{3}})+,\d\d"]},
                    "read": {"sep": ";", "decimal": ",", "thousands": space,
                             "engine": "python"}}, id=f"number-form-grouped-by-{name}")
      for space, name in [(" ", "spaces"), ("\u00a0", "no-break-spaces"),
                          ("\u202f", "narrow-no-break-spaces")]],
    pytest.param(form_rows("name,betrag", lambda i: "ab"[i % 2],
                           lambda i: as_written(abs(AMOUNTS[i]) * 10, decimal=".", group="'"),
                           sep=","), RUN, None,
                 {"dtypes": {"name": "object", "betrag": "float64"},
                  "forms": {"betrag": [r"\d{1,3}('\d{3})+\.\d\d"]},
                  "read": {"thousands": "'"}}, id="number-form-grouped-by-apostrophes"),
    # the separator is the one that splits the header and the rows alike: names that hold a
    # comma in a file of ';' or tabs stay whole
    pytest.param(comma_named().to_csv(index=False, sep=";", decimal=","), RUN, None,
                 {"dtypes": COMMA_DTYPES, "read": {"sep": ";", "decimal": ","}},
                 id="names-with-commas-semicolon"),
    pytest.param(comma_named(dotted=True).to_csv(index=False, sep=";", decimal=",", quoting=1),
                 RUN, None, {"dtypes": dict(COMMA_DTYPES, Datum="object"),
                             "read": {"sep": ";", "decimal": ","},
                             "written": {"Datum": r"\d\d\.\d\d\.2024"}},
                 id="names-with-commas-all-quoted"),
    pytest.param(comma_named(places=True).to_csv(index=False, sep="\t"), RUN, None,
                 {"dtypes": dict(COMMA_DTYPES, **{"Stadt, Land": "object"}),
                  "labels": {"Stadt, Land": set(PLACES)}}, id="names-and-texts-with-commas-tab"),
    pytest.param(comma_named().to_csv(index=False, sep="\t"), RUN, None,
                 {"dtypes": COMMA_DTYPES}, id="names-with-commas-over-rows-of-none-tab"),
    # a row a field long fails as such, not as rows of fragments split at the names' commas
    pytest.param(lines(*[line + ";9" * (i == 5) for i, line in enumerate(
                     comma_named().to_csv(index=False, sep=";", decimal=",").splitlines())]),
                 RUN, None, {"error": "synthesize: error: cannot read input file 'in.csv': Error "
                                      "tokenizing data. C error: Expected 5 fields in line 6, saw "
                                      "6"}, id="names-with-commas-semicolon-a-row-too-long"),
    # a row a field long under the separator that splits the rest fails as such, though the
    # commas of its names and numbers split every line alike
    *[pytest.param(lines(*[line + f"{sep}9" * (i == 5) for i, line in enumerate(
                       PAIRED["decimal-commas"][0].replace(";", sep).splitlines())]),
                   RUN, None, {"error": "synthesize: error: cannot read input file 'in.csv': "
                                        "Error tokenizing data. C error: Expected 3 fields in "
                                        "line 6, saw 4"},
                   id=f"decimal-commas-and-names-with-commas-a-row-too-long-{name}")
      for sep, name in [(";", "semicolon"), ("|", "bar"), ("\t", "tab")]],
    # nothing tells ';' from '|': the one taken is told
    pytest.param(lines("Bereich;Ort|Typ", *[["Nord;Kiel|A", "Süd;Ulm|B", "West;Köln|A"][i % 3]
                                           for i in range(30)]), RUN, None,
                 {"dtypes": {"Bereich": "object", "Ort|Typ": "object"},
                  "labels": {"Ort|Typ": {"Kiel|A", "Ulm|B", "Köln|A"}},
                  "notices": ["synthesize: warning: input file 'in.csv' splits every line alike "
                              "at ';' and at '|', and neither its quotes nor its cells tell "
                              "which one separates its columns: read at ';'"]},
                 id="semicolons-and-bars-split-alike"),
    # Excel's first line names the separator, after a byte-order mark or in UTF-16 too
    *[pytest.param(text, RUN, None, {"dtypes": EXCEL_DTYPES, "read": {"sep": sep, "decimal": ","}},
                   id=case)
      for text, sep, case in [
          (EXCEL, ";", "excel-separator-line"),
          (b"\xef\xbb\xbf" + EXCEL.encode(), ";", "excel-separator-line-after-a-mark"),
          (EXCEL.replace("\n", "\r\n").encode("utf-16"), ";", "excel-separator-line-utf-16"),
          (EXCEL.replace(";", "\t"), "\t", "excel-separator-line-tab"),
          (EXCEL.replace(";", "|"), "|", "excel-separator-line-bar"),
          (lines('"sep=;";;', *EXCEL_ROWS), ";", "excel-separator-line-saved-as-a-row")]],
    pytest.param(lines("sep=,", "a;b,c", *[f"{i % 4};x,{i * 1.5}" for i in range(40)]), RUN, None,
                 {"dtypes": {"a;b": "object", "c": "float64"}}, id="excel-separator-line-comma"),
    # a line that names a separator the header lacks: read at the lines' own, and told
    pytest.param(lines("sep=;", HEADER, *ROWS), RUN, None,
                 {"dtypes": DTYPES,
                  "notices": ["synthesize: warning: input file 'in.csv' names its separator ';' "
                              f"on its first line, which its header line {HEADER!r} does not "
                              "hold: read at ','"]}, id="excel-separator-line-the-header-lacks"),
    pytest.param(lines("sep=;", *EXCEL_ROWS[:5], EXCEL_ROWS[5] + ";9", *EXCEL_ROWS[6:]), RUN,
                 None, {"error": "synthesize: error: cannot read input file 'in.csv': Error "
                                 "tokenizing data. C error: Expected 3 fields in line 7, saw 4"},
                 id="excel-separator-line-a-row-too-long"),
    # one quoted word that opens a cell weighs less than a separator in every row's fields
    *[pytest.param(ALTE_MUEHLE.replace(";", sep), RUN, None,
                   {"dtypes": {"Name, Vorname": "object", "Ort": "object"},
                    "cells": lambda cells: set(cells["Ort"]) <= {"Berlin", "Graz", "Alte Mühle"}},
                   id=f"one-quoted-word-beside-names-of-commas-{name}")
      for sep, name in [(";", "semicolon"), ("|", "bar"), ("\t", "tab")]],
    # the foreign separator in a field points to ';', the cells to ',': both are named
    pytest.param(lines("id,lat;lon,name", *[f"{i % 6},{48 + i % 6 / 100:.4f};"
                                             f"{11 + i % 6 / 1000:.4f},{CITIES[i % 6]}"
                                             for i in range(60)]), RUN, None,
                 {"dtypes": {"id,lat": "object", "lon,name": "object"},
                  "notices": ["synthesize: warning: input file 'in.csv' splits every line alike "
                              "at ';' and at ',', and neither its quotes nor its cells tell "
                              "which one separates its columns: read at ';'"]},
                 id="pair-of-numbers-in-a-comma-file"),
    pytest.param(lines('"id","tag;colour"', *[f'"{i}","{c}"' for i, c in enumerate(
                     ["red;blue", "green;red", "blue;green"] * 10)]), RUN, None,
                 {"dtypes": {"id": "int64", "tag;colour": "object"},
                  "labels": {"tag;colour": {"red;blue", "green;red", "blue;green"}}},
                 id="quoted-texts-with-semicolons-comma"),
    pytest.param(lines("id,tags,x", *[f"{i},{['red;blue', 'green', 'red;green'][i % 3]},{i * 1.5}"
                                      for i in range(60)]), RUN, None,
                 {"dtypes": {"id": "int64", "tags": "object", "x": "float64"},
                  "labels": {"tags": {"red;blue", "green", "red;green"}}},
                 id="texts-with-semicolons-comma"),
    # a first column named '#' splits as the rows do: it is no comment
    pytest.param(hash_first(";", ["244,75", "18,5", "1032,1"], "Betrag"), RUN, None,
                 {"dtypes": {"#": "int64", "Betrag": "float64"},
                  "read": {"sep": ";", "decimal": ","}}, id="hash-column-semicolon"),
    pytest.param(hash_first(",", ["red;blue", "green", "blue;green"], "colours"), RUN, None,
                 {"dtypes": {"#": "int64", "colours": "object"},
                  "labels": {"colours": {"red;blue", "green", "blue;green"}}},
                 id="hash-column-comma"),
    pytest.param(hash_first("\t", PLACES, "city"), RUN, None,
                 {"dtypes": {"#": "int64", "city": "object"}, "labels": {"city": set(PLACES)}},
                 id="hash-column-tab"),
    pytest.param(lines("a,k", *[f'"{i % 9},5",{"xy"[i % 2]}' for i in range(60)]), RUN, None,
                 {"dtypes": {"a": "object", "k": "object"},
                  "labels": {"a": {f"{i},5" for i in range(9)}}}, id="commas-in-a-comma-file"),
    pytest.param(lines("v,,", *[f"{v},," for v in FLOATS]), RUN, None,
                 {"dtypes": {"v": "float64"}, "notices": [one_column("v", tail=True)]},
                 id="one-column-rows-end-with-two-commas"),
    pytest.param(lines(HEADER + ",,", *[r + ",," for r in ROWS]), RUN, None, {"dtypes": DTYPES},
                 id="header-and-rows-end-with-two-commas"),
    pytest.param(lines("Patient report,,", "v,w,", *[f"{v},x," for v in FLOATS]), RUN, None,
                 {"error": "synthesize: error: input file 'in.csv' has a header line 'Patient "
                           "report,,' that names only one of its 3 columns; expected the column "
                           "names on the first line (no title above them)"},
                 id="title-over-rows-that-end-with-a-comma"),
    pytest.param(lines(HEADER, *ROWS[:30], SPACED_HEADER, *ROWS[30:]), RUN, None,
                 repeated_header(32), id="header-repeated-spaced"),
    pytest.param(lines(HEADER, *ROWS[:30], 'age, "sex", "bili" ,stage,  albumin', *ROWS[30:]),
                 RUN, None, repeated_header(32), id="header-repeated-spaced-and-quoted"),
    pytest.param(lines(SPACED_HEADER, *ROWS[:30], HEADER, *ROWS[30:]), RUN, None,
                 {"error": f"synthesize: error: input file 'in.csv' repeats the header line "
                           f"'{SPACED_HEADER}' on line 32; expected the column names on the "
                           "first line only (one table, not several joined)"},
                 id="spaced-header-repeated-unspaced"),
    # -- decimals as the file wrote them, trailing zeros included
    pytest.param(written_with(pbc_like(60), bili="{:.2f}", albumin="{:.2f}"), RUN, None,
                 {"dtypes": DTYPES, "written": {"bili": r"\d+\.\d\d", "albumin": r"\d\.\d\d"}},
                 id="two-decimals-every-cell"),
    pytest.param(written_with(pbc_like(60), stage="{:.1f}"), RUN, None,
                 {"dtypes": {**DTYPES, "stage": "float64"}, "written": {"stage": r"\d\.0"}},
                 id="whole-numbers-with-a-decimal"),
    # none written "3.00", nor "2.5"; each of the others in about a fifth of the rows or more
    pytest.param(MIXED_FORMS, [*RUN, "-n", "1000"], None,
                 {"dtypes": {"v": "float64", "x": "int64"},
                  "written": {"v": r"\d(\.0|\.\d0|\.\d[1-9])?"},
                  "forms": {"v": [r"\d", r"\d\.0", r"\d\.[1-9]0", r"\d\.\d[1-9]"]}},
                 id="mixed-decimal-forms"),
    pytest.param(HELD, [*RUN, "-n", "300"], None,
                 {"dtypes": {"v": "float64", "x": "int64"},
                  "forms": {"v": [r"1\.5", r"12\.10", r"2", r"3\.0"]},
                  "cells": lambda cells: all(HELD_FORMS.get(float(c), c) == c
                                             for c in cells["v"])},
                 id="held-numbers-in-their-own-forms"),
    # -- files as R writes them: missing markers, truth values
    pytest.param(r_form(with_gaps()), RUN, None,
                 {"dtypes": GAP_DTYPES, "missing": ["", "NA"],
                  "cells": numbers_or("NA", "age", "bili", "stage", "albumin")},
                 id="R-markers-are-missing-cells-at-any-share"),
    pytest.param(r_form(with_gaps()).replace("NA", "null"), RUN, None,
                 {"dtypes": GAP_DTYPES, "missing": ["", "null"],
                  "cells": numbers_or("null", "age", "bili", "stage", "albumin")},
                 id="null-markers-are-missing-cells"),
    pytest.param(with_gaps().astype({"bili": object}).fillna({"bili": "NA"}).to_csv(index=False),
                 RUN, None,
                 {"dtypes": GAP_DTYPES, "cells": numbers_or("", "bili", "stage")},
                 id="markers-beside-empty-cells-come-back-empty"),
    pytest.param(r_form(few_ages()), RUN, None,
                 {"dtypes": DTYPES, "missing": ["", "NA"], "cells": decimals_at_most(5, "age")},
                 id="a-few-markers-keep-the-decimals"),
    pytest.param(r_form(dates(stray=False, missing=0.4)), RUN, None,
                 {"dtypes": {"when": "object", "x": "float64"}, "missing": ["", "NA"],
                  "cells": dates_or("NA")}, id="dates-with-markers-at-any-share"),
    pytest.param(r_form(dates(stray=True, missing=0.01)), RUN, None,
                 {"dtypes": {"when": "object", "x": "float64"}, "missing": ["", "NA"],
                  "cells": dates_or("NA"),
                  "notices": [missing("when", 1, 300, "date", "under 1", "'not a date'")]},
                 id="dates-with-a-text-that-is-no-date"),
    pytest.param(r_form(truths()), RUN, None,
                 {"dtypes": {"flag": "bool", "gaps": "object", "x": "float64"},
                  "missing": ["", "NA"], "cells": spelled("TRUE", "FALSE", "NA")},
                 id="R-truth-values"),
    pytest.param(r_form(truths()), RUN + ["-c", "c.yaml"], "meta: {Bool: [{name: gaps}]}\n",
                 {"dtypes": {"flag": "bool", "gaps": "object", "x": "float64"},
                  "missing": ["", "NA"], "cells": spelled("TRUE", "FALSE", "NA")},
                 id="R-truth-values-take-a-bool-override"),
    pytest.param(r_form(truths()).replace("TRUE", "true").replace("FALSE", "false"), RUN, None,
                 {"dtypes": {"flag": "bool", "gaps": "object", "x": "float64"},
                  "missing": ["", "NA"], "cells": spelled("true", "false", "NA")},
                 id="truth-values-keep-their-spelling"),
    pytest.param(r_form(truths().replace({True: "yes", False: "no"})),
                 RUN + ["-c", "c.yaml"], "meta: {Bool: [{name: flag}]}\n",
                 refused("meta.Bool[0]", "describes column 'flag' as Bool, but only 0 of its 60 "
                         "values read as truth values (True, False, 0 or 1); the others hold "
                         f"{some_of(truths()['flag'].map({True: 'yes', False: 'no'}))}." +
                         AS_LABELS), id="bool-on-yes-and-no"),
    # -- the output's name, and numbers written in their column's notation
    *[pytest.param(PBC, [*RUN[:-1], name], None,
                   {"dtypes": DTYPES, "output": name, "archive": archive}, id=f"output-{name}")
      for name, archive in [("out.tar.gz", ("r:gz", "out.csv")), ("out.tgz", ("r:gz", "out.csv")),
                            ("out.csv.tbz2", ("r:bz2", "out.csv")),
                            ("out.tar.xz", ("r:xz", "out.csv")), ("out.tar", ("r:", "out.csv")),
                            ("out.zip", ("zip", "out.csv")), ("out.csv.zip", ("zip", "out.csv")),
                            ("out.dat", None), ("out", None)]],
    *[pytest.param(PBC, [*RUN[:-1], name], None, unwritable("output file", name, ext, example),
                   id=f"output-{name}")
      for name, ext, example in [("out.parquet", ".parquet", "out"), ("out.JSON", ".json", "out"),
                                 ("out.xlsx", ".xlsx", "out"), ("out.yaml", ".yaml", "out"),
                                 ("out.json.gz", ".json", "out"), ("out.csv.7z", ".7z", "out"),
                                 ("out.tar.zst", ".tar.zst", "out"), ("x.csv.gz.gz", ".gz.gz", "x")]],
    pytest.param(PBC, ["in.csv", "-c", "c.yaml"], "out_file: out.parquet\n",
                 unwritable("output file", "out.parquet", ".parquet", "out"),
                 id="config-out-file-parquet"),
    *[pytest.param(PBC, ["in.csv", "-g", name], None,
                   unwritable("configuration file", name, ext, example), id=f"generate-{name}")
      for name, ext, example in [("g.json", ".json", "g"), ("g.csv.gz", ".csv", "g"),
                                 ("g.yaml.rar", ".rar", "g")]],
    pytest.param(NOTATIONS, RUN, None,
                 {"dtypes": {"p": "float64", "s": "float64", "d": "float64", "x": "int64"},
                  "written": {"p": r"0\.0*[1-9]\d*", "s": r"\d(\.\d+)?e[+-]\d\d",
                            "d": r"1e-45|3e-45|1e-44|0\.0"}},
                 id="numbers-in-their-column-notation"),
    # -- tables of spaces, and outputs named .tsv
    pytest.param(r_table(with_gaps()), RUN, None,
                 {"dtypes": GAP_DTYPES, "missing": ["", "NA"], "notices": [spaced(*PBC_NAMES)],
                  "cells": numbers_or("NA", "age", "bili", "stage", "albumin")},
                 id="R-write-table"),
    pytest.param(r_table(with_gaps(), row_names=True), RUN, None,
                 {"dtypes": {"Unnamed: 0": "int64", **GAP_DTYPES}, "missing": ["", "NA"],
                  "notices": [spaced("Unnamed: 0", *PBC_NAMES), ROW_NAMES],
                  "cells": numbers_or("NA", "age", "bili", "stage", "albumin")},
                 id="R-write-table-with-row-names"),
    pytest.param(r_table(pbc_like(60).replace({"sex": {"f": "fe male", "m": 'male "M"'}})), RUN,
                 None, {"dtypes": DTYPES, "labels": {"sex": {"fe male", 'male "M"'}},
                        "notices": [spaced(*PBC_NAMES)]},
                 id="R-write-table-texts-hold-spaces-and-quotes"),
    pytest.param(lines('"name"', *[f'"{i}" "{n}"' for i, n in enumerate(["Ann Lee", "Bo de Vries",
                                                                           "Cy Ng"] * 20, 1)]),
                 RUN, None,
                 {"dtypes": {"Unnamed: 0": "int64", "name": "object"},
                  "notices": [spaced("Unnamed: 0", "name"), ROW_NAMES],
                  "labels": {"name": {"Ann Lee", "Bo de Vries", "Cy Ng"}}},
                 id="R-write-table-of-one-column"),
    pytest.param(pbc_like(60).to_string(index=False) + "\n", RUN, None,
                 {"dtypes": DTYPES, "notices": [spaced(*PBC_NAMES)]},
                 id="report-aligned-with-spaces"),
    pytest.param(with_gaps().to_string() + "\n", RUN, None,
                 {"dtypes": {"Unnamed: 0": "int64", **GAP_DTYPES}, "missing": ["", "NaN"],
                  "notices": [spaced("Unnamed: 0", *PBC_NAMES), ROW_NAMES]},
                 id="report-with-its-index"),
    pytest.param(pbc_like(60).replace({"sex": {"f": "fe male"}}).to_string(index=False), RUN, None,
                 uneven(4, 5, 5, most=6), id="report-whose-texts-hold-spaces"),
    pytest.param(lines("full name", *["Ann Lee", "Bo de Vries", "Cy Ng"] * 20), RUN, None,
                 {"dtypes": {"full name": "object"}, "notices": [one_column("full name")],
                  "labels": {"full name": {"Ann Lee", "Bo de Vries", "Cy Ng"}}},
                 id="one-column-of-full-names"),
    *[pytest.param(lines(name, *[texts[i % len(texts)] for i in range(40)]), RUN, None,
                   {"dtypes": {name: "object"}, "notices": [one_column(name)],
                    "labels": {name: set(texts)}}, id=f"texts-of-quantities-under-{case}")
      for case, name, texts in QUANTITIES],
    # a first column of numbers that repeat beside other numbers is a table's, a row short
    pytest.param(field_off(r_table(pbc_like(40)[["stage", "age", "sex", "bili"]]), 9, -1), RUN,
                 None, uneven(9, 3, 4), id="R-write-table-of-repeated-first-numbers-a-row-short"),
    pytest.param(lines("Full Name", *["Ann Lee", "Bo Ng", "Cy Fox"] * 20), RUN, None,
                 {"dtypes": {"Full": "object", "Name": "object"},
                  "notices": [spaced("Full", "Name")]},
                 id="names-of-two-words-read-as-two-columns-say-so"),
    # a frame as pandas prints it cut: its cut rows or columns are lost
    pytest.param(repr(pbc_like(80)) + "\n", RUN, None, PRINTED, id="printed-frame"),
    pytest.param(pbc_like(8).to_string(max_cols=4, show_dimensions=True), RUN, None, PRINTED,
                 id="printed-frame-of-cut-columns"),
    pytest.param(pbc_like(80).to_string(max_rows=6), RUN, None, PRINTED,
                 id="printed-frame-of-cut-rows-without-its-footer"),
    # R's write.table(quote = FALSE) of texts that hold spaces; R's read.table refuses it too
    pytest.param(lines("city temp", *[f"{i} {CITIES[i % 6]} {10 + i % 7}.5" for i in range(1, 41)]),
                 RUN, None, uneven(2, 4, 2, most=3), id="R-write-table-unquoted-texts-of-spaces"),
    pytest.param(lines("city temp", *[f"{i} {c} {10 + i % 7}.5" for i, c in enumerate(
        ["San Francisco", "Boston", "New York", "Salt Lake City", "Los Angeles"] * 8, 1)]),
                 RUN, None, uneven(2, 4, 2, spread=(3, 5)),
                 id="R-write-table-unquoted-texts-mostly-of-spaces"),
    # and under a header of three names, over rooms that repeat, which texts of quantities
    # under a header of words are not: rows that hold more fields than the header names
    pytest.param(lines("rooms street city", *[f"{1 + i * 7 % 4} {STREETS[i % 5]} {TOWNS[i % 4]}"
                                              for i in range(40)]), RUN, None,
                 {"error": "synthesize: error: input file 'in.csv' reads as a table of columns "
                           "separated by spaces whose rows hold one field more than the header "
                           "line names, R's row names, but the row name '1' stands on lines 2 "
                           "and 6; expected distinct row names, texts that hold spaces quoted, "
                           "as R's write.table writes them, or a CSV file"},
                 id="R-write-table-unquoted-texts-of-spaces-under-three-names"),
    pytest.param(lines("rooms street city", *[f"{1 + i * 7 % 4} {STREETS[i % 5]} {CITIES[i % 6]}"
                                              for i in range(40)]), RUN, None,
                 uneven(3, 5, 3, most=4),
                 id="R-write-table-unquoted-texts-of-spaces-under-three-names-spread"),
    pytest.param(lines("rooms street city", *[f"{1 + i * 7 % 4} "
                                              f"{STREETS[0] if i == 7 else TOWNS[i % 3]} "
                                              f"{TOWNS[i % 4]}" for i in range(40)]), RUN, None,
                 uneven(9, 4, 3), id="R-write-table-unquoted-one-text-of-spaces-under-three-names"),
    # no count holds most rows: the line named is odd under either count, not one of R's
    pytest.param(lines("city temp", *[f"{i} {c}" + f" {10 + i % 7}.5" * (c != "Denver")
                                      for i, c in enumerate(["Denver", "Boston", "San Francisco",
                                                             "Austin", "Salt Lake City"] * 8, 1)]),
                 RUN, None, uneven(4, 4, 2, spread=(2, 5)),
                 id="R-write-table-unquoted-a-number-missing"),
    *[pytest.param(field_off(r_table(pbc_like(40), row_names=names), 9, change), RUN, None,
                   uneven(9, 5 + names + change, 5, most=6 if names else None),
                   id=f"R-write-table-{'with-row-names-' * names}a-row-{what}")
      for names in (False, True) for change, what in [(-1, "short"), (1, "long")]],
    pytest.param(lines("city temp", *[f"{c} {10 + i % 7}.5" for i, c in enumerate(
        ["New York", "Los Angeles", "San Diego", "Las Vegas", "El Paso"] * 8)]), RUN, None,
                 {"error": "synthesize: error: input file 'in.csv' reads as a table of columns "
                           "separated by spaces whose rows hold one field more than the header "
                           "line names, R's row names, but the row name 'New' stands on lines 2 "
                           "and 7; expected distinct row names, texts that hold spaces quoted, "
                           "as R's write.table writes them, or a CSV file"},
                 id="row-names-that-repeat"),
    pytest.param(pbc_like(60).replace({"sex": {"f": "fe male"}}).to_csv(index=False), RUN, None,
                 {"dtypes": DTYPES, "labels": {"sex": {"fe male", "m"}}},
                 id="comma-file-whose-texts-hold-spaces"),
    *[pytest.param(PBC, [*RUN[:-1], name], None,
                   {"dtypes": DTYPES, "output": name, "read": {"sep": "\t"}}, id=f"output-{name}")
      for name in ["out.tsv", "out.TSV", "out.tsv.gz", "out.tsv.zip"]],
    pytest.param(decimal_commas(";")[0], [*RUN[:-1], "out.tsv"], None,
                 {"dtypes": DTYPES, "output": "out.tsv", "read": {"sep": "\t", "decimal": ","}},
                 id="output-tsv-of-decimal-commas"),
    # -- dotted day-first dates, as European spreadsheets write them
    pytest.param(spans("%d.%m.%Y").to_csv(index=False, sep=";", decimal=","), RUN, None,
                 {"dtypes": SPAN_DTYPES, "read": {"sep": ";", "decimal": ","},
                  "written": {"amount": r"\d+(,\d\d?)?"},
                  "cells": dated("%d.%m.%Y", "", spans("%d.%m.%Y"))},
                 id="dotted-dates-beside-decimal-commas"),
    pytest.param(spans("%d.%m.%Y").to_csv(index=False), RUN, None,
                 {"dtypes": SPAN_DTYPES, "cells": dated("%d.%m.%Y", "", spans("%d.%m.%Y"))},
                 id="dotted-dates-in-a-comma-file"),
    pytest.param(r_form(spans("%d.%m.%y %H:%M", missing=0.4)), RUN, None,
                 {"dtypes": SPAN_DTYPES, "missing": ["", "NA"],
                  "cells": dated("%d.%m.%y %H:%M", "NA", spans("%d.%m.%y %H:%M"))},
                 id="dotted-two-digit-years-and-minutes-with-markers-at-any-share"),
    pytest.param(spans("%d.%m.%Y %H:%M:%S", missing=0.05, stray="pending").to_csv(index=False),
                 RUN, None, {"dtypes": SPAN_DTYPES, "cells": dated("%d.%m.%Y %H:%M:%S", "",
                                                    spans("%d.%m.%Y %H:%M:%S")),
                             "notices": [missing("end", 1, 60, "date", 2, "'pending'")]},
                 id="dotted-seconds-with-a-text-that-is-no-date"),
    # a day or month under 10 in one digit is the same form; written as most cells write it
    pytest.param(unpadded(spans("%d.%m.%Y"), 3).to_csv(index=False), RUN, None,
                 {"dtypes": SPAN_DTYPES,
                  "cells": no_empty(dated("%d.%m.%Y", "", spans("%d.%m.%Y")))},
                 id="dotted-dates-some-unpadded-are-written-padded"),
    pytest.param(unpadded(spans("%d.%m.%Y"), 1).to_csv(index=False, sep=";", decimal=","), RUN,
                 None, {"dtypes": SPAN_DTYPES, "read": {"sep": ";", "decimal": ","},
                        "written": {"start": r"[1-9]\d?\.[1-9]\d?\.\d{4}",
                                    "end": r"[1-9]\d?\.[1-9]\d?\.\d{4}"},
                        "cells": no_empty(lambda cells: True)},
                 id="dotted-dates-all-unpadded-are-written-so"),
    # -- other dates keep the leading zeros their fields have, field by field as most cells do
    *[pytest.param(spans(written, missing=0.2).to_csv(index=False), RUN, None,
                   {"dtypes": SPAN_DTYPES, "cells": dated(read, "", spans(written), written)},
                   id=f"dates-written-{name}")
      for name, read, written in [
          ("month-day-unpadded", "%m/%d/%y %H:%M", "%-m/%-d/%y %H:%M"),
          ("unpadded-four-digit-year", "%m/%d/%Y", "%-m/%-d/%Y"),
          ("hour-unpadded", "%d/%m/%Y %H:%M:%S", "%d/%m/%Y %-H:%M:%S"),
          ("month-name-day-unpadded", "%d-%b-%Y", "%-d-%b-%Y"),
          ("iso", "%Y-%m-%d", "%Y-%m-%d"),
          ("iso-padded-time", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S")]],
    pytest.param(r_form(spans("%-m/%-d/%Y", missing=0.3).where(
                     pd.Series(np.arange(60) % 3 > 0), spans("%m/%d/%Y", missing=0.3), axis=0)),
                 RUN, None, {"dtypes": SPAN_DTYPES, "missing": ["", "NA"],
                             "cells": dated("%m/%d/%Y", "NA", spans("%m/%d/%Y"), "%-m/%-d/%Y")},
                 id="dates-mostly-unpadded-are-written-so"),
    pytest.param(unpadded(spans("%m/%d/%Y %H:%M"), 3).to_csv(index=False), RUN, None,
                 {"dtypes": SPAN_DTYPES,
                  "cells": dated("%m/%d/%Y %H:%M", "", spans("%m/%d/%Y %H:%M"))},
                 id="dates-mostly-padded-are-written-padded"),
    # days the calendar lacks are a few texts that are no date, not a column of labels
    pytest.param(spans("%d.%m.%Y").assign(end=lambda f: f["end"].mask(
                     f.index.isin([4, 9, 20]), f.index.map({9: "29.02.2019"}).fillna("31.02.2020")))
                 .to_csv(index=False), RUN, None,
                 {"dtypes": SPAN_DTYPES, "cells": dated("%d.%m.%Y", "", spans("%d.%m.%Y")),
                  "notices": [missing("end", 3, 60, "date", 5, "'31.02.2020', '29.02.2019'")]},
                 id="dotted-days-the-calendar-lacks-are-missing-cells-and-warn"),
    # -- the missing markers of other tools, and columns that other texts make labels
    pytest.param(marked(with_gaps(), "."), RUN, None,
                 {"dtypes": GAP_DTYPES, "missing": ["", "."],
                  "cells": numbers_or(".", "age", "bili", "stage", "albumin")},
                 id="dot-markers-are-missing-cells-at-any-share"),
    pytest.param(marked(with_gaps(), "\\N", sep="\t"), RUN, None,
                 {"dtypes": GAP_DTYPES, "missing": ["", "\\N"],
                  "cells": numbers_or("\\N", "age", "bili", "stage", "albumin")},
                 id="NULL-of-a-tab-dump"),
    pytest.param(marked(with_gaps(), "\\N"), RUN, None,
                 {"dtypes": GAP_DTYPES, "missing": ["", "\\N"],
                  "cells": numbers_or("\\N", "age", "bili", "stage", "albumin")},
                 id="NULL-of-a-comma-dump"),
    pytest.param(two_markers(with_gaps()), RUN, None,
                 {"dtypes": GAP_DTYPES, "cells": numbers_or("", "age", "bili", "stage")},
                 id="two-markers-come-back-empty"),
    pytest.param(marked(with_gaps().assign(sex=lambda f: f["sex"].where(f.index % 4 > 0)), "."),
                 RUN, None,
                 {"dtypes": GAP_DTYPES, "missing": ["", "."],
                  "cells": lambda cells: (set(cells["sex"]) == {"f", "m", "."}
                                          and numbers_or(".", "bili", "stage")(cells))},
                 id="dot-is-a-label-among-texts"),
    pytest.param(marked(with_gaps(), ".", sep=";", decimal=","), RUN, None,
                 {"dtypes": GAP_DTYPES, "missing": ["", "."], "read": {"sep": ";", "decimal": ","}},
                 id="dot-markers-among-decimal-commas"),
    pytest.param(with_texts("bili", "pending"), RUN, None,
                 {"dtypes": dict(DTYPES, bili="object"),
                  "notices": [labelled("bili", 20, 60, "number", "'pending'")]},
                 id="pending-in-a-third-of-a-number-column-warns"),
    pytest.param(pbc_like(60).astype({"bili": object}).assign(
                     bili=lambda f: f["bili"].where(f.index % 10 != 3, "see note"))
                 .to_csv(index=False), RUN, None,
                 {"dtypes": DTYPES,
                  "notices": [missing("bili", 6, 60, "number", 10, "'see note'")]},
                 id="a-tenth-of-texts-in-a-number-column-warn-as-missing-cells"),
    # codes of their own that fill a tenth of the rows are labels, under any separator
    *[pytest.param(TRANSIT_ROWS.to_csv(index=False, sep=sep), RUN, None,
                   {"dtypes": {"line": "object", "x": "int64"},
                    "cells": codes_kept(TRANSIT, "line", LINE_CODES),
                    "notices": [labelled("line", 8, 40, "number", "'7bis', '3bis', '1, 5, 8' + "
                                                                  "5 more")]},
                   id=case)
      for sep, case in [(",", "codes-among-numbers-are-labels"),
                        (";", "codes-among-numbers-of-a-semicolon-file-are-labels")]],
    pytest.param(TRANSIT, RUN + ["-c", "c.yaml"], "meta: {string: [{name: line}]}\n",
                 {"dtypes": {"line": "object", "x": "int64"},
                  "cells": codes_kept(TRANSIT, "line", LINE_CODES)},
                 id="codes-configured-as-string-do-not-warn"),
    pytest.param(TRANSIT, RUN + ["-c", "c.yaml"], "meta: {float: [{name: line}]}\n",
                 {"dtypes": {"line": "float64", "x": "int64"},
                  "notices": [missing("line", 8, 40, "number", 20,
                                      "'7bis', '3bis', '1, 5, 8' + 5 more")]},
                 id="codes-configured-as-numbers-are-missing-cells"),
    # the steps of a scale fill a fifth of the rows: labels, however few their spellings
    pytest.param(COUNTS_ON_A_SCALE, RUN, None,
                 {"dtypes": {"count": "object", "x": "int64"},
                  "cells": codes_kept(COUNTS_ON_A_SCALE, "count", SCALE_STEPS),
                  "notices": [labelled("count", 24, 100, "number", "'2-10', '11-100', "
                                                                   "'Over 100'")]},
                 id="steps-of-a-scale-among-counts-are-labels"),
    # texts that stand for nothing, a column's one text and rare texts are missing cells,
    # however many distinct ones there are
    *[pytest.param(with_nothing(texts, sep), RUN, None,
                   {"dtypes": DTYPES, "cells": numbers_or("", "bili"),
                    "notices": [missing("bili", 3 * len(texts), 60, "number", 5 * len(texts),
                                        ", ".join(map(repr, texts)))]},
                   id=case)
      for case, texts, sep in [("a-dash-among-numbers-is-missing", ["-"], ","),
                               ("a-dash-among-numbers-of-a-semicolon-file-is-missing", ["-"], ";"),
                               ("words-for-nothing-among-numbers-are-missing",
                                ["k.A.", "#NV", "n.v."], ","),
                               ("words-for-nothing-among-numbers-of-a-semicolon-file-are-missing",
                                ["?", "unknown", "#WERT!"], ";")]],
    pytest.param(TYPOS, RUN, None,
                 {"dtypes": {"n": "float64", "x": "int64"}, "cells": numbers_or("", "n"),
                  "notices": [missing("n", 2, 1000, "number", "under 1", "'12x', '4O5'")]},
                 id="two-typos-in-a-thousand-numbers-are-missing-cells"),
    pytest.param(days_the_calendar_lacks(), RUN, None,
                 {"dtypes": {"Datum": "object", "Menge": "int64"}, "cells": dotted_days,
                  "notices": [missing("Datum", 3, 120, "date", 3,
                                      "'31.02.2020', '30.02.2021', '31.04.2022'")]},
                 id="three-days-the-calendar-lacks-are-missing-cells"),
    # a configuration that describes the column as numbers or dates reads it so, its texts
    # missing cells however many rows they fill
    pytest.param(with_nothing(["pending", "see log", "n/d"] * 2), RUN + ["-c", "c.yaml"],
                 "meta: {float: [{name: bili}]}\n",
                 {"dtypes": DTYPES, "cells": numbers_or("", "bili"),
                  "notices": [missing("bili", 18, 60, "number", 30,
                                      "'pending', 'see log', 'n/d'")]},
                 id="numbers-configured-past-a-quarter-of-texts-are-read"),
    pytest.param(days_the_calendar_lacks(3), RUN + ["-c", "c.yaml"],
                 "meta: {date_time: [{name: Datum}]}\n",
                 {"dtypes": {"Datum": "object", "Menge": "int64"}, "cells": dotted_days,
                  "notices": [missing("Datum", 42, 120, "date", 35,
                                      "'offen', 'später', 'storniert' + 2 more")]},
                 id="dates-configured-past-a-quarter-of-texts-are-read"),
    pytest.param(SPELLED_GAPS, RUN, None,
                 {"dtypes": {"n": "float64", "x": "int64"}, "cells": numbers_or("", "n"),
                  "notices": [missing("n", 9, 60, "number", 15, "'?', 'unknown'")]},
                 id="a-few-spellings-among-numbers-are-missing-cells"),
    # the kit's extractor tells of such columns in the same words: each is told of once
    pytest.param(TWO_SPELLED_GAPS, RUN, None,
                 {"dtypes": {"n": "float64", "m": "float64", "x": "int64"},
                  "notices": TWO_SPELLED_NOTICES},
                 id="two-columns-of-a-few-spellings-are-told-once-each"),
    pytest.param(COUNTS_WITH_MARKS, RUN + ["-c", "c.yaml"], "meta: {string: [{name: n}]}\n",
                 {"dtypes": {"n": "object", "x": "int64"},
                  "cells": lambda cells: set(cells["n"]) <= {"?", "-", *map(str, range(7))}},
                 id="marks-configured-as-string-do-not-warn"),
    pytest.param(dates_with_codes(2), RUN, None,
                 {"dtypes": {"when": "object", "x": "float64"},
                  "cells": codes_kept(dates_with_codes(2), "when", DATE_CODES),
                  "notices": [labelled("when", 42, 300, "date", "'n/d', 'pending', 'later' + 3 "
                                                                "more")]},
                 id="codes-among-dates-are-labels"),
    pytest.param(dates_with_codes(1), RUN, None,
                 {"dtypes": {"when": "object", "x": "float64"}, "cells": dates_or(""),
                  "notices": [missing("when", 21, 300, "date", 7, "'n/d', 'pending', 'later' + 3 "
                                                                  "more")]},
                 id="rare-codes-among-dates-are-missing-cells"),
    pytest.param(a_stray_text(), RUN, None,
                 {"dtypes": dict(DTYPES, bili="object"), "missing": [""],
                  "notices": [labelled("bili", 3, 60, "number", "'pending'")]},
                 id="a-few-texts-beside-many-markers-warn"),
    pytest.param(pbc_like(60).assign(sex=lambda f: f["sex"].where(f.index % 10 > 0, "1"))
                 .to_csv(index=False), RUN, None,
                 {"dtypes": DTYPES}, id="texts-beside-a-few-numbers-do-not-warn"),
    pytest.param(with_texts("when", "n/d", dates(stray=False, missing=0.0)), RUN, None,
                 {"dtypes": {"when": "object", "x": "float64"},
                  "notices": [labelled("when", 100, 300, "date", "'n/d'")]},
                 id="a-third-of-a-date-column-no-date-warns"),
    # -- numbers beyond the range of a double, refused as inf is, whatever their sign
    *[pytest.param(among_numbers(cell, others), RUN, None, beyond_double(cells),
                   id=f"beyond-a-double-{name}")
      for cell, others, cells, name in [
          ("1e309", {}, 9, "1e309"), ("1E400", {}, 9, "1E400"), ("-1e400", {}, 9, "-1e400"),
          ("+1e999", {}, 9, "+1e999"), ("2" + "0" * 309, {}, 9, "310-digits"),
          ("-1e99999", {}, 9, "long-exponent"), ("1e309", {1: "NA", 2: "NA", 3: "NA"}, 9,
                                                 "beside-markers-past-a-quarter"),
          ("1e309", {1: "pending"}, 9, "beside-a-few-other-texts")]],
    pytest.param(among_numbers("1,5e400", {}, sep=";"), RUN, None, beyond_double(9),
                 id="beyond-a-double-in-decimal-commas"),
    pytest.param(lines("v,x", *[f"{'1e309' if i % 9 == 0 else 'rgb'[i % 3]},{i % 3}"
                                for i in range(80)]), RUN, None,
                 {"dtypes": {"v": "object", "x": "int64"},
                  "cells": lambda cells: set(cells["v"]) <= {"r", "g", "b", "1e309"}},
                 id="beyond-a-double-among-labels-is-a-label"),
    # -- files that are no table of their header
    pytest.param(lines("age,sex,bili", *[f"{r.age:.1f} {r.sex} {r.bili}"
                                         for r in pbc_like(60).itertuples()]), RUN, None,
                 {"error": "synthesize: error: input file 'in.csv' has a header line "
                           "'age,sex,bili' of 3 names separated by ',', but none of its rows "
                           "holds ','; expected the rows separated as the header line is"},
                 id="comma-header-over-rows-of-spaces"),
    *[pytest.param(text, RUN, None, no_table(text, what), id=name)
      for text, what, name in [
          (SMALL_PBC.to_json(orient="records", lines=True), "JSON lines", "json-lines"),
          (SMALL_PBC.to_json(orient="records"), "a JSON array", "json-array"),
          (SMALL_PBC.to_json(orient="records", indent=2), "a JSON array",
           "json-array-indented"),
          (SMALL_PBC.to_html(), "HTML", "html-table"),
          (SMALL_PBC.to_xml(parser="etree"), "XML", "xml-table"),
          (yaml.safe_dump(SMALL_PBC.to_dict("records"), sort_keys=False), "YAML",
           "yaml-records"),
          (INSERTS, "SQL statements", "sql-inserts"),
          (lines("-- dump of t", "", INSERTS), "SQL statements", "sql-inserts-under-a-comment")]],
    pytest.param(LAB_EXPORT, RUN, None, lines_above(LAB_EXPORT, 2), id="comments-above-a-tab-file"),
    pytest.param(TWO_TITLES, RUN, None, lines_above(TWO_TITLES, 2), id="two-titles-above-tabs"),
    pytest.param(lines("# exported by lab system", HEADER, *ROWS), RUN, None,
                 lines_above(lines("# exported by lab system", HEADER), 1),
                 id="comment-above-a-comma-file"),
    # a comment above a table of texts, however many separators it holds
    *[pytest.param(lines(comment, header.replace(",", sep),
                         *[row.replace(",", sep) for row in PEOPLE]), RUN, None,
                   lines_above(lines(comment, header.replace(",", sep)), 1), id=case)
      for comment, header, sep, case in [
          ("# exported by CRM, 2024-03-01", "name,city", ",", "comment-above-texts"),
          ("# exported by CRM; 2024-03-01", "name,city", ";", "comment-above-texts-semicolon"),
          ("# CRM, 2024-03-01", "name,city", ",", "comment-of-a-date-above-texts"),
          ("# CRM export, site 3, 2024", "name,city", ",", "comment-of-more-commas-above-texts")]],
    # a first column named '#' over numbers, or over texts of their own
    pytest.param(lines("#;Betrag;Datum", *[f"{i};{i % 7},{i % 10}5;{1 + i % 28:02d}.08.2023"
                                           for i in range(40)]), RUN, None,
                 {"dtypes": {"#": "int64", "Betrag": "float64", "Datum": "object"},
                  "read": {"sep": ";", "decimal": ","}}, id="hash-column-over-dates"),
    pytest.param(lines("# Stück;Preis", *[f"{i % 5 + 1};{i % 7},{i % 10}5" for i in range(40)]),
                 RUN, None, {"dtypes": {"# Stück": "int64", "Preis": "float64"},
                             "read": {"sep": ";", "decimal": ","}}, id="hash-named-column"),
    # its first row of texts seen once, as a header's names are
    pytest.param(lines("#,name", "x0,Zoe", *[f"a{i % 5},{['Alice', 'Bob', 'Carol'][i % 3]}"
                                             for i in range(30)]),
                 RUN, None, {"dtypes": {"#": "object", "name": "object"}},
                 id="hash-column-of-texts"),
    # comment lines among the rows, of one field under the file's separator, are skipped
    pytest.param(PAGES, RUN, None,
                 {"dtypes": {"id": "int64", "city": "object", "x": "float64"},
                  "notices": ["synthesize: warning: input file 'in.csv' reads 4 lines among its "
                              "rows that start with '#' and hold one field, the first line 2 "
                              "'# page 1', as comments, and skips them"]},
                 id="comment-lines-among-rows"),
    pytest.param(lines(*EXCEL_ROWS[:21], "  # Seite 2, Fortsetzung", *EXCEL_ROWS[21:]), RUN, None,
                 {"dtypes": EXCEL_DTYPES, "read": {"sep": ";", "decimal": ","},
                  "notices": ["synthesize: warning: input file 'in.csv' reads 1 line among its "
                              "rows that starts with '#' and holds one field, line 22 '# Seite 2, "
                              "Fortsetzung', as a comment, and skips it"]},
                 id="comment-line-of-commas-among-semicolons"),
    pytest.param(lines("id,city", *[f"#{i % 10},{CITIES[i % 6]}" for i in range(30)]), RUN, None,
                 {"dtypes": {"id": "object", "city": "object"},
                  "cells": lambda cells: cells["id"].str.fullmatch("#[0-9]+").all()},
                 id="hash-led-ids"),
    # a row too long is named by its line in the file, the comments counted
    pytest.param(lines(*PAGES.splitlines()[:30], "29,Austin,1.5,9", *PAGES.splitlines()[30:]),
                 RUN, None, {"error": "synthesize: error: cannot read input file 'in.csv': Error "
                                      "tokenizing data. C error: Expected 3 fields in line 31, "
                                      "saw 4"}, id="comment-lines-and-a-row-too-long"),
    # a comment of as many separators as the header, or more, above rows of numbers
    *[pytest.param(lines(comment, sep.join(["id", "age", "bili"]),
                         *[sep.join([str(i), f"{r.age:.1f}", f"{r.bili}"]).replace(".", mark)
                           for i, r in enumerate(pbc_like(40).itertuples(), 1)]), RUN, None,
                   lines_above(lines(comment, sep.join(["id", "age", "bili"])), 1), id=case)
      for comment, sep, mark, case in [
          ("# exported by LabSys, version 4.2, 2024-03-01", ",", ".", "comment-of-as-many-commas"),
          ("# exported by LabSys; version 4.2; 2024-03-01", ";", ".",
           "comment-of-as-many-semicolons"),
          ("# LabSys, 4.2, 2024-03-01, site 3, unit 7", ",", ".", "comment-of-more-commas"),
          # its commas split the rows' decimal commas as many times
          ("# exported by LabSys, version 4.2, 2024-03-01", ";", ",",
           "comment-of-commas-above-decimal-commas")]],
    *[pytest.param(drawn(pbc_like(12), markdown), RUN, None,
                   {"error": "synthesize: error: input file 'in.csv' looks like a table drawn for "
                             "reading (psql's aligned output or Markdown), not a CSV file: its "
                             f"line 2 {shown(drawn(pbc_like(12), markdown).splitlines()[1])} rules "
                             "off the header line; expected a CSV file, as psql --csv writes one, "
                             "with no rule line and cells not padded"}, id=name)
      for markdown, name in [(False, "psql-aligned"), (True, "markdown-table")]],
    pytest.param(MARKUP_LIKE_CELLS, RUN, None,
                 {"dtypes": {"note": "object"}, "notices": [one_column("note")]},
                 id="one-column-of-markup-like-texts"),
    pytest.param(LOG, RUN, None,
                 {"dtypes": {LOG.splitlines()[0]: "object"},
                  "notices": [one_column(LOG.splitlines()[0])]}, id="log-of-free-lines"),
    pytest.param(PADDED_REPORT, RUN, None,
                 {"error": "synthesize: error: input file 'in.csv' looks like a report whose "
                           "columns are padded for reading, not a CSV file: its line 5 "
                           f"{shown(PADDED_REPORT.splitlines()[4])} rules off the header line "
                           f"{shown(PADDED_REPORT.splitlines()[3])}; expected a CSV file, as "
                           "DataFrame.to_csv writes one, with the column names on the first "
                           "line, no title, rule or totals lines, and cells not padded"},
                 id="report-padded-under-a-rule"),
    *[pytest.param(text, RUN, None,
                   {"error": "synthesize: error: input file 'in.csv' looks like a LaTeX table, not "
                             f"a CSV file: its line {line} {shown(text.splitlines()[line - 1])} "
                             f"{why}; expected a CSV file, as DataFrame.to_csv writes one, with "
                             "cells separated by ','"}, id=name)
      for text, line, why, name in [
          (LATEX, 1, "opens a tabular", "latex-tabular"),
          (lines(*LATEX.splitlines()[1:-2]), 2, "separates its cells by '&'",
           "latex-rows-without-their-tabular")]],
    pytest.param("%PDF-1.7\n%\u00e2\u00e3\u00cf\u00d3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n",
                 RUN, None,
                 {"error": "synthesize: error: input file 'in.csv' looks like a PDF document, not "
                           "a CSV file: it starts with '%PDF-'; expected a CSV file, as a "
                           "spreadsheet or DataFrame.to_csv writes one"}, id="pdf-named-csv"),
    pytest.param(lines("#,sex,bili", *[f"{i},{r.sex},{r.bili}"
                                       for i, r in enumerate(pbc_like(60).itertuples(), 1)]),
                 RUN, None, {"dtypes": {"#": "int64", "sex": "object", "bili": "float64"}},
                 id="header-names-a-column-hash"),
    # the user's warning filter raises the command's own notices: the run ends in one line
    *[pytest.param(text, argv, None, {"error": "synthesize: error: UserWarning: input file "
                                               f"'in.csv'{notice}", "filter": "error"}, id=case)
      for case, text, argv, notice in [
          ("warnings-as-errors-name-twice", lines("age,age,bili,stage,albumin", *ROWS[:20]), RUN,
           " has header names repeated or empty, renamed: 'age' of column 2 to 'age.1'"),
          ("warnings-as-errors-generate", lines("age,age,bili,stage,albumin", *ROWS[:20]),
           ["in.csv", "-g", "g.yaml"],
           " has header names repeated or empty, renamed: 'age' of column 2 to 'age.1'"),
          ("warnings-as-errors-one-column-generate", LOG, ["in.csv", "-g", "g.yaml"],
           f" is read as one column, named {LOG.splitlines()[0]!r}: no ',', ';', tab or '|' "
           "splits its lines into fields, nor do spaces into a table's columns"),
          ("warnings-as-errors-few-rows", lines(HEADER, *ROWS[:3]), RUN,
           " holds only 3 rows, fewer than 10, so the generated rows are the real rows or "
           "close to them"),
          ("warnings-as-errors-labels",
           lines("v,x", *[f"{'pending' if i % 3 == 0 else i * 1.5},{i % 3}" for i in range(20)]),
           RUN, ": column 'v' is read as labels, not numbers: 7 of its 20 cells (35 %) hold "
                "texts that are no number ('pending'); expected numbers, with missing cells "
                "empty or a marker such as NA")]],
]


@pytest.mark.parametrize(("text", "argv", "config", "expected"), CARELESS)
def test_careless_input(tmp_path, monkeypatch, capsys, text, argv, config, expected):
    monkeypatch.chdir(tmp_path)
    if isinstance(text, bytes):
        (tmp_path / "in.csv").write_bytes(text)
    else:
        (tmp_path / "in.csv").write_text(text)
    os.link("in.csv", "hard.csv")
    os.symlink("in.csv", "soft.csv")
    if config is not None:
        (tmp_path / "c.yaml").write_text(config)
    before = sorted(os.listdir())
    if "error" in expected:
        # a warning would reach standard error too, above the one line
        with warnings.catch_warnings(record=True) as seen, pytest.raises(SystemExit) as exit_:
            warnings.simplefilter(expected.get("filter", "always"))
            run(monkeypatch, *argv)
        assert [str(w.message) for w in seen] == []
        captured = capsys.readouterr()
        assert (exit_.value.code, captured.out, captured.err) == (1, "", expected["error"] + "\n")
        assert sorted(os.listdir()) == before
    else:
        run(monkeypatch, *argv)
        assert capsys.readouterr().err.splitlines() == expected.get("notices", [])
        # the compression the name asks for, as pandas reads it
        name = expected.get("output", "out.csv")
        archive = expected.get("archive")
        if archive is not None and archive[0] != "zip":  # a tar, compressed as its name says
            with tarfile.open(name, archive[0]) as t:
                assert t.getnames() == [archive[1]]
        elif archive is not None:
            assert zipfile.ZipFile(name).namelist() == [archive[1]]
        out = pd.read_csv(name, keep_default_na=False, na_values=expected.get("missing", [""]),
                          compression="tar" if archive and archive[0] != "zip" else "infer",
                          **expected.get("read", {}))
        assert list(out.dtypes.astype(str).items()) == list(expected["dtypes"].items())
        for column, labels in expected.get("labels", {}).items():
            assert set(out[column]) == labels
        # the cells as written: every one in the form, and each form held by some rows
        if "written" in expected or "forms" in expected:
            written = pd.read_csv(name, dtype=str, keep_default_na=False,
                                  sep=expected.get("read", {}).get("sep", ","))
        for column, form in expected.get("written", {}).items():
            cells = written[column][written[column] != ""]
            assert cells.str.fullmatch(form).all(), cells[~cells.str.fullmatch(form)].tolist()
        for column, forms in expected.get("forms", {}).items():
            shares = [written[column].str.fullmatch(f).mean() for f in forms]
            assert min(shares) > 0.05, shares
        if "cells" in expected:  # the output's fields as written
            assert expected["cells"](pd.read_csv("out.csv", dtype=str, keep_default_na=False,
                                                 sep=expected.get("read", {}).get("sep", ",")))
    kept = tmp_path / "in.csv"
    assert (kept.read_bytes() if isinstance(text, bytes) else kept.read_text()) == text


def test_generate_tells_of_each_column_of_lost_texts_once(tmp_path, monkeypatch, capsys):
    """The configuration's extraction tells of the columns the reader has told of: once each,
    in the reader's words, with the file's name."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.csv").write_text(TWO_SPELLED_GAPS)
    run(monkeypatch, "in.csv", "-g", "g.yaml")
    assert capsys.readouterr().err.splitlines() == TWO_SPELLED_NOTICES
    meta = yaml.safe_load((tmp_path / "g.yaml").read_text())["meta"]
    assert {e["name"] for k in ("integer", "float") for e in meta.get(k, [])} >= {"n", "m"}


IDS = lines("id,x", *[f"r{i},{i % 3}" for i in range(20)])


def test_a_warning_the_filter_raises_while_learning_ends_the_run_in_one_line(
        tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.csv").write_text(IDS)
    with warnings.catch_warnings(), pytest.raises(SystemExit) as exit_:
        warnings.simplefilter("error")
        run(monkeypatch, *RUN)
    assert (exit_.value.code, capsys.readouterr().err) == (
        1, "synthesize: error: UserWarning: Column 'id' holds 20 distinct texts in 20 values and "
           "is modelled as categories, so every synthetic value of it is a real one; to keep them "
           "private, mask the column (a HashingMask or a FormatPreservingMask, say) or give it "
           "another model with type_overrides.\n")
    assert os.listdir() == ["in.csv"]


def test_warnings_the_filter_ignores_are_not_shown(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.csv").write_text(lines("id,id", *IDS.splitlines()[1:6]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run(monkeypatch, *RUN)
    assert capsys.readouterr().err == ""
    assert pd.read_csv("out.csv").columns.tolist() == ["id", "id.1"]


@pytest.mark.parametrize("sep", [";", "\t", "|"], ids=["semicolon", "tab", "bar"])
def test_decimal_commas_describe_the_table_as_points_do(tmp_path, monkeypatch, capsys, sep):
    monkeypatch.chdir(tmp_path)
    frame = pbc_like(60)
    frame.loc[::9, "bili"] = np.nan
    frame.to_csv("points.csv", index=False)
    frame.to_csv("commas.csv", index=False, sep=sep, decimal=",")
    run(monkeypatch, "points.csv", "-g", "points.yaml")
    run(monkeypatch, "commas.csv", "-g", "commas.yaml")
    points, commas = (yaml.safe_load((tmp_path / f"{name}.yaml").read_text())
                      for name in ("points", "commas"))
    assert commas["meta"] == points["meta"] and commas["model"] == points["model"]


@pytest.mark.parametrize(
    "form",
    [{"sep": ";"}, {"sep": ",", "quote": True}, {"sep": "\t", "minus": "last"},
     {"sep": ";", "group": "\u00a0"}, {"sep": ",", "decimal": ".", "group": "'"},
     {"sep": ",", "decimal": ".", "group": ",", "quote": True}],
    ids=["semicolon", "quoted-commas", "trailing-minus", "no-break-spaces", "apostrophes",
         "quoted-us"])
def test_a_number_form_describes_the_table_as_points_do(tmp_path, monkeypatch, capsys, form):
    """A table in one locale's number form, with a few dashes for nothing, gives the meta,
    the model and the warnings of the same table written with points."""
    monkeypatch.chdir(tmp_path)
    frame = pbc_like(60)
    frame["age"] = frame["age"].round(4)
    frame["bili"] = (frame["bili"] * 1000 - 1500).round(1)
    decimals = {"age": 4, "bili": 1, "albumin": 2}
    quote = '"' if form.get("quote") else ""

    def written(sep, **marks):
        cells = [[f"{quote}{as_written(v, decimals=decimals[c], **marks)}{quote}"
                  if c in decimals and (c != "bili" or i % 15) else "-" if c == "bili"
                  else str(v) for c, v in row.items()]
                 for i, row in enumerate(frame.to_dict("records"))]
        return lines(sep.join(frame.columns), *[sep.join(row) for row in cells])

    (tmp_path / "points.csv").write_text(written(",", decimal=".", group=""))
    marks = {k: form[k] for k in ("decimal", "group", "minus") if k in form}
    (tmp_path / "form.csv").write_text(written(form["sep"], **marks))
    run(monkeypatch, "points.csv", "-g", "points.yaml")
    said = capsys.readouterr().err
    run(monkeypatch, "form.csv", "-g", "form.yaml")
    assert capsys.readouterr().err == said.replace("points.csv", "form.csv") != ""
    points, formed = (yaml.safe_load((tmp_path / f"{name}.yaml").read_text())
                      for name in ("points", "form"))
    assert formed["meta"] == points["meta"] and formed["model"] == points["model"]


@pytest.mark.parametrize(
    ("frame", "written"),
    [(comma_named(), {"sep": ";", "decimal": ","}),
     (comma_named(dotted=True), {"sep": ";", "decimal": ",", "quoting": 1}),
     (comma_named(places=True), {"sep": "\t"}),
     (comma_named(), {"sep": "\t"})],
    ids=["semicolon", "all-quoted", "tab-texts-with-commas", "tab"])
def test_names_holding_commas_are_described_as_the_plain_file(tmp_path, monkeypatch, frame,
                                                               written):
    monkeypatch.chdir(tmp_path)
    frame.to_csv("plain.csv", index=False)
    frame.to_csv("other.csv", index=False, **written)
    run(monkeypatch, "plain.csv", "-g", "plain.yaml")
    run(monkeypatch, "other.csv", "-g", "other.yaml")
    plain, other = (yaml.safe_load((tmp_path / f"{n}.yaml").read_text()) for n in ["plain", "other"])
    assert (other["meta"], other["model"]) == (plain["meta"], plain["model"])
    assert {c["name"] for kind in plain["meta"].values() for c in kind} == set(frame.columns)


@pytest.mark.parametrize(
    "frame", [with_gaps(), dates(stray=False, missing=0.4), truths()],
    ids=["numbers", "dates", "truth-values"])
def test_the_r_form_of_a_table_is_described_as_the_plain_file(tmp_path, monkeypatch, frame):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plain.csv").write_text(frame.to_csv(index=False))
    (tmp_path / "r.csv").write_text(r_form(frame))
    run(monkeypatch, "plain.csv", "-g", "plain.yaml")
    run(monkeypatch, "r.csv", "-g", "r.yaml")
    plain, r = (yaml.safe_load((tmp_path / f"{n}.yaml").read_text()) for n in ["plain", "r"])
    assert (r["meta"], r["model"]) == (plain["meta"], plain["model"])


@pytest.mark.parametrize("row_names", [False, True], ids=["plain", "row-names"])
@pytest.mark.parametrize(
    "frame", [with_gaps(), dates(stray=False, missing=0.4), truths()],
    ids=["numbers", "dates", "truth-values"])
def test_the_r_table_form_is_described_as_the_comma_file(tmp_path, monkeypatch, frame,
                                                         row_names):
    # row names read as the first column that write.csv gives them, named "" in its header
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plain.csv").write_text(frame.to_csv(index=row_names))
    (tmp_path / "r.txt").write_text(r_table(frame, row_names=row_names))
    run(monkeypatch, "plain.csv", "-g", "plain.yaml")
    run(monkeypatch, "r.txt", "-g", "r.yaml")
    plain, r = (yaml.safe_load((tmp_path / f"{n}.yaml").read_text()) for n in ["plain", "r"])
    assert (r["meta"], r["model"]) == (plain["meta"], plain["model"])
    names = [entry["name"] for entries in r["meta"].values() for entry in entries]
    assert len(names) == len(frame.columns) + row_names


@pytest.mark.parametrize(("dotted", "iso", "sep"), [
    ("%d.%m.%Y", "%Y-%m-%d", ";"), ("%d.%m.%Y", "%Y-%m-%d", ","), ("%d.%m.%y", "%Y-%m-%d", ","),
    ("%d.%m.%Y %H:%M", "%Y-%m-%d %H:%M", ";"), ("%d.%m.%y %H:%M:%S", "%Y-%m-%d %H:%M:%S", ","),
    ("%-d.%-m.%Y", "%Y-%m-%d", ";")])
def test_dotted_dates_describe_the_table_as_iso_dates_do(tmp_path, monkeypatch, dotted, iso, sep):
    monkeypatch.chdir(tmp_path)
    spans(iso, missing=0.2).to_csv("iso.csv", index=False)
    spans(dotted, missing=0.2).to_csv("dotted.csv", index=False, sep=sep,
                                      decimal="," if sep == ";" else ".")
    run(monkeypatch, "iso.csv", "-g", "iso.yaml")
    run(monkeypatch, "dotted.csv", "-g", "dotted.yaml")
    iso_config, dotted_config = (yaml.safe_load((tmp_path / f"{n}.yaml").read_text())
                                 for n in ["iso", "dotted"])
    assert dotted_config["meta"] == iso_config["meta"]
    assert dotted_config["model"] == iso_config["model"]


# the reader's reading of codes among numbers is the configuration's too
@pytest.mark.parametrize(("text", "column", "kind"), [(TRANSIT, "line", "string"),
                                                      (SPELLED_GAPS, "n", "integer")],
                         ids=["codes", "spellings"])
def test_generated_configuration_reads_texts_among_numbers_as_the_run(tmp_path, monkeypatch,
                                                                      text, column, kind):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.csv").write_text(text)
    run(monkeypatch, "in.csv", "-g", "g.yaml")
    assert {"name": column} in yaml.safe_load((tmp_path / "g.yaml").read_text())["meta"][kind]


# texts that only look like dotted dates keep the kind they have
@pytest.mark.parametrize(("cells", "kind"), [
    (spans("%m.%d.%Y")["start"], "string"),  # month first: some day past the 12th
    (spans("%d.%m.%Y")["start"].where(np.arange(60) % 2 == 0, spans("%d.%m.%y")["start"]),
     "string"),  # two forms in one column
    ([["1.2.3", "2.10.1", "1.10.22"][i % 3] for i in range(60)], "string"),  # versions
    ([["1.5", "12.25", "3.75"][i % 3] for i in range(60)], "float"),
], ids=["month-first", "two-forms", "versions", "numbers"])
def test_texts_like_dotted_dates_are_no_dates(tmp_path, monkeypatch, cells, kind):
    monkeypatch.chdir(tmp_path)
    pd.DataFrame({"v": list(cells), "x": np.arange(60) % 7}).to_csv("in.csv", index=False)
    run(monkeypatch, "in.csv", "-g", "g.yaml")
    assert yaml.safe_load((tmp_path / "g.yaml").read_text())["meta"][kind] == [{"name": "v"}]


@pytest.mark.parametrize(
    "frame", [with_gaps(), dates(stray=False, missing=0.4), truths()],
    ids=["numbers", "dates", "truth-values"])
@pytest.mark.parametrize(
    "form", [lambda f: marked(f, "."), lambda f: marked(f, "\\N", sep="\t"), two_markers],
    ids=["dot", "tab-dump-NULL", "NA-and-dot"])
def test_the_markers_of_other_tools_describe_the_table_as_the_plain_file(tmp_path, monkeypatch,
                                                                         frame, form):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plain.csv").write_text(frame.to_csv(index=False))
    (tmp_path / "marked.csv").write_text(form(frame))
    run(monkeypatch, "plain.csv", "-g", "plain.yaml")
    run(monkeypatch, "marked.csv", "-g", "marked.yaml")
    plain, marked_ = (yaml.safe_load((tmp_path / f"{n}.yaml").read_text())
                      for n in ["plain", "marked"])
    assert (marked_["meta"], marked_["model"]) == (plain["meta"], plain["model"])


# Runs the command where a write fails: standard output past a file-size limit or on a full
# device (with the rows, or the log of -o), or closed; the output file past the limit; the
# output's folder removed, or a directory made at its path, while the model learns; and standard
# error, the log of rows written on standard output, on a full device or closed.
WRITES = """
import io, json, os, resource, shutil, sys
import quillane.api
from quillane import orvisk

learn, during = quillane.api.synthesize, []


def synthesize(*args, **kwargs):
    df = learn(*args, **kwargs)
    for change in during:
        change()
    return df


quillane.api.synthesize = synthesize
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
results = {}


def run(name, *argv, stdout=None, stderr=io.StringIO, limit=soft, change=None):
    saved = os.dup(1)
    if stdout is not None:
        fd = os.open(stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(fd, 1)
        os.close(fd)
    during[:] = [change] if change else []
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    sys.argv = ["synthesize", "in.csv", "-s", "0", "-n", "2000", *argv]
    sys.stderr = stderr() if stderr is io.StringIO else stderr and open(stderr, "w", buffering=1)
    try:
        orvisk.synthesize()
        code = 0
    except SystemExit as e:
        code = e.code
    except Exception as e:
        code = repr(e)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        os.dup2(saved, 1)
        os.close(saved)
    left = {n: os.path.getsize(n) for n in os.listdir() if os.path.isfile(n) and n != "in.csv"}
    err = sys.stderr.getvalue() if isinstance(sys.stderr, io.StringIO) else None
    rows = open(stdout).read().splitlines() if stdout and os.path.isfile(stdout) else None
    results[name] = [code, err, left, rows and [len(rows), rows[0]]]
    for n in os.listdir():
        if n != "in.csv":
            shutil.rmtree(n) if os.path.isdir(n) else os.unlink(n)


run("stdout-past-the-size-limit", stdout="stdout.csv", limit=8192)
run("output-past-the-size-limit", "-o", "out.csv", limit=8192)
run("stdout-on-a-full-device", stdout="/dev/full")
run("log-on-a-full-device", "-o", "out.csv", stdout="/dev/full")
run("log-of-rows-on-a-full-device", stdout="rows.csv", stderr="/dev/full")
run("log-of-rows-closed", stdout="rows.csv", stderr=None)
sys.stdout = None  # as the interpreter starts when `>&-` closed it
run("stdout-closed")
sys.stdout = sys.__stdout__
os.mkdir("sub")
run("folder-removed", "-o", "sub/out.csv", change=lambda: shutil.rmtree("sub"))
run("directory-made", "-o", "out.csv", change=lambda: os.mkdir("out.csv"))
with open("results.json", "w") as f:  # standard output carries the log of -o
    json.dump(results, f)
"""


@pytest.fixture(scope="module")
def write_runs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("writes")
    (folder / "in.csv").write_text(PBC)
    done = subprocess.run(
        [sys.executable, "-c", WRITES], capture_output=True, text=True, cwd=folder, timeout=300,
        check=False, env=dict(quiet_env(), OPENBLAS_NUM_THREADS="1"),
    )
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads((folder / "results.json").read_text())


@pytest.mark.parametrize(
    ("name", "line", "left"),
    [
        ("stdout-past-the-size-limit", r"cannot write standard output: File too large; 8192 of "
                                       r"\d+ bytes were written", {"stdout.csv": 8192}),
        ("output-past-the-size-limit", "cannot write output file 'out.csv': File too large", {}),
        ("stdout-on-a-full-device", r"cannot write standard output: No space left on device; 0 "
                                    r"of \d+ bytes were written", {}),
        ("log-on-a-full-device", "cannot write the log on standard output: No space left on "
                                 "device", {}),
        ("stdout-closed", "standard output is closed; expected it open for the generated rows, or "
                          "an output file named with -o", {}),
        ("folder-removed", "cannot write output file 'sub/out.csv': directory '/.*/sub' does not "
                           "exist", {}),
        ("directory-made", "output file 'out.csv' exists and is a directory; expected a regular "
                           "file or a new path", {}),
    ],
)
def test_a_failed_write_ends_in_one_line(write_runs, name, line, left):
    code, err, files, _ = write_runs[name]
    assert code == 1 and "Traceback" not in err
    assert re.fullmatch("synthesize: error: " + line, err.splitlines()[-1])
    assert files == left  # nothing partial but what standard output took
    if name == "stdout-closed":
        assert err.count("\n") == 1  # refused before the greeting


@pytest.mark.parametrize("name", ["log-of-rows-on-a-full-device", "log-of-rows-closed"])
def test_a_log_that_cannot_be_written_costs_no_rows(write_runs, name):
    code, _, files, rows = write_runs[name]
    # every row, and nothing of the log among them
    assert (code, list(files), rows) == (0, ["rows.csv"], [2001, HEADER])
