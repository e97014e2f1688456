/*
 * Reads ".ico" files, choosing one directory entry and decoding it as a bottom-up bitmap or as a
 * PNG into a top-row-first BGRA IconImage with an optional transparency mask, then scales it by
 * nearest neighbour. render_tray_icon_frames draws that image onto a TraySurface at the tray size.
 * If the drawn pixels have no alpha at all, it takes alpha from a second, mask-mode drawing. It
 * then builds the greyscale frame and every amber and blue step through the overlay, each one
 * owned by a TrayIcon. select_tray_icon_frame later only hands out handles that those frames
 * already hold.
 */
#include "ui/tunnel-icon/tray_icon.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "util/invariant.hpp"

namespace tolv::tunnel_icon {
namespace {

// This is the same message for every size check, so callers can compare against one text.
constexpr std::string_view kInvalidDimensions = "invalid tray icon dimensions";

// Size 0 is refused, which keeps every surface and scaled image non-empty.
bool valid_size(std::uint32_t size) { return size >= 1 && size <= kMaxTrayIconSize; }

// Assembles `width` bytes, lowest first; callers must already have checked that at + width fits.
// For example, the bytes 0x10 0x00 give 16.
std::uint32_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

// PNG stores its chunk lengths and header fields most significant byte first.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

std::unexpected<std::string> bad_icon(std::string_view why) {
  return std::unexpected(fmt::format("load tray icon: {}", why));
}

// A 32-bit, or 24-bit masked, bottom-up bitmap entry.
std::expected<IconImage, std::string> decode_bitmap_entry(std::span<const std::uint8_t> data) {
  // 40 bytes is the smallest bitmap info header; the width, height, bit count and compression
  // fields are read from inside it.
  if (data.size() < 40) return bad_icon("bitmap header cut off");
  const std::uint32_t header = read_le(data, 0, 4);
  const auto width = static_cast<std::int32_t>(read_le(data, 4, 4));
  // An icon bitmap's height counts its colour rows plus its mask rows, so it must be even, and
  // half of it is the image height.
  const auto double_height = static_cast<std::int32_t>(read_le(data, 8, 4));
  const std::uint32_t bits = read_le(data, 14, 2);
  const std::uint32_t compression = read_le(data, 16, 4);
  // Pixel rows start right after the header, so a header longer than the data cannot be used.
  if (header < 40 || header > data.size()) return bad_icon("bitmap header cut off");
  if (width <= 0 || width > 1024 || double_height <= 0 || double_height / 2 > 1024 || double_height % 2 != 0) {
    return bad_icon("bitmap dimensions");
  }
  if (compression != 0 || (bits != 32 && bits != 24)) return bad_icon("only 32-bit and 24-bit bitmaps are read");
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(double_height / 2);
  // Rows are padded to 4 bytes. At width 16, a 24-bit row is (384 + 31) / 32 × 4 = 48 bytes, and
  // the 1-bit mask row is 4 bytes.
  const std::size_t row = ((w * bits + 31) / 32) * 4;
  const std::size_t mask_row = ((w + 31) / 32) * 4;
  const std::size_t need = header + row * h + mask_row * h;
  // A 32-bit entry may leave its mask out; its alpha carries the transparency then.
  const bool has_mask = data.size() >= need;
  // A 24-bit entry without its mask would have no transparency at all, so it is refused.
  if (!has_mask && (bits != 32 || data.size() < header + row * h)) return bad_icon("bitmap pixels cut off");

  IconImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4), {}};
  if (has_mask) image.mask.resize(static_cast<std::size_t>(w) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Bitmap rows are stored bottom-up, so output row y reads stored row h - 1 - y, for both
    // colours and mask.
    const std::size_t src = header + row * (h - 1 - y);
    const std::size_t msk = header + row * h + mask_row * (h - 1 - y);
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* out = &image.bgra[(static_cast<std::size_t>(y) * w + x) * 4];
      const std::size_t at = src + static_cast<std::size_t>(x) * (bits / 8);
      out[0] = data[at];
      out[1] = data[at + 1];
      out[2] = data[at + 2];
      // 24-bit pixels get alpha 0, which makes render_tray_icon_frames take their transparency
      // from the mask.
      out[3] = bits == 32 ? data[at + 3] : 0;
      if (has_mask) {
        // Mask bits run from the most significant bit, and a set bit means transparent. Pixel x =
        // 9 reads byte 1, shifted by 6.
        const bool transparent = ((data[msk + x / 8] >> (7 - x % 8)) & 1U) != 0;
        image.mask[static_cast<std::size_t>(y) * w + x] = transparent ? 255 : 0;
      }
    }
  }
  return image;
}

