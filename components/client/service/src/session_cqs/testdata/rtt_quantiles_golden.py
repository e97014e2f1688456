#!/usr/bin/env python3
"""Writes the endpoint RTTs a session CQS test folds and the RTT quantiles its
window record must show, computed independently of the C++ code: the slot
arithmetic of an HDR histogram with lowest value 1 us, highest 10,000,000 us
and 3 significant digits, and a quantile q read as the slot of the
ceil(q * count)-th smallest value (at least the first), given as that slot's
highest equivalent value.

    python3 rtt_quantiles_golden.py > rtt_quantiles_golden.txt

Output: a line "values N", N lines of RTTs in microseconds, then one line
"quantile Q MS" for each of 0.5, 0.95 and 0.99 (MS = the value in us / 1000).
"""

import math

LOWEST, HIGHEST, DIGITS = 1, 10_000_000, 3
UNIT = int(math.floor(math.log2(LOWEST)))
HALF_MAG = max(math.ceil(math.log2(2 * 10 ** DIGITS)), 1) - 1
SUB_COUNT = 2 ** (HALF_MAG + 1)


def bucket_of(value):
    bucket = 0
    while (value >> (bucket + UNIT)) >= SUB_COUNT:
        bucket += 1
    return bucket


def highest_equivalent(value):
    shift = bucket_of(value) + UNIT
    return ((value >> shift) << shift) + (1 << shift) - 1


def values():
    """RTTs from 1 us to the highest value, most of them around a game's 10..80 ms."""
    out = [1, 2, 999, 1_000, 1_001, 2_047, 2_048, 2_049, HIGHEST]
    state = 12345
    while len(out) < 1000:
        state = (state * 1103515245 + 12345) % 2 ** 31
        if len(out) % 50 == 0:
            out.append(state % HIGHEST + 1)
        else:
            out.append(10_000 + state % 70_000)
    return out


def main():
    vs = values()
    lines = ["values %d" % len(vs)] + [str(v) for v in vs]
    ordered = sorted(vs)
    for q in (0.5, 0.95, 0.99):
        rank = max(1, math.ceil(q * len(ordered)))
        lines.append("quantile %s %s" % (q, repr(highest_equivalent(ordered[rank - 1]) / 1000)))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
