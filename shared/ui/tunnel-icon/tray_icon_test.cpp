/*
 * Checks the tray icon pipeline from end to end: rendered frames against golden PNG strips, the
 * overlay's coverage, colours and blending at hand-computed pixels, frame selection and size
 * limits, mask fallback, and ICO loading. Small builders make every input in memory: test_source
 * and solid make images, png writes a minimal zlib-compressed RGBA PNG, and bitmap_entry and ico
 * assemble icon files. The golden test round-trips its own strip through decode_png_image, so both
 * sides pass through the same decoder before they are compared. The ICO test also feeds decode_ico
 * every truncation and every single-byte corruption of one file.
 */
#include "ui/tunnel-icon/tray_icon.hpp"

#include <zlib.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/temp_dir.hpp"

namespace tolv::tunnel_icon {
namespace {

namespace fs = std::filesystem;

// ---- test images -------------------------------------------------------------------

enum class Source { Opaque, HalfTransparent, MaskOnly };

// The sources the golden script draws (testdata/make_goldens.py).
IconImage test_source(Source kind, std::uint32_t s) {
  IconImage image{s, s, std::vector<std::uint8_t>(static_cast<std::size_t>(s) * s * 4), {}};
  // The mask holds one byte per pixel. The later checks show that 255 marks a transparent pixel:
  // (0, 0) becomes clear and (1, 0) stays opaque.
  if (kind == Source::MaskOnly) image.mask.resize(static_cast<std::size_t>(s) * s);
  for (std::uint32_t y = 0; y < s; ++y) {
    for (std::uint32_t x = 0; x < s; ++x) {
      std::uint8_t* p = &image.bgra[(y * s + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 29 + y * 7) % 256);
      p[1] = static_cast<std::uint8_t>((x * 5 + y * 31) % 256);
      p[2] = static_cast<std::uint8_t>((x * 17 + y * 23 + 101) % 256);
      // Mask-only images carry alpha 0 everywhere, so only the mask can decide transparency.
      p[3] = kind == Source::Opaque ? 255 : kind == Source::HalfTransparent ? (x * 41 + y * 19) % 256 : 0;
      if (kind == Source::MaskOnly) image.mask[y * s + x] = (x + y) % 3 == 0 ? 255 : 0;
    }
  }
  return image;
}

IconImage solid(std::uint32_t s, std::array<std::uint8_t, 4> bgra) {
  IconImage image{s, s, {}, {}};
  // Appends the four bytes s*s times, so the buffer is exactly s*s*4 bytes, as
  // apply_tray_icon_overlay requires.
  for (std::uint32_t i = 0; i < s * s; ++i) image.bgra.insert(image.bgra.end(), bgra.begin(), bgra.end());
  return image;
}

void put_be32(std::string& out, std::uint32_t v) {
  // Big-endian, as PNG lengths, sizes and CRCs are stored.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A PNG of 8-bit RGBA rows (filter 0), one IDAT.
std::string png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each scanline starts with filter type 0 (None), so the raw bytes follow unchanged.
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(y) * width * 4]), width * 4);
  }
  // compressBound gives the worst-case size. The buffer is cut to the size compress2 reports once
  // it succeeds.
  std::string packed(compressBound(raw.size()), '\0');
  uLongf packed_size = packed.size();
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 9) != Z_OK) {
    throw std::runtime_error("compress");
  }
  packed.resize(packed_size);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // Each chunk is the body length, then the type and body, then a CRC taken over type and body
  // together.
  auto chunk = [&](std::string_view kind, const std::string& body) {
    put_be32(out, static_cast<std::uint32_t>(body.size()));
    const std::string typed = std::string(kind) + body;
    out += typed;
    put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
  };
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  // Bit depth 8, colour type 6 (RGBA), then default compression, filter and interlace.
  header += std::string("\x08\x06\x00\x00\x00", 5);
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", "");
  return out;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty vector, not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Dereferences handle() with no check, so the icon must hold an image.
const IconImage& image_of(const TrayIcon& icon) { return *icon.handle(); }

// The 65 frames side by side, RGBA, in the goldens' order.
std::vector<std::uint8_t> frame_strip(const TrayIconFrames& frames, std::uint32_t s) {
  // The greyscale frame comes first, then every amber frame, then every blue one. Together they
  // must total 65 to match the strip widths used below.
  std::vector<const IconImage*> order{frames.greyscale.handle()};
  for (const auto& f : frames.amber) order.push_back(f.handle());
  for (const auto& f : frames.blue) order.push_back(f.handle());
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < s; ++y) {
    for (const IconImage* frame : order) {
      for (std::uint32_t x = 0; x < s; ++x) {
        const std::uint8_t* p = &frame->bgra[(y * s + x) * 4];
        // Row by row across all frames, so the strip is 65*s wide and s tall. BGRA is swapped to
        // RGBA for the PNG.
        rgba.insert(rgba.end(), {p[2], p[1], p[0], p[3]});
      }
    }
  }
  return rgba;
}

