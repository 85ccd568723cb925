/*
 * Decodes the compiled-in logo PNG into raw RGBA pixels for the window icon. logo_icon loads the
 * bytes from the asset provider and hands them to decode_png_rgba. That function walks the chunks,
 * keeps the header's size, gathers every IDAT payload, inflates them with zlib in one call and
 * then undoes each row's filter through unfilter and paeth. Every failure comes back as a message
 * rather than an exception.
 */
#include "startup/startup_page.hpp"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>


namespace startup_page {
namespace {

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Upper bound for each side, which keeps the inflated buffer at most about 256 MiB.
constexpr std::uint32_t MAX_DIMENSION = 8192;

std::uint32_t read_be32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The Paeth predictor picks whichever of left, above and upper-left is nearest to
// left+above-upperleft, with ties preferring left and then above. With 10, 20 and 15 the estimate
// is 15 and the distances are 5, 5 and 0, so 15 is chosen.
std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = int{a} + int{b} - int{c};
  const int pa = std::abs(p - int{a});
  const int pb = std::abs(p - int{b});
  const int pc = std::abs(p - int{c});
  if (pa <= pb && pa <= pc) {
    return a;
  }
  return pb <= pc ? b : c;
}

// Reverses the per-row filters in place; the filter bytes are dropped into `out`.
std::expected<void, std::string> unfilter(const std::vector<std::uint8_t>& raw, std::uint32_t width,
                                          std::uint32_t height, std::vector<std::uint8_t>& out) {
  // Only four-byte RGBA pixels are handled, so each input row is one filter byte plus width*4
  // bytes: for width 2, row y starts at raw index y*9.
  constexpr std::size_t bpp = 4;
  const std::size_t stride = static_cast<std::size_t>(width) * bpp;
  out.assign(stride * height, 0);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &out[y * stride];
    // The first row, and the first pixel of each row, see zeros for the neighbours that do not
    // exist.
    const std::uint8_t* up = y > 0 ? &out[(y - 1) * stride] : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      const std::uint8_t left = i >= bpp ? row[i - bpp] : 0;
      const std::uint8_t above = up != nullptr ? up[i] : 0;
      const std::uint8_t corner = (up != nullptr && i >= bpp) ? up[i - bpp] : 0;
      std::uint8_t predictor = 0;
      switch (filter) {
        case 0:
          predictor = 0;
          break;
        case 1:
          predictor = left;
          break;
        case 2:
          predictor = above;
          break;
        case 3:
          predictor = static_cast<std::uint8_t>((int{left} + int{above}) / 2);
          break;
        case 4:
          predictor = paeth(left, above, corner);
          break;
        default:
          return std::unexpected(fmt::format("unknown PNG filter type {}", filter));
      }
      // The sum wraps modulo 256, which is how the filters are defined.
      row[i] = static_cast<std::uint8_t>(in[i] + predictor);
    }
  }
  return {};
}

}  // namespace

std::expected<framework::Icon, std::string> decode_png_rgba(std::span<const std::uint8_t> png) {
  if (png.size() < PNG_SIGNATURE.size() ||
      std::memcmp(png.data(), PNG_SIGNATURE.data(), PNG_SIGNATURE.size()) != 0) {
    return std::unexpected(std::string("not a PNG file"));
  }
  std::size_t offset = PNG_SIGNATURE.size();
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool seen_header = false;
  std::vector<std::uint8_t> compressed;
  while (true) {
    // Each chunk needs twelve bytes of length, type and CRC around its data. Subtracting from the
    // size avoids overflowing offset+length.
    if (png.size() - offset < 12) {
      return std::unexpected(std::string("truncated PNG chunk"));
    }
    const std::uint32_t length = read_be32(&png[offset]);
    const std::string_view type(reinterpret_cast<const char*>(&png[offset + 4]), 4);
    if (png.size() - offset - 12 < length) {
      return std::unexpected(std::string("truncated PNG chunk"));
    }
    const std::uint8_t* data = &png[offset + 8];
    if (type == "IHDR") {
      if (length != 13) {
        return std::unexpected(std::string("invalid PNG header"));
      }
      width = read_be32(data);
      height = read_be32(data + 4);
      // 8 bits per channel, colour type 6 (RGBA), deflate, standard filters, not interlaced.
      if (data[8] != 8 || data[9] != 6 || data[10] != 0 || data[11] != 0 || data[12] != 0) {
        return std::unexpected(std::string("only non-interlaced 8-bit RGBA PNG files are supported"));
      }
      if (width == 0 || height == 0 || width > MAX_DIMENSION || height > MAX_DIMENSION) {
        return std::unexpected(std::string("unsupported PNG dimensions"));
      }
      seen_header = true;
    } else if (type == "IDAT") {
      // Image data may be split over several IDAT chunks whose payloads form one zlib stream;
      // other chunk types are skipped.
      compressed.insert(compressed.end(), data, data + length);
    } else if (type == "IEND") {
      break;
    }
    offset += 12 + static_cast<std::size_t>(length);
  }
  if (!seen_header) {
    return std::unexpected(std::string("PNG header missing"));
  }
  // This is the exact expected size, and anything shorter or longer from uncompress is rejected.
  std::vector<std::uint8_t> raw((static_cast<std::size_t>(width) * 4 + 1) * height);
  uLongf raw_size = static_cast<uLongf>(raw.size());
  if (::uncompress(raw.data(), &raw_size, compressed.data(), static_cast<uLong>(compressed.size())) !=
          Z_OK ||
      raw_size != raw.size()) {
    return std::unexpected(std::string("PNG image data cannot be inflated"));
  }
  framework::Icon icon;
  icon.width = width;
  icon.height = height;
  if (auto done = unfilter(raw, width, height, icon.rgba); !done) {
    return std::unexpected(done.error());
  }
  return icon;
}

std::expected<framework::Icon, std::string> logo_icon(const framework::AssetProvider& assets) {
  auto logo = assets.load(LOGO_KEY);
  if (!logo) {
    // The loader's error is wrapped so that the context failure says which step broke.
    return std::unexpected(fmt::format("failed to load the compiled-in logo: {}", logo.error()));
  }
  auto icon = decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(logo->bytes.data()),
                                        logo->bytes.size()));
  if (!icon) {
    return std::unexpected(fmt::format("failed to decode the compiled-in logo: {}", icon.error()));
  }
  return icon;
}

}  // namespace startup_page
