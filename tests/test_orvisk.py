import fcntl
import os
import pty
import re
import struct
import subprocess
import sys
import termios
from types import SimpleNamespace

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


def test_stdout_carries_only_the_csv(data_csv):
    done = subprocess.run(
        [os.path.join(os.path.dirname(sys.executable), "synthesize"), "data.csv", "-s", "5"],
        capture_output=True, text=True, env=quiet_env(), cwd=data_csv.parent, check=False,
    )
    assert done.returncode == 0, done.stderr
    out = pd.read_csv(pd.io.common.StringIO(done.stdout))
    assert out.columns.tolist() == get_nuvessa().columns.tolist()
    assert len(out) == 100 and done.stdout.endswith("\n\n")
    assert done.stderr.startswith(TITLE)
    assert "Synthesizing with following supplied parameters:\nlearn:\t{'num_steps': 5}" in done.stderr
    assert "Training Step" in done.stderr


def test_generate_then_config_and_output_file(data_csv, monkeypatch, capsys):
    run(monkeypatch, "data.csv", "-g", "cfg.yaml", "-s", "3", "-o", "unused.csv")
    assert capsys.readouterr().out == "YAML configuration written to cfg.yaml\n"
    text = (data_csv.parent / "cfg.yaml").read_text()
    written = yaml.safe_load(text)
    assert list(written) == SECTIONS and not (data_csv.parent / "unused.csv").exists()
    assert written["synthesize"] == {"num_rows": 100, "produce_nans": True, "rebalance": []}
    assert list(written["learn"]) == ["batch_size", "latent_size", "num_steps"]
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
    ],
    ids=["input", "config", "yaml", "key", "empty", "python-tag"],
)
def test_bad_files_end_with_one_line(data_csv, monkeypatch, capsys, argv, files, reason):
    for name, text in files.items():
        (data_csv.parent / name).write_text(text)
    before = sorted(os.listdir(data_csv.parent))
    with pytest.raises(SystemExit) as exit_:
        run(monkeypatch, *argv, "-o", "out.csv")
    captured = capsys.readouterr()
    assert exit_.value.code == 1 and captured.out == ""
    assert captured.err.startswith("synthesize: error: " + reason)
    assert captured.err.count("\n") == 1
    assert sorted(os.listdir(data_csv.parent)) == before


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
