"""Call cost of C++-bodied methods beside plain Python methods doing the same work.

Run by hand: python3 benchmarks/bench_class_helper.py [--rounds N] [--number N]
"""
import argparse
import timeit

from quillane.metadata.base.meta import Meta


class PyMeta:
    """The same state and checks in plain Python."""

    def __init__(self, name, children=None, num_rows=None):
        if type(name) is not str:
            raise TypeError("name")
        if num_rows is not None and type(num_rows) is not int:
            raise TypeError("num_rows")
        self.name = name
        self.num_rows = num_rows
        self._children = {c.name: c for c in children} if children is not None else {}

    def __getitem__(self, k):
        if type(k) is not str:
            raise TypeError("k")
        return self._children[k]

    def __len__(self):
        return len(self._children)

    def convert_df_for_children(self, df):
        return None


def best_ns(stmt, env, number, rounds):
    timer = timeit.Timer(stmt, globals=env)
    timer.timeit(number)  # warm-up
    return min(timer.repeat(rounds, number)) / number * 1e9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args()
    cpp = Meta("root", children=[Meta("a"), Meta("b")])
    py = PyMeta("root", children=[PyMeta("a"), PyMeta("b")])
    cases = [
        ("m.convert_df_for_children(None)", "empty method, one argument"),
        ("m.__len__()", "len, no arguments"),
        ("m.__getitem__('a')", "lookup with an exact-str argument"),
        ("m['a']", "subscript through the slot"),
        ("C('x', num_rows=3)", "construction with keyword"),
    ]
    print(f"{'case':40} {'C++ ns':>8} {'Python ns':>10} {'ratio':>6}")
    for stmt, label in cases:
        c = best_ns(stmt, {"m": cpp, "C": Meta}, args.number, args.rounds)
        p = best_ns(stmt, {"m": py, "C": PyMeta}, args.number, args.rounds)
        print(f"{label:40} {c:8.1f} {p:10.1f} {c / p:6.2f}")


if __name__ == "__main__":
    main()
