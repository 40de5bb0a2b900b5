#!/usr/bin/env python3
"""Where a build's time went, from ninja's log of it (BUILD/.ninja_log).

    python3 scripts/build-profile.py build [--top N]

Prints the compile seconds by target and the longest steps, and how many steps ran in each stretch of the
build: the stretches where fewer steps ran than there were jobs are the ones a shorter chain would shorten.
A step's seconds are wall seconds under whatever else the machine ran; the shares between them hold better.
"""
import argparse
import collections
import os
import re


def read_log(build):
    steps = {}
    with open(os.path.join(build, ".ninja_log")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 5:
                continue
            start, end, _, output, _ = parts[:5]
            # A later run of the same output replaces the earlier one.
            steps[output] = (int(start) / 1000.0, int(end) / 1000.0)
    # Only the last build: the log keeps earlier ones whose times restart at zero.
    return steps


def target_of(output):
    m = re.match(r"CMakeFiles/([^/]+)\.dir/", output)
    if m:
        return m.group(1)
    return "(link and other steps)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("--slice", type=float, default=20.0, help="seconds per stretch of the timeline")
    a = ap.parse_args()
    steps = read_log(a.build)
    if not steps:
        print("no steps in the log")
        return
    total = sum(e - s for s, e in steps.values())
    wall = max(e for _, e in steps.values()) - min(s for s, _ in steps.values())
    print(f"{len(steps)} steps, {total:.0f} step-seconds in {wall:.0f} s of wall time")
    by_target = collections.Counter()
    count = collections.Counter()
    for out, (s, e) in steps.items():
        by_target[target_of(out)] += e - s
        count[target_of(out)] += 1
    print("\nby target (step-seconds, steps):")
    for t, sec in by_target.most_common(a.top):
        print(f"  {sec:8.0f}  {count[t]:4d}  {t}")
    print("\nlongest steps:")
    for out, (s, e) in sorted(steps.items(), key=lambda kv: kv[1][0] - kv[1][1])[: a.top]:
        print(f"  {e - s:7.1f}  {s:7.1f}-{e:7.1f}  {out}")
    print(f"\nsteps running, averaged over each {a.slice:.0f} s:")
    t = 0.0
    while t < wall:
        busy = 0.0
        for s, e in steps.values():
            busy += max(0.0, min(e, t + a.slice) - max(s, t))
        print(f"  {t:6.0f}s  {busy / a.slice:5.1f}")
        t += a.slice
    print("\nthe last steps to end:")
    for out, (s, e) in sorted(steps.items(), key=lambda kv: -kv[1][1])[:15]:
        print(f"  {s:7.1f}-{e:7.1f}  {out}")


if __name__ == "__main__":
    main()
