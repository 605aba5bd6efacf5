import math
import random
import re

import pandas as pd
import pytest

from quillane.metadata.rules import (
    Column,
    Value,
    ValueRange,
    parse_date_interval,
    parse_float_interval,
)


@pytest.mark.parametrize(
    ("text", "low", "high", "low_inclusive", "high_inclusive"),
    [
        ("[18, 65)", 18.0, 65.0, True, False),
        ("(1.5,2.5]", 1.5, 2.5, False, True),
        ("  [1 , 2]  ", 1.0, 2.0, True, True),
        ("[ 1, 2 ]", 1.0, 2.0, True, True),
        ("[1, 2]abc", 1.0, 2.0, True, True),
        ("[-inf, 0]", -math.inf, 0.0, True, True),
        ("(1e3,2E-2]", 1000.0, 0.02, False, True),
        ("[5, 1]", 5.0, 1.0, True, True),
        ("[1, 2)", 1.0, 2.0, True, False),
    ],
)
def test_float_intervals(text, low, high, low_inclusive, high_inclusive):
    rule = parse_float_interval("age", text)
    assert isinstance(rule, ValueRange) and rule.v1 == Column("age")
    assert [type(v.value) for v in rule.v2] == [float, float]
    assert ([v.value for v in rule.v2], rule.low_inclusive, rule.high_inclusive) == (
        [low, high],
        low_inclusive,
        high_inclusive,
    )


@pytest.mark.parametrize(
    ("text", "error", "message"),
    [
        ("[1,  2]", ValueError, "Can't match given string '[1,  2]'"),
        ("  1, 2  ", ValueError, "Can't match given string '1, 2'"),
        ("[a, b]", ValueError, "could not convert string to float: 'a'"),
        ("[1,2,3]", ValueError, "could not convert string to float: '1,2'"),
        ("[1, 2)]", ValueError, "could not convert string to float: '2)'"),
    ],
)
def test_float_interval_errors(text, error, message):
    with pytest.raises(error, match=re.escape(message)):
        parse_float_interval("a", text)