// The PNG Paeth predictor picks the neighbour closest to a + b - c, preferring a and then b on
// ties. For a = 10, b = 20, c = 15: p = 15, and the distances 5, 5, 0 pick c.
std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = int{a} + int{b} - int{c};
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// An 8-bit RGBA or RGB, non-interlaced PNG entry.
std::expected<IconImage, std::string> decode_png_entry(std::span<const std::uint8_t> data) {
  // Compares the first eight bytes with the standard PNG signature.
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() < 8 || !std::equal(kPng, kPng + 8, data.begin())) return bad_icon("not a png image");
  std::size_t at = 8;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> compressed;
  // Each chunk is a 4-byte length, a 4-byte type, the body and a 4-byte CRC, which is the 12 bytes
  // on top of the length. Unknown chunks are stepped over.
  while (at + 12 <= data.size()) {
    const std::uint32_t length = read_be32(data, at);
    // The check is written as a subtraction so that a huge length cannot wrap at + 12 + length.
    // The loop condition keeps the subtraction itself from going below zero.
    if (length > data.size() - at - 12) return bad_icon("png chunk cut off");
    const std::string_view type(reinterpret_cast<const char*>(&data[at + 4]), 4);
    const auto body = data.subspan(at + 8, length);
    // An IHDR shorter than 13 bytes is passed over like an unknown chunk. A later IHDR replaces an
    // earlier one.
    if (type == "IHDR" && length >= 13) {
      const std::uint32_t w = read_be32(body, 0);
      const std::uint32_t h = read_be32(body, 4);
      // Icons are small; the cap keeps a hostile header from asking for a huge buffer.
      if (w == 0 || h == 0 || w > 8192 || h > 8192 || std::uint64_t{w} * h > (1U << 22)) {
        return bad_icon("png dimensions");
      }
      // Byte 8 is the bit depth, byte 9 the colour type (6 is RGBA, 2 is RGB) and byte 12 the
      // interlace method.
      if (body[8] != 8 || (body[9] != 6 && body[9] != 2) || body[12] != 0) {
        return bad_icon("only 8-bit RGB and RGBA non-interlaced png is read");
      }
      size.emplace(w, h);
      channels = body[9] == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // IDAT bodies join into one zlib stream and are inflated together after the loop.
      compressed.insert(compressed.end(), body.begin(), body.end());
    } else if (type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  if (!size) return bad_icon("png without header");
  const auto [w, h] = *size;
  const std::size_t stride = static_cast<std::size_t>(w) * channels;
  // Each row is preceded by one filter-type byte; at width 16 with RGBA, a row is 64 + 1 = 65
  // bytes.
  std::vector<std::uint8_t> raw((stride + 1) * h);
  uLongf raw_size = raw.size();
  // The inflated size must match exactly. A shorter stream leaves raw_size smaller, and a longer
  // one makes zlib report an error.
  if (uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()) != Z_OK || raw_size != raw.size()) {
    return bad_icon("png pixels cannot be inflated");
  }
  // Starting from zeros gives the first row the zero "up" and "corner" bytes that PNG defines for
  // it.
  std::vector<std::uint8_t> previous(stride, 0);
  IconImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4), {}};
  for (std::uint32_t y = 0; y < h; ++y) {
    // `line` skips the filter byte, so line[-1] stays inside `raw`.
    std::uint8_t* line = &raw[y * (stride + 1) + 1];
    const std::uint8_t filter = line[-1];
    for (std::size_t i = 0; i < stride; ++i) {
      // Left and corner are the same channel of the previous pixel, and are 0 within the row's
      // first pixel.
      const std::uint8_t left = i >= channels ? line[i - channels] : 0;
      const std::uint8_t up = previous[i];
      const std::uint8_t corner = i >= channels ? previous[i - channels] : 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          // Rows are unfiltered in place from left to right, so `left` already holds the
          // reconstructed byte, as the filters require.
          line[i] = static_cast<std::uint8_t>(line[i] + left);
          break;
        case 2:
          line[i] = static_cast<std::uint8_t>(line[i] + up);
          break;
        case 3:
          // The sum is taken in int, so values up to 510 are halved before they are truncated to a
          // byte.
          line[i] = static_cast<std::uint8_t>(line[i] + (left + up) / 2);
          break;
        case 4:
          line[i] = static_cast<std::uint8_t>(line[i] + paeth(left, up, corner));
          break;
        default:
          return bad_icon("png filter type");
      }
    }
    // The reconstructed row becomes the "up" row for the next one.
    std::copy(line, line + stride, previous.begin());
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* in = &line[static_cast<std::size_t>(x) * channels];
      std::uint8_t* out = &image.bgra[(static_cast<std::size_t>(y) * w + x) * 4];
      // Swaps RGB into BGR; RGB images get full alpha.
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = channels == 4 ? in[3] : 255;
    }
  }
  return image;
}

