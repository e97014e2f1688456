#pragma once

// The data path's side of the chaos loss model: whether one datagram is
// dropped and how long it is held back. Called per datagram: no allocation,
// no lock, at most two random draws.

#include <chrono>
#include <cstdint>

#include "networking/overlay-protocol/chaos_loss.hpp"

namespace tolv::overlay_protocol {

// Uniform random bits. The data path draws from the calling thread's own
// generator (thread_chaos_random); tests script the draws.
class ChaosRandom {
 public:
  virtual ~ChaosRandom() = default;
  virtual std::uint32_t next_u32() = 0;
  virtual std::uint64_t next_u64() = 0;
};

// A fast generator per thread, seeded once from the system's entropy.
ChaosRandom& thread_chaos_random();

// The rule's decision for a datagram at `now`: off never drops; an
// independent percentage p drops when a uniform draw from [0, 100) is below
// p (no draw for p = 0 or p >= 100); a periodic window drops inside this
// period's window counted from `start`.
bool chaos_loss_should_drop(const ChaosLoss& loss, std::chrono::steady_clock::time_point start,
                            std::chrono::steady_clock::time_point now, ChaosRandom& random = thread_chaos_random());

// A latency plus a half-normal jitter: latency + min(|z|, 3) * jitter in
// milliseconds, converted through whole microseconds. Zero when both are
// zero; exactly the latency without jitter. Never below the latency, never
// above latency + 3 * jitter.
std::chrono::nanoseconds chaos_delay(std::uint16_t latency_ms, std::uint16_t jitter_ms,
                                     ChaosRandom& random = thread_chaos_random());

}  // namespace tolv::overlay_protocol
