#!/usr/bin/env python3
"""Independent witness for the chaos seed and burst-offset tests.

Written straight from the arithmetic (Python integers, explicit 2^64 masks), not
from the C++ code. Run it to print the values that chaos_state_test.cpp and
chaos_loss_test.cpp hold in their golden tables:

    python3 chaos_golden.py
"""

M = (1 << 64) - 1
G = 0x9E3779B97F4A7C15


def finalise(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & M
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & M
    return z


def P(z):  # SplitMix64 step: add the golden increment, then mix
    return finalise((z + G) & M)


def F(z):
    p = P(z)
    return p ^ (p >> 31)


def fold(z):
    return z ^ (z >> 31)


LOSS_SCH = int.from_bytes(b"loss-sch", "big")


def s2_of(launch, revision, client):
    s1 = fold(P(launch ^ LOSS_SCH) ^ P(revision))
    return fold(P(s1) ^ P(client))


def client_seed(launch, revision, client):
    s2 = s2_of(launch, revision, client)
    return F(0x910A2DEC89025CC1 ^ F(0x1D0B14E4DB018FED ^ F(0xE220A8397B1DCDAF ^ F(s2))))


def path_seeds(launch, revision, client, route_id):
    s3 = fold(P(s2_of(launch, revision, client)) ^ P(route_id))
    base = F(0x910A2DEC89025CC1 ^ F(s3))
    return F(0x910A2DEC89025CC1 ^ base), F(0x975835DE1C9756CE ^ base)


def mix(z):  # the data plane's finaliser, with the last xor-shift
    z = finalise(z)
    return z ^ (z >> 31)


def window_offset(period_ns, window_ns, seed, index):
    n = period_ns - window_ns + 1
    x = mix(((seed ^ mix((index + G) & M)) + G) & M)
    threshold = ((1 << 64) - n) % n
    m = x * n
    while (m & M) < threshold:
        x = mix((x + G) & M)
        m = x * n
    return m >> 64


MS = 1_000_000

if __name__ == "__main__":
    assert LOSS_SCH == 0x6C6F73732D736368
    cases = [
        (0, 0, 0),
        (0x0123456789ABCDEF, 5, 42),
        (M, M, M),
        (0xDEADBEEFCAFEF00D, 1, 0x1122334455667788),
    ]
    print("client seeds (launch, revision, client) -> seed")
    for launch, rev, client in cases:
        print(f"  {{0x{launch:016X}ull, {rev}ull, 0x{client:016X}ull, 0x{client_seed(launch, rev, client):016X}ull}},")
    print("path seeds (launch, revision, client, route) -> outbound, inbound")
    for launch, rev, client in cases:
        for route in (0, 7, 8):
            out, inn = path_seeds(launch, rev, client, route)
            print(f"  {{0x{launch:016X}ull, {rev}ull, 0x{client:016X}ull, {route}ull, 0x{out:016X}ull, 0x{inn:016X}ull}},")
    print("burst offsets in ms-scale periods (period ms, window ms, seed) -> offsets of periods 0..5 in ns")
    for period, window, seed in [(100, 10, 0), (100, 10, client_seed(0x0123456789ABCDEF, 5, 42)),
                                 (1000, 1000, 12345), (1000, 1, M), (3, 2, 99)]:
        offs = [window_offset(period * MS, window * MS, seed, i) for i in range(6)]
        print(f"  {{{period}, {window}, 0x{seed:016X}ull, {{{', '.join(str(o) + 'ull' for o in offs)}}}}},")
