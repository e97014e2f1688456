#!/usr/bin/env python3
"""Writes the expected percentile text of the known histogram used by
hdr_histogram_test (bounds 10..1e9 ns, 3 digits; values 100, 200, ..., 10000
once each, 1,000,000 twice, 1,000,000,000 once), computed independently of
the C++ code: bucket arithmetic from the HdrHistogram layout, the quantile
walk with 5 ticks per half distance, and the table layout.

    python3 hdr_percentile_golden.py > percentile_golden.txt
"""

import math

LOWEST, DIGITS = 10, 3
UNIT = int(math.floor(math.log2(LOWEST)))
HALF_MAG = max(math.ceil(math.log2(2 * 10 ** DIGITS)), 1) - 1
SUB_COUNT = 2 ** (HALF_MAG + 1)


def bucket_of(value):
    bucket = 0
    while (value >> (bucket + UNIT)) >= SUB_COUNT:
        bucket += 1
    return bucket


def lowest_equivalent(value):
    b = bucket_of(value)
    return (value >> (b + UNIT)) << (b + UNIT)


def width(value):
    return 1 << (bucket_of(value) + UNIT)


def highest_equivalent(value):
    return lowest_equivalent(value) + width(value) - 1


def median_equivalent(value):
    return lowest_equivalent(value) + (width(value) >> 1)


def known_values():
    values = [100 * i for i in range(1, 101)]
    values += [1_000_000, 1_000_000, 1_000_000_000]
    return values


def main():
    # Slots keyed by their lowest equivalent value, in value order.
    slots = {}
    for v in known_values():
        key = lowest_equivalent(v)
        slots[key] = slots.get(key, 0) + 1
    ordered = sorted(slots.items())
    total = sum(c for _, c in ordered)

    lines = ["%12s %14s %10s %14s\n\n" % ("Value", "Percentile", "TotalCount", "1/(1-Percentile)")]
    to = 0.0
    running = 0
    done = False
    for low, count in ordered:
        running += count
        while not done and running / total >= to:
            inverse = "%14s" % "inf" if to == 1.0 else "%14.2f" % (1.0 / (1.0 - to))
            lines.append("%12.3f %14.9f %10d %s\n" % (float(highest_equivalent(low)), to, running, inverse))
            if to == 1.0:
                done = True
                break
            halvings = int(math.log2(1.0 / (1.0 - to)))
            step = 1.0 / (5 * 2 ** (halvings + 1))
            nxt = to + step
            to = 1.0 if nxt == to else nxt

    mean_total = 0.0
    for low, count in ordered:
        mean_total += float(median_equivalent(low)) * float(count)
    mean = mean_total / total
    dev_total = 0.0
    for low, count in ordered:
        d = float(median_equivalent(low)) - mean
        dev_total += d * d * float(count)
    std = math.sqrt(dev_total / total)
    max_value = highest_equivalent(ordered[-1][0])
    lines.append("\n#[Mean    = %12.3f, StdDeviation   = %12.3f]\n" % (mean, std))
    lines.append("#[Max     = %12.3f, Total count    = %12d]\n" % (float(max_value), total))
    print("".join(lines), end="")


if __name__ == "__main__":
    main()