// Nearest neighbour onto s x s.
IconImage scaled(const IconImage& image, std::uint32_t size) {
  // A matching size returns a copy without resampling.
  if (image.width == size && image.height == size) return image;
  IconImage out{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4), {}};
  if (!image.mask.empty()) out.mask.resize(static_cast<std::size_t>(size) * size);
  for (std::uint32_t y = 0; y < size; ++y) {
    // The source row is floor(y × height / size). Going from 48 to 16 rows, y = 1 reads row 3;
    // going from 16 to 32, y = 1 reads row 0.
    const std::size_t sy = static_cast<std::size_t>(y) * image.height / size;
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::size_t sx = static_cast<std::size_t>(x) * image.width / size;
      const std::size_t from = sy * image.width + sx;
      const std::size_t to = static_cast<std::size_t>(y) * size + x;
      std::memcpy(&out.bgra[to * 4], &image.bgra[from * 4], 4);
      // A mask is carried over only when the source has one.
      if (!out.mask.empty()) out.mask[to] = image.mask[from];
    }
  }
  return out;
}

}  // namespace

TrayIcon TrayIcon::owned(std::unique_ptr<IconImage> image) {
  TrayIcon icon;
  // The handle points at the heap image, which stays in place when the unique_ptr, or the TrayIcon
  // holding it, is moved.
  icon.handle_ = image.get();
  icon.owned_ = std::move(image);
  return icon;
}

TrayIcon TrayIcon::borrowed(IconHandle handle) {
  TrayIcon icon;
  // Nothing is owned here, so the caller must keep the image alive for as long as the handle is
  // used.
  icon.handle_ = handle;
  return icon;
}

std::expected<TraySurface, std::string> create_tray_surface(std::uint32_t size) {
  if (!valid_size(size)) return std::unexpected(std::string(kInvalidDimensions));
  // Zeroed pixels are transparent black.
  return TraySurface{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0)};
}

void draw_icon_into_surface(TraySurface& surface, const IconImage& icon, DrawIconFlags flags) {
  // Clearing first leaves alpha 0 in Mask mode and leaves nothing from an earlier drawing.
  std::fill(surface.pixels.begin(), surface.pixels.end(), std::uint8_t{0});
  // An empty icon would give scaled nothing to read, so the surface is simply left clear.
  if (icon.width == 0 || icon.height == 0) return;
  const IconImage drawn = scaled(icon, surface.size);
  for (std::size_t i = 0; i < static_cast<std::size_t>(surface.size) * surface.size; ++i) {
    std::uint8_t* out = &surface.pixels[i * 4];
    if (flags == DrawIconFlags::Normal) {
      std::memcpy(out, &drawn.bgra[i * 4], 4);
    } else {
      // With no mask, every pixel draws as 0, which later means opaque.
      const std::uint8_t m = drawn.mask.empty() ? 0 : drawn.mask[i];
      out[0] = m;
      out[1] = m;
      out[2] = m;
    }
  }
}

