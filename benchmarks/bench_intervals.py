"""Number intervals read by parse_float_interval beside the backtracking pattern that read them
before, on texts that no interval matches: "[" followed by ".," repeated, a shape that makes the
pattern try every split of every run around every dot.

The kit is timed on 100 KB; the pattern, whose time grows with about the fourth power of the
length, only on texts short enough to finish, per size so that the growth shows.

Run by hand: python3 benchmarks/bench_intervals.py [--rounds N]
"""
import argparse
import re
import timeit

from quillane.metadata.rules import parse_float_interval

PATTERN = r"([\[\(])\s?(\S+\.\S+|\S+)\s?,\s?(\S+\.\S+|\S+)\s?([\]\)])"


def text(size):
    return "[" + ".," * (size // 2)


def kit(s):
    try:
        parse_float_interval("x", s)
    except ValueError:
        pass


def pattern(s):
    re.match(PATTERN, s.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    for size in (100, 200, 400):
        s = text(size)
        t_kit = min(timeit.repeat(lambda: kit(s), number=1, repeat=args.rounds))
        t_re = min(timeit.repeat(lambda: pattern(s), number=1, repeat=args.rounds))
        print(f"{size:>7} B  kit {t_kit * 1e3:9.3f} ms  pattern {t_re * 1e3:10.1f} ms  "
              f"ratio pattern/kit {t_re / t_kit:10.0f}")
    s = text(100_000)
    t_kit = min(timeit.repeat(lambda: kit(s), number=1, repeat=args.rounds))
    print(f"{len(s):>7} B  kit {t_kit * 1e3:9.3f} ms")


if __name__ == "__main__":
    main()