def test_date_intervals():
    rule = parse_date_interval("d", "[2020-01-01, 2020-12-31)")
    assert [v.value for v in rule.v2] == [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-12-31")]
    assert (rule.low_inclusive, rule.high_inclusive) == (True, False)
    with pytest.raises(ValueError, match=re.escape("Can't match given string '[2020/01/01, 2020/12/31]'")):
        parse_date_interval("d", "[2020/01/01, 2020/12/31]")
    dotted = parse_date_interval("d", "[01.02.2020, 03.02.2020]", date_fmt="%d.%m.%Y")
    assert dotted.v2[1].value == pd.Timestamp("2020-02-03")
    with pytest.raises(NotImplementedError, match="Timestamp rule values not yet implemented for SQL"):
        rule.to_sql_str()
    assert rule.get_augment_func(inverse=False) == {}


def test_fresh_rules_need_a_meta():
    rule = parse_float_interval("age", "[18, 65]")
    assert rule.to_sql_str() == "age BETWEEN 18.0 AND 65.0"
    with pytest.raises(ValueError, match="Meta is not set"):
        rule.to_pd_str("df")


@pytest.mark.parametrize(
    ("call", "arg", "got"),
    [
        (lambda: parse_float_interval(1, "[1, 2]"), "col", "int"),
        (lambda: parse_float_interval("a", None), "s", "NoneType"),
        (lambda: parse_date_interval("a", "[1, 2]", date_fmt=None), "date_fmt", "NoneType"),
    ],
)
def test_argument_types(incorrect_type, call, arg, got):
    with pytest.raises(TypeError, match=incorrect_type(arg, "str", got)):
        call()


# The number-interval pattern of earlier releases: the reader must accept exactly its texts and
# split them where it did.
_OLD_NUMBER_PATTERN = r"([\[\(])\s?(\S+\.\S+|\S+)\s?,\s?(\S+\.\S+|\S+)\s?([\]\)])"


def _outcome(parse, text):
    try:
        rule = parse(text)
    except ValueError as e:
        return ("error", str(e))
    return (repr([v.value for v in rule.v2]), rule.low_inclusive, rule.high_inclusive)


def _old_parse(text):
    m = re.match(_OLD_NUMBER_PATTERN, text.strip())
    if m is None:
        raise ValueError("Can't match given string '" + text.strip() + "'")
    left, low, high, right = m.groups()
    return ValueRange(Column("x"), [Value(float(low)), Value(float(high))],
                      low_inclusive=left == "[", high_inclusive=right == "]")


def _generated_texts():
    rng = random.Random(7)
    blanks = ["", "", "", "", " ", " ", "  ", "\t", "\u2003"]
    bounds = ["1", "2.5", "-3", "1e3", "inf", "nan", "1.", "1_0", "7", "0.25"] * 3 + [
        ".", "a", ",", "]", ")", "[", "1,2", "2)", "1]", ", "]

    def bound():
        return "".join(rng.choice(bounds) for _ in range(rng.choice([1, 1, 2, 3])))

    texts = ["", "[", "[1,2]", "[,]", "[1,]", "[ ,1]", "[1 ,2 ]x", "((1,2))", "[1,2] ,3]"]
    for _ in range(3000):
        texts.append("".join([
            rng.choice(blanks), rng.choice("[[((]"), rng.choice(blanks), bound(),
            rng.choice(blanks), rng.choice([",", ",", ",", ";"]), rng.choice(blanks), bound(),
            rng.choice(blanks), rng.choice("]])))["), rng.choice(["", "", "x", ")", " ]"]),
        ]))
    return texts


def test_number_intervals_read_as_the_old_pattern():
    for text in _generated_texts():
        expected = _outcome(_old_parse, text)
        assert _outcome(lambda t: parse_float_interval("x", t), text) == expected, text


def test_long_number_intervals_are_read_in_one_pass(finishes):
    # 100 KB texts that make a backtracking match run for hours
    finishes(
        "from quillane.metadata.rules import parse_float_interval\n"
        "for text in ['[' + '1,' * 50000, '[' + '1.' * 50000 + ']', '[' + ', ' * 50000 + '1]',\n"
        "             '(' + '.,' * 25000 + ' , ' + ').' * 25000]:\n"
        "    try:\n"
        "        parse_float_interval('x', text)\n"
        "    except ValueError:\n"
        "        pass"
    )


# The date-interval pattern of earlier releases, by which the reader must read every text.
def _old_date_parse(text, fmt):
    date_re = re.sub(r"%\w", "[0-9]+", fmt)
    pattern = r"([\[\(])\s?({0})\s?,\s?({0})\s?([\]\)])".replace("{0}", date_re)
    m = re.match(pattern, text.strip())
    if m is None:
        raise ValueError("Can't match given string '" + text.strip() + "'")
    left, low, high, right = m.groups()
    return ValueRange(Column("x"), [Value(pd.to_datetime(low, format=fmt)),
                                    Value(pd.to_datetime(high, format=fmt))],
                      low_inclusive=left == "[", high_inclusive=right == "]")


def _generated_dates():
    rng = random.Random(11)
    formats = ["%Y%m%d", "%Y-%m-%d", "%d.%m.%Y", "%Y0%m", "..%Y", "%Y%m.", "%d %m", "%Y\\.%m",
               "%Y,%m", "%y%m%d%H", "x%Yy", "%Y  %m", ""]
    digits = "0123456789"
    for _ in range(1500):
        fmt = rng.choice(formats)
        if rng.random() < 0.4:
            text = rng.choice("[(") + "".join(rng.choice(digits + " ,[]()-./x\t")
                                              for _ in range(rng.randint(0, 25)))
        else:
            dates = ["".join(rng.choice(digits + ".-") for _ in range(rng.randint(1, 10)))
                     for _ in range(2)]
            text = "".join([rng.choice("[("), rng.choice(["", " "]), dates[0],
                            rng.choice(["", " "]), ",", rng.choice(["", " ", "  "]), dates[1],
                            rng.choice(["", " "]), rng.choice("])"), rng.choice(["", "x", "]"])])
        yield text, fmt


def _date_outcome(parse):
    try:
        rule = parse()
    except (ValueError, TypeError) as e:
        return (type(e).__name__, str(e))
    return (repr([v.value for v in rule.v2]), rule.low_inclusive, rule.high_inclusive)


def test_date_intervals_read_as_the_old_pattern():
    for text, fmt in _generated_dates():
        expected = _date_outcome(lambda: _old_date_parse(text, fmt))
        assert _date_outcome(lambda: parse_date_interval("x", text, fmt)) == expected, (text, fmt)


@pytest.mark.parametrize(
    ("fmt", "error", "message"),
    [
        ("(%Y)-%m-%d", ValueError, "too many values to unpack (expected 4)"),
        ("%Y-%m-%d)", re.error, "unbalanced parenthesis"),
    ],
)
def test_date_formats_with_pattern_syntax_are_matched_as_patterns(fmt, error, message):
    with pytest.raises(error, match=re.escape(message)):
        parse_date_interval("d", "[2020-01-01, 2020-12-31)", fmt)


def test_long_date_intervals_are_read_in_one_pass(capped):
    # directives that meet make a backtracking match take minutes for 200 characters
    out = capped(
        "from quillane.metadata.rules import parse_date_interval\n"
        "for text in ['[' + '1' * 5000 + ',' + '1' * 5000, '[' + '2' * 100000,\n"
        "             '[20200101, 20201231' + ' ' * 100000 + ')']:\n"
        "    try:\n"
        "        parse_date_interval('x', text, '%Y%m%d%H%M')\n"
        "    except ValueError as e:\n"
        "        print(str(e)[:28])\n",
        timeout=60,
    )
    assert out == ["Can't match given string '[" + d for d in "122"]