TEST(TrayIconFrames, MatchTheGoldensPixelForPixel) {
  util::TempDir dir("tolv-tray-icon");
  for (const auto& [kind, name] : {std::pair{Source::Opaque, "opaque"}, std::pair{Source::HalfTransparent, "half-transparent"},
                                   std::pair{Source::MaskOnly, "mask-only"}}) {
    // Three sources times four sizes: twelve golden files, each named by source and size.
    for (const std::uint32_t s : {16U, 20U, 24U, 64U}) {
      SCOPED_TRACE(fmt::format("{} at {}", name, s));
      const IconImage source = test_source(kind, s);
      auto frames = render_tray_icon_frames(source, s);
      ASSERT_TRUE(frames) << frames.error();
      const fs::path written = dir.path() / fmt::format("tray-frames-{}-{}.png", name, s);
      write_file(written, png(65 * s, s, frame_strip(*frames, s)));

      auto ours = decode_png_image(read_file(written));
      auto golden = decode_png_image(read_file(fs::path(TOLV_TUNNEL_ICON_TESTDATA) / written.filename()));
      ASSERT_TRUE(ours) << ours.error();
      ASSERT_TRUE(golden) << golden.error();
      // Only the width is checked. A height mismatch would show up as differing bytes or a short
      // buffer.
      ASSERT_EQ(golden->width, 65 * s);
      std::size_t differing = 0;
      for (std::size_t i = 0; i < golden->bgra.size(); i += 4) {
        if (std::equal(&ours->bgra[i], &ours->bgra[i] + 4, &golden->bgra[i])) continue;
        if (++differing <= 3) {
          const std::size_t pixel = i / 4;
          // Decodes the flat pixel index. For s = 16 the strip is 1040 wide, so pixel 1100 is y 1
          // and column 60, which is frame 3, x 12.
          ADD_FAILURE() << "frame " << (pixel % (65 * s)) / s << " x " << pixel % s << " y " << pixel / (65 * s);
        }
      }
      EXPECT_EQ(differing, 0U);
    }
  }
}

// ---- overlay cases -------------------------------------------------------------------

std::uint8_t coverage_at(std::uint32_t s, std::uint32_t x, std::uint32_t y) {
  // Over a transparent black icon the alpha is the ring's coverage.
  const IconImage clear = solid(s, {0, 0, 0, 0});
  // Step 16 gives full brightness, but alpha depends only on coverage, so any step would serve.
  return apply_tray_icon_overlay(clear.bgra, s, TrayIconMode::BluePulse, 16)[(y * s + x) * 4 + 3];
}

TEST(TrayIconOverlay, RingCoverage) {
  // At 16 the ring is exactly the outline from (1, 1) to (14, 14), all fully covered.
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      // The outline is the border of the square from 1 to 14. Rows and columns 0 and 15 fall
      // outside it.
      const bool on = (x == 1 || x == 14 || y == 1 || y == 14) && x >= 1 && x <= 14 && y >= 1 && y <= 14;
      EXPECT_EQ(coverage_at(16, x, y), on ? 255 : 0) << x << "," << y;
    }
  }
  struct Case {
    std::uint32_t s;
    std::uint32_t x;
    std::uint8_t coverage;
  };
  // Along the row through the centre (y = s/2), left of it.
  const Case cases[] = {
      {20, 1, 191},  // distance 8.5
      {20, 2, 64},   // 7.5
      {24, 1, 128},  // 10.5
      {24, 2, 128},  // 9.5
      {64, 3, 128},  {64, 4, 255}, {64, 5, 128}, {64, 2, 0}, {64, 6, 0},
  };
  // Coverage is h minus the distance from the radius, clamped to 0..1. For s = 24 the radius is 10
  // and h is 1, so 10.5 and 9.5 both give 0.5, which rounds to 128. For s = 64, h is 1.5 around a
  // radius of 27.5.
  for (const Case& c : cases) EXPECT_EQ(coverage_at(c.s, c.x, c.s / 2), c.coverage) << c.s << " x " << c.x;
}

