#!/usr/bin/env python3
"""Repeats `make bench-daemon` in its normal and its pinned mode and tabulates the runs together.

    python3 bench/daemon_runs.py run DIR [RUNS]   runs both modes RUNS times (3 unless told), one
                                                  after the other, writing DIR/run<N>-<mode>.txt,
                                                  then prints the summary
    python3 bench/daemon_runs.py summary DIR      prints the summary of the runs already in DIR

The summary has one table per table of bench-daemon (the directory store, the Redis store, the
pinned mode): each figure's value in every run, their median, the median of its floor and the
median of the runs' own ratios to their floors, so that a change can be held against the spread
of the runs. The make runs inherit this process's CPU affinity: start it under taskset to narrow
it, as for `make bench-daemon`. Each run is bounded by the benchmark script's own limits.
"""
import pathlib
import re
import statistics
import subprocess
import sys

MODES = (("normal", "0"), ("pinned", "1"))
TITLES = {"normal": ("Directory store", "Redis store"), "pinned": ("Pinned, directory store",)}
NUMBER = re.compile(r"[-+]?\d+(?:\.\d+)?")


def number(cell):
    """The first number in a table cell, or None when there is none ('-', 'no take succeeded')."""
    match = NUMBER.search(cell)
    return float(match.group()) if match else None


def decimals(cells):
    """The most digits after the point among the cells' first numbers, to print a median alike."""
    found = [NUMBER.search(cell) for cell in cells]
    return max((len(m.group().partition(".")[2]) for m in found if m), default=0)


def unit(cell):
    """The word right after a cell's leading number ('us', 'ms', 'MiB'), or ''."""
    match = re.match(r"\s*[-+]?\d+(?:\.\d+)?\s*([A-Za-z]+)?", cell)
    return (match.group(1) or "") if match else ""


def tables(path):
    """The tables of one bench-daemon output: lists of rows, each a list of its cells."""
    found, current = [], None
    for line in path.read_text().splitlines():
        if line.startswith("| figure"):
            current = []
            found.append(current)
        elif line.startswith("| ---"):
            continue
        elif line.startswith("|") and current is not None:
            current.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        else:
            current = None
    return found


def shown(value, places):
    return "-" if value is None else f"{value:.{places}f}"


def median_of(values):
    known = [value for value in values if value is not None]
    return statistics.median(known) if known else None


def summary(directory):
    for mode, _ in MODES:
        paths = sorted(directory.glob(f"run*-{mode}.txt"),
                       key=lambda path: int(NUMBER.search(path.name).group()))
        if not paths:
            continue
        runs = [tables(path) for path in paths]
        for index, title in enumerate(TITLES[mode]):
            if any(len(run) <= index for run in runs):
                print(f"\n{title}: missing from a run\n")
                continue
            print(f"\n{title}\n")
            heads = " | ".join(f"run {n}" for n in range(1, len(runs) + 1))
            print(f"| figure | {heads} | median | floor median | ratio (median of runs) |")
            print("| --- |" + " ---: |" * (len(runs) + 3))
            for row_index, row in enumerate(runs[0][index]):
                rows = [run[index][row_index] for run in runs]
                if any(other[0] != row[0] for other in rows):
                    print(f"| {row[0]} | the runs' rows differ here |")
                    continue
                cells = [[other[column] for other in rows] for column in (1, 2, 3)]
                values = [number(cell) for cell in cells[0]]
                places = decimals(cells[0])
                suffix = f" {unit(row[1])}" if unit(row[1]) else ""
                floor = median_of([number(cell) for cell in cells[1]])
                ratio = median_of([number(cell) for cell in cells[2]])
                if ratio is None:
                    ratio_cell = "-"
                elif row[3].startswith("+"):
                    ratio_cell = f"+{shown(ratio, decimals(cells[2]))} MiB"
                else:
                    ratio_cell = f"{shown(ratio, decimals(cells[2]))}x"
                middle = median_of(values)
                floor_cell = "-"
                if floor is not None:
                    floor_cell = f"{shown(floor, decimals(cells[1]))}{suffix}"
                print(f"| {row[0]} | " + " | ".join(shown(value, places) for value in values) +
                      f" | {shown(middle, places)}{suffix if middle is not None else ''} | " +
                      f"{floor_cell} | {ratio_cell} |")


def run(directory, count):
    directory.mkdir(parents=True, exist_ok=True)
    for number_of_run in range(1, count + 1):
        for mode, pinned in MODES:
            out = directory / f"run{number_of_run}-{mode}.txt"
            print(f"daemon_runs: run {number_of_run} of {count}, {mode} -> {out}", file=sys.stderr)
            with out.open("w") as stream:
                status = subprocess.run(["make", "bench-daemon", f"PINNED={pinned}"],
                                        stdout=stream, stderr=subprocess.STDOUT).returncode
            if status != 0:
                sys.exit(f"daemon_runs: make bench-daemon PINNED={pinned} failed ({status});"
                         f" see {out}")
    summary(directory)


def main():
    arguments = sys.argv[1:]
    if len(arguments) in (2, 3) and arguments[0] == "run":
        run(pathlib.Path(arguments[1]), int(arguments[2]) if len(arguments) == 3 else 3)
    elif len(arguments) == 2 and arguments[0] == "summary":
        summary(pathlib.Path(arguments[1]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
