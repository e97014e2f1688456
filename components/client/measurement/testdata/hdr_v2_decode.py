#!/usr/bin/env python3
"""Reads an HdrHistogram interval log and prints, per histogram line,

    tag=<tag> count=<total count> max=<max> digits=<d> lowest=<l> highest=<h> max_column=<text>

decoding each histogram from the published V2 format on its own: base64,
the compressed header (cookie base 0x1c849304, deflated length), zlib, the
V2 header (cookie base 0x1c849303, payload length, normalizing offset,
significant digits, lowest, highest, conversion ratio) and the ZigZag LEB128
counts in which a negative number is a run of empty slots. The max is the
highest value equivalent to the highest non-empty slot.
"""

import base64
import math
import struct
import sys
import zlib

COMPRESSED_COOKIE_BASE = 0x1C849304
COOKIE_BASE = 0x1C849303


def cookie_base(cookie):
    return cookie & ~0xF0


def read_zigzag(data, pos):
    """One ZigZag LEB128 number: 7 bits per byte for 8 bytes, then 8."""
    value = 0
    shift = 0
    for i in range(9):
        byte = data[pos]
        pos += 1
        if i == 8:
            value |= byte << 56
            break
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte & 0x80 == 0:
            break
    value &= (1 << 64) - 1
    signed = (value >> 1) ^ -(value & 1)
    return signed, pos


class Layout:
    def __init__(self, lowest, digits):
        single_unit = 2 * 10 ** digits
        count_magnitude = math.ceil(math.log2(single_unit))
        self.half_magnitude = max(count_magnitude, 1) - 1
        self.unit_magnitude = int(math.floor(math.log2(lowest)))
        self.sub_bucket_count = 2 ** (self.half_magnitude + 1)
        self.half_count = self.sub_bucket_count // 2

    def value_at(self, index):
        bucket = (index >> self.half_magnitude) - 1
        sub = (index & (self.half_count - 1)) + self.half_count
        if bucket < 0:
            sub -= self.half_count
            bucket = 0
        return sub << (bucket + self.unit_magnitude)

    def highest_equivalent(self, value):
        # Bucket of the value: the one whose sub-bucket index fits.
        bucket = 0
        while (value >> (bucket + self.unit_magnitude)) >= self.sub_bucket_count:
            bucket += 1
        sub = value >> (bucket + self.unit_magnitude)
        lowest = sub << (bucket + self.unit_magnitude)
        width = 1 << (bucket + self.unit_magnitude)
        return lowest + width - 1


def decode(b64):
    raw = base64.b64decode(b64, validate=True)
    cookie, length = struct.unpack(">iI", raw[:8])
    if cookie_base(cookie & 0xFFFFFFFF) != COMPRESSED_COOKIE_BASE:
        raise ValueError("not a compressed V2 histogram: cookie %08x" % (cookie & 0xFFFFFFFF))
    plain = zlib.decompress(raw[8:8 + length])
    cookie, payload_len, offset, digits, lowest, highest, ratio = struct.unpack(">iiiiqqd", plain[:40])
    if cookie_base(cookie & 0xFFFFFFFF) != COOKIE_BASE:
        raise ValueError("not a V2 histogram: cookie %08x" % (cookie & 0xFFFFFFFF))
    if offset != 0 or ratio != 1.0:
        raise ValueError("unexpected normalizing offset or ratio")
    payload = plain[40:40 + payload_len]
    if len(payload) != payload_len:
        raise ValueError("payload shorter than its length")
    counts = []
    pos = 0
    while pos < len(payload):
        n, pos = read_zigzag(payload, pos)
        if n < 0:
            counts.extend([0] * (-n))
        else:
            counts.append(n)
    layout = Layout(lowest, digits)
    total = sum(counts)
    top = max((i for i, c in enumerate(counts) if c), default=None)
    max_value = 0
    if top is not None and layout.value_at(top) != 0:
        max_value = layout.highest_equivalent(layout.value_at(top))
    return total, max_value, digits, lowest, highest


def main(path):
    with open(path, "r", encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#") or line.startswith('"StartTimestamp"'):
                continue
            tag = ""
            if line.startswith("Tag="):
                tag, line = line[4:].split(",", 1)
            start, length, max_column, b64 = line.split(",")
            total, max_value, digits, lowest, highest = decode(b64)
            print("tag=%s count=%d max=%d digits=%d lowest=%d highest=%d max_column=%s"
                  % (tag, total, max_value, digits, lowest, highest, max_column))


if __name__ == "__main__":
    main(sys.argv[1])
