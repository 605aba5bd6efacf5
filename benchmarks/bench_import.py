"""Import times of the package's entry points, each in a fresh interpreter, beside the eager
import of the synthesizers (quillane.complex, which loads TensorFlow): what `import quillane`
cost when the root package loaded everything.

Run by hand: python3 benchmarks/bench_import.py [--rounds N]
"""
import argparse
import os
import subprocess
import sys
import time

MODULES = ["quillane", "quillane.metadata", "quillane.model", "quillane.util",
           "quillane.privacy.masking"]
BASELINE = "quillane.complex"


def seconds(module, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", f"import {module}"], check=True,
                       capture_output=True, env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    base = seconds(BASELINE, args.rounds)
    print(f"{BASELINE:<26} {base:6.2f} s  (baseline)")
    for module in MODULES:
        t = seconds(module, args.rounds)
        print(f"{module:<26} {t:6.2f} s  ratio baseline/this {base / t:5.1f}")


if __name__ == "__main__":
    main()
