#pragma once
// The icons of the tray: the source icon captured once at the tray's size, and the 65
// frames made from it up front (greyscale, 32 amber, 32 blue), so that an animation tick
// only picks a handle that already exists.
//
// Linux stands in for the system's icons with `IconImage`: BGRA pixels, top row first,
// and the icon's transparency mask (one byte per pixel, 255 where transparent) when it
// has one. Drawing an icon scales it by nearest neighbour.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ui/tunnel-icon/tray_icon_overlay.hpp"

namespace tolv::tunnel_icon {

struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra{};  // width*height*4
  std::vector<std::uint8_t> mask{};  // width*height, or empty: no mask
};

using IconHandle = const IconImage*;

// An icon handle and whether its holder destroys it. Stock icons are never owned.
class TrayIcon {
 public:
  TrayIcon() = default;
  static TrayIcon owned(std::unique_ptr<IconImage> image);
  static TrayIcon borrowed(IconHandle handle);

  [[nodiscard]] IconHandle handle() const { return handle_; }
  [[nodiscard]] bool is_owned() const { return owned_ != nullptr; }

 private:
  std::unique_ptr<IconImage> owned_;
  IconHandle handle_ = nullptr;
};

struct TrayIconFrames {
  std::array<TrayIcon, kTrayIconSteps> amber;
  std::array<TrayIcon, kTrayIconSteps> blue;
  TrayIcon greyscale;
};

// s x s BGRA pixels to draw into.
struct TraySurface {
  std::uint32_t size = 0;
  std::vector<std::uint8_t> pixels{};
};

enum class DrawIconFlags : std::uint8_t { Normal, Mask };

[[nodiscard]] std::expected<TraySurface, std::string> create_tray_surface(std::uint32_t size);
// Clears the surface, then draws `icon` scaled to it: its colours and alpha (Normal), or
// its mask as white where transparent and black elsewhere, alpha 0 (Mask).
void draw_icon_into_surface(TraySurface& surface, const IconImage& icon, DrawIconFlags flags);

// The icon at size s (1..256) with the overlay of `mode` and `step`; owned.
[[nodiscard]] std::expected<TrayIcon, std::string> build_tray_icon_frame(const std::vector<std::uint8_t>& pixels,
                                                                        std::uint32_t size, TrayIconMode mode,
                                                                        std::uint32_t step);

// Captures `source` at size s (an icon without alpha takes it from its mask) and builds
// every frame. Error: "invalid tray icon dimensions" for s = 0 or above 256.
[[nodiscard]] std::expected<TrayIconFrames, std::string> render_tray_icon_frames(const IconImage& source,
                                                                                std::uint32_t size);

// The handle to show: greyscale, the source itself, or the step's amber or blue frame.
// A step of 32 or more is a broken invariant.
[[nodiscard]] IconHandle select_tray_icon_frame(const TrayIconFrames& frames, IconHandle source, TrayIconMode mode,
                                                std::uint32_t step);

// The ".ico" entry of width `size`, else the next larger one, else the largest, scaled to
// `size`; 32-bit and masked 24-bit bitmaps and PNG entries are read.
[[nodiscard]] std::expected<std::unique_ptr<IconImage>, std::string> load_ico_file(const std::filesystem::path& path,
                                                                                 std::uint32_t size);

// The same from the file's bytes.
[[nodiscard]] std::expected<std::unique_ptr<IconImage>, std::string> decode_ico(std::span<const std::uint8_t> bytes,
                                                                              std::uint32_t size);

// An 8-bit RGB or RGBA, non-interlaced PNG image (an ".ico" entry, or test data).
[[nodiscard]] std::expected<IconImage, std::string> decode_png_image(std::span<const std::uint8_t> bytes);

// The built-in stand-in for the system's application icon; lives for the process.
[[nodiscard]] IconHandle stock_application_icon();

}  // namespace tolv::tunnel_icon