std::expected<TrayIcon, std::string> build_tray_icon_frame(const std::vector<std::uint8_t>& pixels,
                                                           std::uint32_t size, TrayIconMode mode, std::uint32_t step) {
  // The size is checked before the overlay receives the pixels.
  if (!valid_size(size)) return std::unexpected(std::string(kInvalidDimensions));
  auto overlaid = apply_tray_icon_overlay(pixels, size, mode, step);
  // An all-zero mask: the alpha bytes alone say what is transparent.
  return TrayIcon::owned(std::make_unique<IconImage>(
      IconImage{size, size, std::move(overlaid), std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size, 0)}));
}

std::expected<TrayIconFrames, std::string> render_tray_icon_frames(const IconImage& source, std::uint32_t size) {
  auto surface = create_tray_surface(size);
  if (!surface) return std::unexpected(std::move(surface.error()));
  draw_icon_into_surface(*surface, source, DrawIconFlags::Normal);
  std::vector<std::uint8_t> pixels = surface->pixels;
  // The source counts as having alpha if any pixel's alpha byte is nonzero.
  const bool has_alpha = std::ranges::any_of(std::views::iota(std::size_t{0}, pixels.size() / 4),
                                             [&](std::size_t i) { return pixels[i * 4 + 3] != 0; });
  if (!has_alpha) {
    draw_icon_into_surface(*surface, source, DrawIconFlags::Mask);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      // The mask drawing writes equal blue, green and red bytes, so the blue byte alone gives the
      // mask value.
      const std::uint8_t mask = surface->pixels[i];
      // Mask 255 gives alpha 0, and the whole pixel is zeroed so its colour cannot show. Mask 0
      // gives alpha 255.
      pixels[i + 3] = static_cast<std::uint8_t>(255 - mask);
      if (mask == 255) std::fill_n(&pixels[i], 4, std::uint8_t{0});
    }
  }

  TrayIconFrames frames;
  // The greyscale frame has no animation, so it is built once, at step 0.
  auto grey = build_tray_icon_frame(pixels, size, TrayIconMode::Greyscale, 0);
  if (!grey) return std::unexpected(std::move(grey.error()));
  frames.greyscale = std::move(*grey);
  // Each animated mode fills its own array, one frame per step, through the pointer paired with
  // it.
  for (const auto& [mode, target] : {std::pair{TrayIconMode::AmberRunning, &frames.amber},
                                     std::pair{TrayIconMode::BluePulse, &frames.blue}}) {
    for (std::uint32_t step = 0; step < kTrayIconSteps; ++step) {
      auto frame = build_tray_icon_frame(pixels, size, mode, step);
      if (!frame) return std::unexpected(std::move(frame.error()));
      (*target)[step] = std::move(*frame);
    }
  }
  return frames;
}

IconHandle select_tray_icon_frame(const TrayIconFrames& frames, IconHandle source, TrayIconMode mode,
                                  std::uint32_t step) {
  // The check runs before the switch, so even greyscale and the default case need a valid step.
  if (step >= kTrayIconSteps) util::invariant_violated("tray icon step out of range");
  switch (mode) {
    case TrayIconMode::Greyscale:
      return frames.greyscale.handle();
    case TrayIconMode::AmberRunning:
      return frames.amber[step].handle();
    case TrayIconMode::BluePulse:
      return frames.blue[step].handle();
    // Any other mode shows the caller's own source handle unchanged.
    default:
      return source;
  }
}

