"""Times Python's subprocess.run of `git --version`, one run per request.

The benchmark writes one line to standard input per run it wants and reads
back the nanoseconds that run took, so that Python's runs interleave with the
other contenders and the interpreter's start-up stays out of the figures.
"""
import subprocess
import sys
import time


def main():
    while True:
        line = sys.stdin.readline()
        if not line:
            return
        start = time.perf_counter_ns()
        subprocess.run(["git", "--version"], capture_output=True, timeout=30)
        took = time.perf_counter_ns() - start
        sys.stdout.write(f"{took}\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
