#!/usr/bin/python3
"""Writes the tray icon goldens: for each test source (opaque, half-transparent, mask-only)
and size, one PNG strip of the 65 frames (greyscale, amber steps 0-31, blue steps 0-31),
s pixels high and 65*s wide, RGBA.

Independent of the C++ renderer: the ring is computed here in numpy float32 scalars with
libm's cosf and atan2f called through ctypes, in the order of operations the renderer
documents. Run with /usr/bin/python3 (python3-numpy) from this folder:

    /usr/bin/python3 make_goldens.py
"""

import ctypes
import math
import os
import struct
import sys
import zlib

import numpy as np

F = np.float32
libm = ctypes.CDLL("libm.so.6")
libm.cosf.restype = ctypes.c_float
libm.cosf.argtypes = [ctypes.c_float]
libm.atan2f.restype = ctypes.c_float
libm.atan2f.argtypes = [ctypes.c_float, ctypes.c_float]

SIZES = (16, 20, 24, 64)
TURN = F(6.2831855)


def cosf(x):
    return F(libm.cosf(float(x)))


def atan2f(y, x):
    return F(libm.atan2f(float(y), float(x)))


def fmodf(a, b):
    return F(np.fmod(F(a), F(b)))


def round_sat(x):
    """Half away from zero, negative and NaN to 0."""
    x = float(x)
    if math.isnan(x) or x <= 0.0:
        return 0
    return int(math.floor(x + 0.5))


def source(kind, s):
    """BGRA rows, and the mask (255 transparent) for the mask-only source."""
    px = []
    mask = []
    for y in range(s):
        for x in range(s):
            b = (x * 29 + y * 7) % 256
            g = (x * 5 + y * 31) % 256
            r = (x * 17 + y * 23 + 101) % 256
            if kind == "opaque":
                a = 255
            elif kind == "half-transparent":
                a = (x * 41 + y * 19) % 256
            else:
                a = 0
            px.append([b, g, r, a])
            mask.append(255 if (x + y) % 3 == 0 else 0)
    return px, mask


def captured(kind, s):
    """The pixels as the renderer captures them: without any alpha, the mask gives it."""
    px, mask = source(kind, s)
    if any(p[3] != 0 for p in px):
        return px
    out = []
    for p, m in zip(px, mask):
        if m == 255:
            out.append([0, 0, 0, 0])
        else:
            out.append([p[0], p[1], p[2], 255 - m])
    return out


def greyscale(px):
    out = []
    for b, g, r, a in px:
        lum = (19 * b + 183 * g + 54 * r) >> 8
        v = 55 * lum // 100
        out.append([v, v, v, a])
    return out


def ring(px, s, running, step):
    S = F(s)
    c = F(F(0.5) * S)
    r = F(F(F(F(-0.0625) * S) + c) + F(-0.5))
    h = F(F(max(F(S * F(0.03125)), F(1.0)) * F(0.5)) + F(0.5))
    t = F(F(step & 31) * F(0.03125))
    p = F(F(F(F(0.5) - F(cosf(F(TURN * t)) * F(0.5))) * F(0.65)) + F(0.35))
    colour = (255.0, 196.0, 0.0) if running else (0.0, 153.0, 255.0)  # R, G, B
    out = [list(q) for q in px]
    for y in range(s):
        dy = F(F(F(y) + F(0.5)) - c)
        for x in range(s):
            dx = F(F(F(x) + F(0.5)) - c)
            m = max(F(abs(dx)), F(abs(dy)))
            a = F(h - F(abs(F(m - r))))
            a = max(a, F(0.0))
            a = min(a, F(1.0))
            A = min(round_sat(F(a * F(255.0))), 255)
            if running:
                u = F(F(atan2f(dy, dx) / TURN) + F(0.25))
                u = fmodf(u, F(1.0))
                if u < 0:
                    u = F(u + F(1.0))
                v = fmodf(F(t - u), F(1.0))
                if v < 0:
                    v = F(v + F(1.0))
                o = F(F(max(F(F(v * F(-3.0)) + F(1.0)), F(0.0)) * F(0.7)) + F(0.3))
            else:
                o = p
            q = out[y * s + x]
            for channel, K in ((0, colour[2]), (1, colour[1]), (2, colour[0])):
                k = min(round_sat(F(F(K) * o)), 255)
                q[channel] = (k * A + q[channel] * (255 - A) + 127) // 255
            q[3] = A + (q[3] * (255 - A) + 127) // 255
    return out


def png(width, height, rgba_rows):
    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for kind in ("opaque", "half-transparent", "mask-only"):
        for s in SIZES:
            px = captured(kind, s)
            frames = [greyscale(px)]
            frames += [ring(px, s, True, step) for step in range(32)]
            frames += [ring(px, s, False, step) for step in range(32)]
            rows = []
            for y in range(s):
                row = []
                for frame in frames:
                    for x in range(s):
                        b, g, r, a = frame[y * s + x]
                        row += [r, g, b, a]
                rows.append(row)
            name = os.path.join(here, "tray-frames-%s-%d.png" % (kind, s))
            with open(name, "wb") as f:
                f.write(png(65 * s, s, rows))
            print(name, file=sys.stderr)


if __name__ == "__main__":
    main()
