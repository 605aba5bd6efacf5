import pytest

from quillane import orvisk
from vessomark import vessomark


def test_check_succeeds_and_starts_with_the_title(capsys):
    vessomark.main()  # returns: the program's status is 0
    stdout = capsys.readouterr().out  # captured, so no terminal: the title
    lines = stdout.splitlines()
    assert stdout.startswith("\nquillane's ")
    assert lines[-1] == "\x1b[38;5;35mSuccess!\x1b[39m"
    assert "[100 rows x 5 columns]" in stdout
    order = ["Validation synthesis:", ">>> df_meta = MetaExtractor.extract(df)",
             ">>> synthesizer = PlexarSynthesizer(df_meta=df_meta)",
             ">>> synthesizer.learn(df, num_iterations=100)",
             ">>> df_synth = synthesizer.synthesize(num_rows=100)"]
    assert [lines.index(line) for line in order] == sorted(lines.index(line) for line in order)


def test_failure_reports_and_exits_1(monkeypatch, capsys):
    import quillane

    def broken(self, *args, **kwargs):
        raise RuntimeError("no engine")

    monkeypatch.setattr(quillane.PlexarSynthesizer, "learn", broken)
    with pytest.raises(SystemExit) as exit_:
        vessomark.main()
    captured = capsys.readouterr()
    assert exit_.value.code == 1
    assert captured.out.splitlines()[-1] == ">>> synthesizer.learn(df, num_iterations=100)"
    assert "Success!" not in captured.out
    assert "Traceback" in captured.err
    assert captured.err.splitlines()[-1] == "Installation check failed: no engine"


def test_constants_match_the_command():
    names = ["C1", "C2", "C3", "C4", "C5", "RE", "_MIN_TERMINAL_WIDTH", "_ASCII_BANNER"]
    assert [getattr(vessomark, n) for n in names] == [getattr(orvisk, n) for n in names]
