#pragma once
// The tray icon's pixel overlay: greyscale when off, an amber square ring with a bright
// head running clockwise, or a blue ring pulsing in brightness. Pure: no platform.
//
// Pixels are s x s, top row first, 4 bytes each in the order blue, green, red, alpha.
// The ring is computed in 32-bit floats in one fixed order of operations, so every build
// draws the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolv::tunnel_icon {

enum class TrayIconMode : std::uint8_t { Greyscale = 0, Unchanged = 1, AmberRunning = 2, BluePulse = 3 };

inline constexpr std::uint32_t kMaxTrayIconSize = 256;
inline constexpr std::uint32_t kTrayIconSteps = 32;

// A new buffer with the overlay of `mode` at `step` (its low five bits) applied; any mode
// value other than 0, 2 and 3 leaves the pixels as they are. `pixels` must hold s*s*4 bytes.
[[nodiscard]] std::vector<std::uint8_t> apply_tray_icon_overlay(std::span<const std::uint8_t> pixels,
                                                               std::uint32_t size, TrayIconMode mode,
                                                               std::uint32_t step);

}  // namespace tolv::tunnel_icon