std::expected<std::unique_ptr<IconImage>, std::string> load_ico_file(const std::filesystem::path& path,
                                                                    std::uint32_t size) {
  if (!valid_size(size)) return std::unexpected(std::string(kInvalidDimensions));
  std::ifstream in(path, std::ios::binary);
  if (!in) return bad_icon(fmt::format("cannot open {}", path.string()));
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  std::vector<std::uint8_t> bytes;
  // Reading up to kLimit + 1 bytes shows that a file is too large without reading all of it. A
  // file of exactly 4 MiB passes.
  bytes.resize(kLimit + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kLimit) return bad_icon("file larger than 4 MiB");
  return decode_ico(bytes, size);
}

std::expected<std::unique_ptr<IconImage>, std::string> decode_ico(std::span<const std::uint8_t> data,
                                                                 std::uint32_t size) {
  if (!valid_size(size)) return std::unexpected(std::string(kInvalidDimensions));
  // The icon header is a reserved 0, the type 1 and the entry count, each 2 bytes.
  if (data.size() < 6 || read_le(data, 0, 2) != 0 || read_le(data, 2, 2) != 1) return bad_icon("not an icon file");
  const std::uint32_t count = read_le(data, 4, 2);
  // Each directory entry is 16 bytes, starting after the 6-byte header.
  if (count == 0 || data.size() < 6 + std::size_t{count} * 16) return bad_icon("icon directory cut off");

  // The entry of the wanted width, else the smallest larger one, else the largest.
  std::optional<std::size_t> chosen;
  std::uint32_t chosen_width = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // A width byte of 0 stands for 256.
    const std::uint32_t w = data[6 + i * 16] == 0 ? 256 : data[6 + i * 16];
    // For size 32 with entries 16, 48 and 64: 16 is taken first, 48 replaces it because it reaches
    // 32, and 64 is not smaller than 48. With entries 16 and 24, the larger 24 wins. On equal
    // widths the earlier entry stays.
    const bool better = !chosen || (w >= size && (chosen_width < size || w < chosen_width)) ||
                        (w < size && chosen_width < size && w > chosen_width);
    if (better) {
      chosen = i;
      chosen_width = w;
    }
  }
  // count ≥ 1 guarantees that `chosen` is set.
  const std::size_t entry = 6 + *chosen * 16;
  // At +8 is the image's byte length and at +12 its offset from the start of the file.
  const std::uint32_t length = read_le(data, entry + 8, 4);
  const std::uint32_t offset = read_le(data, entry + 12, 4);
  // offset is checked first, so data.size() - offset cannot wrap.
  if (offset > data.size() || length > data.size() - offset) return bad_icon("icon image cut off");
  const auto image_bytes = data.subspan(offset, length);
  // An image starting with 0x89 'P' goes to the PNG decoder; anything else is read as a bitmap.
  const bool png = image_bytes.size() >= 4 && image_bytes[0] == 0x89 && image_bytes[1] == 'P';
  auto image = png ? decode_png_entry(image_bytes) : decode_bitmap_entry(image_bytes);
  if (!image) return std::unexpected(std::move(image.error()));
  // The chosen entry may differ from the requested size, so it is scaled to fit.
  return std::make_unique<IconImage>(scaled(*image, size));
}

std::expected<IconImage, std::string> decode_png_image(std::span<const std::uint8_t> bytes) {
  return decode_png_entry(bytes);
}

IconHandle stock_application_icon() {
  // A grey disc on transparency, 32 x 32.
  static const IconImage kStock = [] {
    constexpr std::uint32_t kSize = 32;
    IconImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0), {}};
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        // Coordinates are in half-pixel units centred at 15.5, so 28 half-units is a 14-pixel
        // radius. Pixel (1, 15) gives 29² = 841 > 784 and stays transparent.
        const int dx = 2 * static_cast<int>(x) - 31;
        const int dy = 2 * static_cast<int>(y) - 31;
        if (dx * dx + dy * dy > 28 * 28) continue;
        std::uint8_t* p = &image.bgra[(y * kSize + x) * 4];
        p[0] = p[1] = p[2] = 0x80;
        p[3] = 255;
      }
    }
    return image;
  }();
  // A function-local static is built once, on first use, so the handle stays valid for the whole
  // process.
  return &kStock;
}

}  // namespace tolv::tunnel_icon
