/*
 * Produces the tray icon's per-mode pixels from a BGRA buffer. apply_tray_icon_overlay checks the
 * buffer size, copies it, and picks greyscale or ring (running or pulsing) from the mode's raw
 * byte. ring measures each pixel's Chebyshev distance from the centre, so the ring is a square
 * outline. It turns that distance into a 0..255 coverage and composites a brightness-scaled colour
 * over the pixel with blend and an alpha "over" rule. saturating_round is the single
 * float-to-integer path, so every coverage and colour is rounded and clamped the same way.
 */
#include "ui/tunnel-icon/tray_icon_overlay.hpp"

#include <algorithm>
#include <cmath>

#include "util/invariant.hpp"

namespace tolv::tunnel_icon {
namespace {

constexpr float kTurn = 6.2831855f;

// Round half away from zero, then to an integer; negative and NaN give 0.
std::uint32_t saturating_round(float x) {
  const float r = std::round(x);
  if (!(r > 0.0f)) return 0;
  if (r >= 4294967295.0f) return 4294967295U;
  return static_cast<std::uint32_t>(r);
}

void greyscale(std::vector<std::uint8_t>& px) {
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
    // The weights 19, 183 and 54 on B, G and R sum to 256, so the shift keeps the result in
    // 0..255. The value is then dimmed to 55%: white gives 255, then 140. Alpha is not touched.
    const std::uint32_t l = (19U * px[i] + 183U * px[i + 1] + 54U * px[i + 2]) >> 8;
    const auto g = static_cast<std::uint8_t>(55U * l / 100U);
    px[i] = g;
    px[i + 1] = g;
    px[i + 2] = g;
  }
}

std::uint8_t blend(std::uint32_t k, std::uint32_t a, std::uint32_t c) {
  // Rounded integer mix from c towards k by a/255: a = 255 gives k exactly and a = 0 gives c
  // unchanged.
  return static_cast<std::uint8_t>((k * a + c * (255U - a) + 127U) / 255U);
}

void ring(std::vector<std::uint8_t>& px, std::uint32_t size, bool running, std::uint32_t step) {
  const float s = static_cast<float>(size);
  const float c = 0.5f * s;
  // Ring radius r and half-width h. At s = 16, r is 6.5 and h is 1, so only pixel centres exactly
  // 6.5 from the centre get full coverage, and pixels one further out get none.
  const float r = (-0.0625f * s + c) + (-0.5f);
  const float h = std::max(s * 0.03125f, 1.0f) * 0.5f + 0.5f;
  const float t = static_cast<float>(step & 31U) * 0.03125f;
  // The pulse brightness is 0.35 at step 0, rises to 1.0 at step 16, and falls back. Steps 8 and
  // 24 both give 0.675.
  const float p = (0.5f - std::cos(kTurn * t) * 0.5f) * 0.65f + 0.35f;
  // (R, G, B) of the ring.
  const float colour[3] = {running ? 255.0f : 0.0f, running ? 196.0f : 153.0f, running ? 0.0f : 255.0f};

  for (std::uint32_t y = 0; y < size; ++y) {
    const float dy = (static_cast<float>(y) + 0.5f) - c;
    for (std::uint32_t x = 0; x < size; ++x) {
      const float dx = (static_cast<float>(x) + 0.5f) - c;
      const float m = std::max(std::fabs(dx), std::fabs(dy));
      float a = h - std::fabs(m - r);
      a = std::max(a, 0.0f);
      a = std::min(a, 1.0f);
      const std::uint32_t coverage = std::min(saturating_round(a * 255.0f), 255U);
      if (coverage == 0) continue;  // off the ring: the pixel keeps its exact value
      float o = p;
      if (running) {
        // u is the pixel's angle as a fraction of a turn, 0 at twelve o'clock and growing
        // clockwise because y grows downward. v is how far the pixel trails the head at t.
        // Brightness falls from 1 to the base 0.3 over the third of a turn behind the head.
        float u = std::atan2(dy, dx) / kTurn + 0.25f;
        u = std::fmod(u, 1.0f);
        if (u < 0.0f) u += 1.0f;
        float v = std::fmod(t - u, 1.0f);
        if (v < 0.0f) v += 1.0f;
        o = std::max(v * (-3.0f) + 1.0f, 0.0f) * 0.7f + 0.3f;
      }
      std::uint8_t* pixel = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      for (int channel = 0; channel < 3; ++channel) {  // B, G, R in memory
        // colour holds R, G, B, so index 2 - channel matches the B, G, R order in memory.
        const std::uint32_t k = std::min(saturating_round(colour[2 - channel] * o), 255U);
        pixel[channel] = blend(k, coverage, pixel[channel]);
      }
      // The ring's coverage is composited over the old alpha, so an opaque pixel stays 255 and a
      // clear one takes the coverage.
      pixel[3] = static_cast<std::uint8_t>(coverage + (pixel[3] * (255U - coverage) + 127U) / 255U);
    }
  }
}

}  // namespace

std::vector<std::uint8_t> apply_tray_icon_overlay(std::span<const std::uint8_t> pixels, std::uint32_t size,
                                                  TrayIconMode mode, std::uint32_t step) {
  if (pixels.size() != static_cast<std::size_t>(size) * size * 4) {
    util::invariant_violated("tray icon pixel buffer does not match its size");
  }
  std::vector<std::uint8_t> out(pixels.begin(), pixels.end());
  // Switching on the raw byte sends 1 and any value outside the enumerators to the default, which
  // returns the unchanged copy.
  switch (static_cast<std::uint8_t>(mode)) {
    case 0:
      greyscale(out);
      break;
    case 2:
      ring(out, size, true, step);
      break;
    case 3:
      ring(out, size, false, step);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace tolv::tunnel_icon