TEST(TrayIconOverlay, ColoursBrightnessAndBlending) {
  const IconImage opaque_white = solid(16, {255, 255, 255, 255});
  const IconImage black = solid(16, {0, 0, 0, 255});
  auto pixel = [](const std::vector<std::uint8_t>& px, std::uint32_t s, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &px[(y * s + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};  // B, G, R, A
  };
  struct Blue {
    std::uint32_t step;
    std::array<int, 4> bgra;
  };
  // Blue is (R 0, G 153, B 255) scaled by the pulse. Step 0 gives 255*0.35 = 89.25, rounded to 89,
  // and 153*0.35, rounded to 54. Step 48 matches 16 because only the step's low five bits count.
  for (const Blue& b : {Blue{0, {89, 54, 0, 255}}, Blue{8, {172, 103, 0, 255}}, Blue{24, {172, 103, 0, 255}},
                        Blue{16, {255, 153, 0, 255}}, Blue{48, {255, 153, 0, 255}}}) {
    EXPECT_EQ(pixel(apply_tray_icon_overlay(opaque_white.bgra, 16, TrayIconMode::BluePulse, b.step), 16, 1, 1), b.bgra)
        << "an opaque pixel under a full ring takes its colour exactly, step " << b.step;
  }
  // Amber at step 0: just left of twelve o'clock near full brightness, just right at the base.
  const auto amber = apply_tray_icon_overlay(black.bgra, 16, TrayIconMode::AmberRunning, 0);
  EXPECT_EQ(pixel(amber, 16, 7, 1), (std::array<int, 4>{0, 191, 248, 255}));  // o ~ 0.974
  // (8, 1) lies just past twelve o'clock, so it trails the head at 0 by nearly a full turn and
  // gets the base 0.3. That gives 196*0.3, rounded to 59, and 255*0.3 = 76.5, rounded away to 77.
  EXPECT_EQ(pixel(amber, 16, 8, 1), (std::array<int, 4>{0, 59, 77, 255}));    // o = 0.3
  EXPECT_EQ(pixel(amber, 16, 0, 0), (std::array<int, 4>{0, 0, 0, 255})) << "off the ring: untouched";

  // A transparent black pixel under a partly covered ring (s = 20, coverage 64).
  const IconImage clear = solid(20, {0, 0, 0, 0});
  // At s = 20, x = 2 is 7.5 from the centre against a radius of 8.25 and h 1, so a = 0.25 and
  // coverage is 63.75, rounded to 64.
  EXPECT_EQ(pixel(apply_tray_icon_overlay(clear.bgra, 20, TrayIconMode::BluePulse, 16), 20, 2, 10),
            (std::array<int, 4>{(255 * 64 + 127) / 255, (153 * 64 + 127) / 255, 0, 64}));

  // Greyscale: white gives 140, pure red 29; alpha kept. Mode 1 and others change nothing.
  const IconImage greys = solid(1, {255, 255, 255, 7});
  // White has luminance 255, and 55*255/100 gives 140. Red alone has (54*255)>>8 = 53, and
  // 55*53/100 gives 29.
  EXPECT_EQ(pixel(apply_tray_icon_overlay(greys.bgra, 1, TrayIconMode::Greyscale, 0), 1, 0, 0),
            (std::array<int, 4>{140, 140, 140, 7}));
  const IconImage red = solid(1, {0, 0, 255, 255});
  EXPECT_EQ(pixel(apply_tray_icon_overlay(red.bgra, 1, TrayIconMode::Greyscale, 0), 1, 0, 0),
            (std::array<int, 4>{29, 29, 29, 255}));
  // 7 is no enumerator, so it falls to the default case like Unchanged.
  for (const auto mode : {TrayIconMode::Unchanged, static_cast<TrayIconMode>(7)}) {
    EXPECT_EQ(apply_tray_icon_overlay(opaque_white.bgra, 16, mode, 3), opaque_white.bgra);
  }
  // A 16x16 buffer passed with size 15 fails the size check.
  EXPECT_THROW((void)apply_tray_icon_overlay(opaque_white.bgra, 15, TrayIconMode::Greyscale, 0), std::logic_error);
}

// ---- frames, selection and loading ---------------------------------------------------------

TEST(TrayIconFrames, SizesSelectionAndMaskFallback) {
  const IconImage source = test_source(Source::Opaque, 32);
  // 0 and 257 fall outside 1..kMaxTrayIconSize. The next line accepts both bounds, 1 and 256.
  for (const std::uint32_t bad : {0U, 257U}) {
    auto frames = render_tray_icon_frames(source, bad);
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error(), "invalid tray icon dimensions");
  }
  for (const std::uint32_t good : {1U, 256U}) EXPECT_TRUE(render_tray_icon_frames(source, good)) << good;

  auto frames = render_tray_icon_frames(source, 16);
  ASSERT_TRUE(frames);
  EXPECT_TRUE(frames->greyscale.is_owned());
  // Unchanged hands back the source pointer itself rather than any rendered frame.
  EXPECT_EQ(select_tray_icon_frame(*frames, &source, TrayIconMode::Unchanged, 5), &source) << "the source itself";
  EXPECT_EQ(select_tray_icon_frame(*frames, &source, TrayIconMode::Greyscale, 5), frames->greyscale.handle());
  EXPECT_EQ(select_tray_icon_frame(*frames, &source, TrayIconMode::AmberRunning, 31), frames->amber[31].handle());
  EXPECT_EQ(select_tray_icon_frame(*frames, &source, TrayIconMode::BluePulse, 0), frames->blue[0].handle());
  // Unlike apply_tray_icon_overlay, which masks the step, selection takes the step as a frame
  // index, so 32 is rejected.
  EXPECT_THROW((void)select_tray_icon_frame(*frames, &source, TrayIconMode::BluePulse, 32), std::logic_error);

  // Without alpha, the mask's transparent pixels become (0, 0, 0, 0) before any overlay.
  const IconImage masked = test_source(Source::MaskOnly, 16);
  auto from_mask = render_tray_icon_frames(masked, 16);
  ASSERT_TRUE(from_mask);
  const auto& grey = image_of(from_mask->greyscale).bgra;
  // The mask is 255 at (0, 0), so that pixel is cleared to all zeros before greyscale, and
  // greyscale of zero stays zero.
  EXPECT_EQ((std::array<int, 4>{grey[0], grey[1], grey[2], grey[3]}), (std::array<int, 4>{0, 0, 0, 0}));  // (0,0)
  EXPECT_EQ(grey[4 + 3], 255) << "(1, 0) is opaque";
  EXPECT_TRUE(TrayIcon::borrowed(stock_application_icon()).handle() != nullptr);
  EXPECT_FALSE(TrayIcon::borrowed(stock_application_icon()).is_owned());
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
  // Little-endian, as ICO and bitmap headers are stored.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A bottom-up bitmap entry of w x w: 32-bit with alpha, or 24-bit with its AND mask.
std::string bitmap_entry(std::uint32_t w, int bits, std::array<std::uint8_t, 4> bgra, bool top_left_transparent) {
  std::string out;
  put_le(out, 40, 4);
  put_le(out, w, 4);
  // A 40-byte bitmap header. Its height is 2*w because an icon bitmap's height counts the colour
  // rows and the AND-mask rows together.
  put_le(out, 2 * w, 4);
  put_le(out, 1, 2);
  put_le(out, static_cast<std::uint32_t>(bits), 2);
  // Compression, image size, both resolutions and both colour counts, all zero.
  out.append(24, '\0');
  // Rows are padded to a multiple of 4 bytes. For w = 24 at 24 bits that is exactly 72, and at 32
  // bits w = 16 gives 64.
  const std::size_t row = ((w * static_cast<std::uint32_t>(bits) + 31) / 32) * 4;
  for (std::uint32_t y = 0; y < w; ++y) {
    std::string line;
    // Writes bits/8 bytes per pixel, so a 24-bit entry drops the alpha byte.
    for (std::uint32_t x = 0; x < w; ++x) line.append(reinterpret_cast<const char*>(bgra.data()), bits / 8);
    line.resize(row, '\0');
    out += line;
  }
  // The AND mask has one bit per pixel, with rows padded to 32 bits. That is 4 bytes for both 16
  // and 24.
  const std::size_t mask_row = ((w + 31) / 32) * 4;
  for (std::uint32_t y = 0; y < w; ++y) {
    std::string line(mask_row, '\0');
    // 0x80 is the leftmost pixel's bit.
    if (top_left_transparent && y == w - 1) line[0] = static_cast<char>(0x80);  // bottom-up: last row is the top
    out += line;
  }
  return out;
}

std::string ico(const std::vector<std::pair<std::uint32_t, std::string>>& entries) {
  std::string out;
  put_le(out, 0, 2);
  // Reserved 0, type 1 for icon, then the entry count.
  put_le(out, 1, 2);
  put_le(out, static_cast<std::uint32_t>(entries.size()), 2);
  // Image data begins after the 6-byte header and one 16-byte directory record per entry.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const auto& [w, body] : entries) {
    // A width or height byte of 0 means 256.
    out += static_cast<char>(w == 256 ? 0 : w);
    out += static_cast<char>(w == 256 ? 0 : w);
    out.append(2, '\0');
    put_le(out, 1, 2);
    // Every record claims 1 plane and 32 bits, whatever its body actually holds.
    put_le(out, 32, 2);
    put_le(out, static_cast<std::uint32_t>(body.size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(body.size());
  }
  for (const auto& entry : entries) out += entry.second;
  return out;
}

TEST(TrayIconFile, LoadsTheWantedSizeOrTheNextLargerOne) {
  util::TempDir dir("tolv-tray-ico");
  std::vector<std::uint8_t> png_rgba;
  // The PNG entry's RGBA (10, 20, 30, 40) should load as BGRA (30, 20, 10, 40).
  for (int i = 0; i < 48 * 48; ++i) png_rgba.insert(png_rgba.end(), {10, 20, 30, 40});
  const std::string png_entry = png(48, 48, png_rgba);
  write_file(dir.path() / "icon.ico", ico({{16, bitmap_entry(16, 32, {1, 2, 3, 4}, false)},
                                           {24, bitmap_entry(24, 24, {5, 6, 7, 0}, true)},
                                           {48, png_entry}}));
  struct Case {
    std::uint32_t size;
    std::array<std::uint8_t, 4> pixel;  // (1, 1)
  };
  // 16 and 24 match exactly, 20 takes the 24-bit entry, and 32 takes the 48 PNG. For 64 no entry
  // is larger, yet the PNG's pixel is still expected. Every result must come out at the requested
  // width.
  for (const Case& c : {Case{16, {1, 2, 3, 4}}, Case{20, {5, 6, 7, 0}}, Case{24, {5, 6, 7, 0}},
                        Case{32, {30, 20, 10, 40}}, Case{64, {30, 20, 10, 40}}}) {
    auto icon = load_ico_file(dir.path() / "icon.ico", c.size);
    ASSERT_TRUE(icon) << icon.error();
    ASSERT_EQ((*icon)->width, c.size);
    // Pixel (1, 1) is at index size + 1.
    EXPECT_TRUE(std::equal(c.pixel.begin(), c.pixel.end(), &(*icon)->bgra[(c.size + 1) * 4])) << c.size;
  }
  auto masked = load_ico_file(dir.path() / "icon.ico", 24);
  ASSERT_TRUE(masked);
  // mask[0] is the top-left pixel, set from the last bottom-up mask row.
  EXPECT_EQ((*masked)->mask[0], 255);
  EXPECT_EQ((*masked)->mask[1], 0);
  auto frames = render_tray_icon_frames(**masked, 24);
  ASSERT_TRUE(frames);
  // The 24-bit entry has no alpha of its own, so these alphas come from its mask: 0 at the masked
  // pixel and 255 beside it.
  EXPECT_EQ(image_of(frames->greyscale).bgra[3], 0) << "transparent from the mask";
  EXPECT_EQ(image_of(frames->greyscale).bgra[7], 255);

  // Every cut and a flipped byte at every place of a file with all three kinds of entry: an
  // icon or an error, never a read past the data.
  const std::string whole = ico({{16, bitmap_entry(16, 32, {1, 2, 3, 4}, false)},
                                 {24, bitmap_entry(24, 24, {5, 6, 7, 0}, true)}, {48, png_entry}});
  const std::vector<std::uint8_t> bytes(whole.begin(), whole.end());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    // Each prefix, from empty to one byte short, is decoded at three sizes. The results are
    // ignored, so the test only passes if decoding returns.
    for (const std::uint32_t size : {16U, 24U, 48U}) (void)decode_ico(std::span(bytes).first(cut), size);
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::vector<std::uint8_t> flipped = bytes;
    // XOR with 0xA5 changes four bits of the byte, enough to corrupt any length, offset or header
    // field it hits.
    flipped[at] ^= 0xA5;
    for (const std::uint32_t size : {16U, 24U, 48U}) (void)decode_ico(flipped, size);
  }

  write_file(dir.path() / "bad.ico", "not an icon");
  // A missing file, a garbage file and a directory must each fail with the loader's prefix.
  for (const fs::path& path : {dir.path() / "missing.ico", dir.path() / "bad.ico", dir.path()}) {
    auto icon = load_ico_file(path, 16);
    ASSERT_FALSE(icon) << path;
    EXPECT_TRUE(icon.error().starts_with("load tray icon: ")) << icon.error();
  }
  // A size of 0 fails with the bare dimensions message, without the load prefix.
  EXPECT_EQ(load_ico_file(dir.path() / "icon.ico", 0).error(), "invalid tray icon dimensions");
}

}  // namespace
}  // namespace tolv::tunnel_icon
