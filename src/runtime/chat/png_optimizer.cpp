/*
 * Rewrites a PNG without changing its pixels and returns the result if it is smaller. The input is
 * checked for exact readability, decoded to RGBA and turned into several storage variants. Each
 * variant is filtered and compressed at a cheap level, the smallest result wins, and the winner is
 * recompressed at a stronger level. One time budget runs through all of this: every filter and
 * compression run reports its duration, and later steps start when their estimate still fits.
 * Input that cannot be improved, or for which no trial fits, comes back byte for byte.
 */
#include "runtime/chat/png_optimizer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <libdeflate.h>
#include <png.h>

namespace tarvo::runtime::chat {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Larger images are left as they are: their RGBA form alone would take more than 1 GiB.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Values 0 to 4 are the filter bytes of the PNG format. MinSum is a strategy that picks one of
// them per row, so 5 must never be written to a file.
enum class Filter : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4, MinSum = 5 };

struct Preset {
  std::vector<Filter> filters;
  int trial_level;  // the libdeflate level that ranks the variants
  int final_level;  // the level the best variant is recompressed at, time allowing
};

Preset preset_settings(std::uint8_t preset) {
  using F = Filter;
  // Presets 4, 5 and anything above share the default case; the clamp merely folds larger numbers
  // into 6.
  switch (std::min<std::uint8_t>(preset, 6)) {
    case 0:
      return {{F::MinSum}, 1, 6};
    case 1:
      return {{F::None, F::MinSum}, 1, 8};
    case 2:
      return {{F::None, F::Sub, F::Up, F::Paeth, F::MinSum}, 1, 10};
    case 3:
      return {{F::None, F::Sub, F::Up, F::Average, F::Paeth, F::MinSum}, 1, 11};
    default:
      return {{F::None, F::Sub, F::Up, F::Average, F::Paeth, F::MinSum}, 5, 12};
  }
}

// One way of storing the pixels: colour type, depth, palette and the packed rows without filter bytes.
struct Variant {
  // PNG colour types: 0 is grey, 2 RGB, 3 palette, 4 grey with alpha and 6 RGBA.
  std::uint8_t color_type = 6;
  std::uint8_t bit_depth = 8;
  Bytes palette;  // RGB triples
  Bytes trns;     // palette alphas, only as many as needed
  std::size_t row_bytes = 0;
  // This is how far back the filters look for the left neighbour. It stays 1 for palette and plain
  // grey, also when several pixels share a byte.
  std::size_t filter_bpp = 1;  // bytes per complete pixel, at least 1
  Bytes rows;
};

struct Rgba {
  std::uint32_t width = 0, height = 0;
  Bytes pixels;
};

// ---- reading ----

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Only images of at most 8 bits without gamma, chromaticity or ICC chunks are rewritten: their 8-bit RGBA
// form is exact, so nothing the optimiser writes can look different. An sRGB tag (libpng's simplified
// writer puts one on every image) changes nothing and is carried over; `srgb_intent` receives it.
bool losslessly_readable(std::span<const std::uint8_t> png, std::optional<std::uint8_t>& srgb_intent) {
  // The signature takes 8 bytes and a whole IHDR chunk 25: length, type, 13 data bytes and CRC.
  // This makes the bit depth at pos + 16 readable in the first round.
  if (png.size() < 8 + 25 || !std::equal(kSignature.begin(), kSignature.end(), png.begin())) return false;
  std::size_t pos = 8;
  bool first = true;
  // A chunk has at least 12 bytes around its data. Leaving the loop means that no IEND was found,
  // and a truncated file is not rewritten.
  while (pos + 12 <= png.size()) {
    const std::uint32_t length = read_be32(&png[pos]);
    const std::string type(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    if (first && (type != "IHDR" || length != 13 || png[pos + 16] > 8)) return false;
    first = false;
    if (type == "gAMA" || type == "cHRM" || type == "iCCP" || type == "sBIT") return false;
    if (type == "IEND") return true;
    // Subtracting on the right keeps the comparison from overflowing for a huge length; the loop
    // condition already ensures that at least 12 bytes remain.
    if (length > png.size() - pos - 12) return false;
    if (type == "sRGB" && length == 1) srgb_intent = png[pos + 8];
    pos += 12 + length;
  }
  return false;
}

// Null means a decoding failure unless too_large is set; the caller returns the input in that case
// and an error otherwise.
std::optional<Rgba> read_rgba(std::span<const std::uint8_t> png, bool& too_large) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  // The size is known from the header, so the limit applies before the pixel buffer is allocated.
  // The product is formed in 64 bits because two 32-bit sides can overflow 32.
  if (std::uint64_t(image.width) * image.height > kMaxPixels) {
    too_large = true;
    png_image_free(&image);
    return std::nullopt;
  }
  Rgba out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // Row stride 0 tells libpng to pack the rows tightly, which the pixel indexing in build_variants
  // relies on.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// ---- variants ----

void pack_indices(Variant& v, const std::vector<std::uint8_t>& indices, std::uint32_t width,
                  std::uint32_t height) {
  const unsigned depth = v.bit_depth;
  const unsigned per_byte = 8 / depth;
  // Rows start on a byte boundary, so the size is rounded up: 5 pixels at depth 2 are 10 bits and
  // take 2 bytes.
  v.row_bytes = (std::size_t(width) * depth + 7) / 8;
  // The zero fill is needed because pixels are merged with |=; it also leaves the unused bits at a
  // row's end at 0.
  v.rows.assign(v.row_bytes * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = &v.rows[y * v.row_bytes];
    const std::uint8_t* src = &indices[std::size_t(y) * width];
    if (depth == 8) {
      std::memcpy(row, src, width);
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      // The leftmost pixel goes into the highest bits, as PNG requires. At depth 2, pixel 1 gets
      // shift 8 - 2 * 2 = 4, that is, bits 5 and 4.
      const unsigned shift = 8 - depth * (x % per_byte + 1);
      row[x / per_byte] |= static_cast<std::uint8_t>(src[x] << shift);
    }
  }
}

std::uint8_t depth_for_count(std::size_t count) {
  if (count <= 2) return 1;
  if (count <= 4) return 2;
  if (count <= 16) return 4;
  return 8;
}

// Every lossless form the pixels allow, the smallest raw size first.
std::vector<Variant> build_variants(const Rgba& img) {
  const std::size_t n = std::size_t(img.width) * img.height;
  const std::uint8_t* px = img.pixels.data();
  bool opaque = true, grey = true;
  std::unordered_map<std::uint32_t, std::uint32_t> colours;
  std::vector<std::uint32_t> order;
  bool palette_possible = true;
  // One pass settles which forms are possible: no alpha below 255, equal colour channels, and at
  // most 256 distinct RGBA values.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = px + i * 4;
    opaque = opaque && p[3] == 255;
    grey = grey && p[0] == p[1] && p[1] == p[2];
    if (palette_possible) {
      std::uint32_t key;
      // The key is in native byte order, which does no harm because it is turned back into bytes
      // by memcpy as well.
      std::memcpy(&key, p, 4);
      if (colours.emplace(key, 0).second) {
        order.push_back(key);
        // The 257th colour ends the collection, so the map stays small on photographs.
        if (order.size() > 256) palette_possible = false;
      }
    }
  }

  std::vector<Variant> out;
  {  // RGBA, always possible
    Variant v;
    v.color_type = 6;
    v.row_bytes = std::size_t(img.width) * 4;
    v.filter_bpp = 4;
    v.rows = img.pixels;
    out.push_back(std::move(v));
  }
  if (opaque) {
    Variant v;
    v.color_type = 2;
    v.row_bytes = std::size_t(img.width) * 3;
    v.filter_bpp = 3;
    v.rows.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&v.rows[i * 3], px + i * 4, 3);
    out.push_back(std::move(v));
  }
  if (grey && !opaque) {
    Variant v;
    v.color_type = 4;
    v.row_bytes = std::size_t(img.width) * 2;
    v.filter_bpp = 2;
    v.rows.resize(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
      v.rows[i * 2] = px[i * 4];
      v.rows[i * 2 + 1] = px[i * 4 + 3];
    }
    out.push_back(std::move(v));
  }
  if (grey && opaque) {
    unsigned depth = 1;
    // Finds the smallest depth whose evenly spaced greys include every pixel. The steps are 255,
    // 85, 17 and 1 for depths 1, 2, 4 and 8: a grey of 85 needs depth 2, one of 17 depth 4. Each
    // step divides the one before it, so raising the depth never invalidates pixels already
    // checked.
    for (std::size_t i = 0; i < n && depth < 8; ++i) {
      const std::uint8_t g = px[i * 4];
      while (depth < 8 && g % (255 / ((1u << depth) - 1)) != 0) depth *= 2;
    }
    const unsigned step = 255 / ((1u << depth) - 1);
    std::vector<std::uint8_t> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<std::uint8_t>(px[i * 4] / step);
    Variant v;
    v.color_type = 0;
    v.bit_depth = static_cast<std::uint8_t>(depth);
    pack_indices(v, values, img.width, img.height);
    out.push_back(std::move(v));
  }
  if (palette_possible) {
    // Entries with transparency first, so tRNS stops at the last of them.
    std::stable_partition(order.begin(), order.end(), [](std::uint32_t key) {
      std::uint8_t c[4];
      std::memcpy(c, &key, 4);
      return c[3] != 255;
    });
    Variant v;
    v.color_type = 3;
    v.bit_depth = depth_for_count(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      std::uint8_t c[4];
      std::memcpy(c, &order[i], 4);
      v.palette.insert(v.palette.end(), c, c + 3);
      // tRNS entry i belongs to palette entry i. This holds because the partition put the
      // transparent entries in front, so both lists grow together until the first opaque one.
      if (c[3] != 255) v.trns.push_back(c[3]);
      // The map held placeholders until now; it gets the final positions after the partition,
      // which the index loop below reads.
      colours[order[i]] = static_cast<std::uint32_t>(i);
    }
    std::vector<std::uint8_t> indices(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t key;
      std::memcpy(&key, px + i * 4, 4);
      indices[i] = static_cast<std::uint8_t>(colours[key]);
    }
    pack_indices(v, indices, img.width, img.height);
    out.push_back(std::move(v));
  }
  // The order matters to the caller, which tries the full filter list on the first variant alone.
  // Equal sizes keep their insertion order, so 8-bit grey stays ahead of an 8-bit palette.
  std::stable_sort(out.begin(), out.end(),
                   [](const Variant& a, const Variant& b) { return a.rows.size() < b.rows.size(); });
  return out;
}

// ---- filtering ----

std::uint8_t paeth(int a, int b, int c) {
  // Chooses the neighbour closest to a + b - c. For a = 10, b = 20, c = 12 the estimate is 18 and
  // the distances are 8, 2 and 6, so b wins. Ties go to a, then b; a PNG decoder uses the same
  // order and would otherwise restore other pixels.
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Predictions use the unfiltered bytes of this row and the one above. Neighbours outside the image
// count as 0, and a null prev stands for the row above the first.
void filter_row(Filter f, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t len, std::size_t bpp,
                std::uint8_t* out) {
  for (std::size_t i = 0; i < len; ++i) {
    const int a = i >= bpp ? cur[i - bpp] : 0;
    const int b = prev != nullptr ? prev[i] : 0;
    const int c = (prev != nullptr && i >= bpp) ? prev[i - bpp] : 0;
    int predicted = 0;
    switch (f) {
      case Filter::None:
        predicted = 0;
        break;
      case Filter::Sub:
        predicted = a;
        break;
      case Filter::Up:
        predicted = b;
        break;
      case Filter::Average:
        predicted = (a + b) / 2;
        break;
      case Filter::Paeth:
        predicted = paeth(a, b, c);
        break;
      case Filter::MinSum:
        break;
    }
    // The difference wraps modulo 256: 3 - 5 is stored as 254, and the decoder's addition wraps
    // back to 3.
    out[i] = static_cast<std::uint8_t>(cur[i] - predicted);
  }
}

// Bytes count by their distance from 0 as signed values, so 254 adds 2. A small sum is a cheap
// sign that the row will compress well.
std::uint64_t signed_sum(const std::uint8_t* row, std::size_t len) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < len; ++i)
    sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(row[i])));
  return sum;
}

// The image data before compression: each row its filter byte and filtered bytes.
Bytes filter_image(const Variant& v, Filter filter) {
  const std::size_t rows = v.row_bytes == 0 ? 0 : v.rows.size() / v.row_bytes;
  Bytes out(rows * (v.row_bytes + 1));
  Bytes trial(v.row_bytes);
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* cur = &v.rows[y * v.row_bytes];
    const std::uint8_t* prev = y > 0 ? &v.rows[(y - 1) * v.row_bytes] : nullptr;
    std::uint8_t* dst = &out[y * (v.row_bytes + 1)];
    if (filter != Filter::MinSum) {
      dst[0] = static_cast<std::uint8_t>(filter);
      filter_row(filter, cur, prev, v.row_bytes, v.filter_bpp, dst + 1);
      continue;
    }
    std::uint64_t best = UINT64_MAX;
    for (Filter f : {Filter::None, Filter::Sub, Filter::Up, Filter::Average, Filter::Paeth}) {
      filter_row(f, cur, prev, v.row_bytes, v.filter_bpp, trial.data());
      const std::uint64_t sum = signed_sum(trial.data(), v.row_bytes);
      // The first filter always beats the initial maximum, so the row is always filled. The strict
      // comparison keeps the earlier filter on a tie.
      if (sum < best) {
        best = sum;
        dst[0] = static_cast<std::uint8_t>(f);
        std::memcpy(dst + 1, trial.data(), v.row_bytes);
      }
    }
  }
  return out;
}

// ---- compression with a time budget ----

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// What each level costs relative to level 1; only used until a level has been measured itself.
constexpr std::array<double, 13> kLevelCost = {0.3, 1, 1.3, 1.6, 2, 2.5, 3, 5, 8, 12, 40, 60, 80};
// Nanoseconds per input byte assumed for level 1 before anything was measured.
constexpr double kAssumedLevelOneNsPerByte = 20;

// Decides whether a step may start, from the time left and the speeds seen so far. A step that has
// started is not interrupted, so a low estimate can overrun the deadline.
class Budget {
 public:
  explicit Budget(std::chrono::milliseconds limit) : deadline_(Clock::now() + limit) {}

  bool fits(std::chrono::nanoseconds estimate) const { return Clock::now() + estimate <= deadline_; }

  std::chrono::nanoseconds compress_estimate(int level, std::size_t bytes) const {
    double ns_per_byte = 0;
    if (measured_[level] > 0) {
      // A measured level gets a margin of 20 percent, one derived from other levels 40 percent.
      // With nothing measured, a megabyte at level 1 is put at 20 * 1 * 1.4 = 28 ns per byte,
      // about 28 ms; with level 1 measured at 10 ns, level 9 is put at 10 * 12 * 1.4 = 168.
      ns_per_byte = measured_[level] * 1.2;
    } else {
      // Level 1's cost, from the slowest measured level, or assumed.
      double base = 0;
      for (int l = 0; l < 13; ++l) {
        if (measured_[l] > 0) base = std::max(base, measured_[l] / kLevelCost[l]);
      }
      if (base == 0) base = kAssumedLevelOneNsPerByte;
      ns_per_byte = base * kLevelCost[level] * 1.4;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns_per_byte * double(bytes)));
  }
  std::chrono::nanoseconds filter_estimate(std::size_t bytes) const {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(filter_ns_per_byte_ * 1.1 * double(bytes)));
  }

  void record_compress(int level, std::size_t bytes, Clock::duration took) {
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) /
                      double(std::max<std::size_t>(bytes, 1));
    // The slowest run is kept, so one fast run cannot make later estimates too hopeful.
    measured_[level] = std::max(measured_[level], ns);
  }
  void record_filter(std::size_t bytes, Clock::duration took) {
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) /
                      double(std::max<std::size_t>(bytes, 1));
    filter_ns_per_byte_ = std::max(filter_ns_per_byte_, ns);
  }

 private:
  Clock::time_point deadline_;
  std::array<double, 13> measured_{};
  double filter_ns_per_byte_ = 15;  // assumed for the adaptive filter until measured
};

// The level must lie between 0 and 12, since it also indexes the budget's tables. Null means that
// no compressor could be allocated or that the output did not fit.
std::optional<Bytes> zlib_compress(const Bytes& data, int level, Budget& budget) {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(level));
  if (!c) return std::nullopt;
  Bytes out(libdeflate_zlib_compress_bound(c.get(), data.size()));
  const auto start = Clock::now();
  const std::size_t size =
      libdeflate_zlib_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  budget.record_compress(level, data.size(), Clock::now() - start);
  if (size == 0) return std::nullopt;
  out.resize(size);
  return out;
}

// ---- writing ----

void put_be32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(Bytes& out, const char* type, const std::uint8_t* data, std::size_t size) {
  put_be32(out, static_cast<std::uint32_t>(size));
  // The CRC covers the type and the data but not the length, so it starts at this offset.
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (size > 0) out.insert(out.end(), data, data + size);
  put_be32(out, libdeflate_crc32(0, &out[type_at], size + 4));
}

Bytes write_png(const Variant& v, std::uint32_t width, std::uint32_t height, std::optional<std::uint8_t> srgb_intent,
                const Bytes& idat) {
  Bytes out(kSignature.begin(), kSignature.end());
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // After depth and colour type come compression method 0, filter method 0 and no interlacing,
  // which matches the plain top-to-bottom rows of filter_image.
  ihdr.insert(ihdr.end(), {v.bit_depth, v.color_type, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  // PNG fixes this order: sRGB before PLTE, PLTE before tRNS, and all of them before IDAT.
  if (srgb_intent) put_chunk(out, "sRGB", &*srgb_intent, 1);
  if (v.color_type == 3) put_chunk(out, "PLTE", v.palette.data(), v.palette.size());
  if (!v.trns.empty()) put_chunk(out, "tRNS", v.trns.data(), v.trns.size());
  put_chunk(out, "IDAT", idat.data(), idat.size());
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> optimize_png_bytes(std::span<const std::uint8_t> png,
                                                     const PngOptimizerOptions& options) {
  // The clock starts before decoding, so the time spent reading the image counts against the limit
  // too.
  Budget budget(options.timeout);
  const Preset preset = preset_settings(options.preset);
  Bytes input(png.begin(), png.end());
  std::optional<std::uint8_t> srgb_intent;
  if (!losslessly_readable(png, srgb_intent)) {
    // The check above also refuses valid PNGs, so the signature is tested again: without one the
    // call fails, with one the input is returned.
    if (png.size() < 8 || !std::equal(kSignature.begin(), kSignature.end(), png.begin())) {
      return fail("png optimiser: input is not a PNG");
    }
    return input;  // a form this optimiser cannot rewrite without loss stays as it is
  }
  bool too_large = false;
  std::optional<Rgba> img = read_rgba(png, too_large);
  if (too_large) return input;
  if (!img) return fail("png optimiser: cannot decode the input PNG");

  const std::vector<Variant> variants = build_variants(*img);
  struct Trial {
    std::size_t variant;
    Filter filter;
    std::size_t size;
    Bytes idat;
    int level;
  };
  std::optional<Trial> best;
  std::optional<Filter> first_best_filter;
  for (std::size_t vi = 0; vi < variants.size(); ++vi) {
    const Variant& v = variants[vi];
    std::vector<Filter> filters = preset.filters;
    if (vi > 0 && first_best_filter) {
      // Later variants only try the adaptive filter and the winner of the first one.
      filters = {Filter::MinSum};
      if (*first_best_filter != Filter::MinSum) filters.push_back(*first_best_filter);
    }
    for (Filter f : filters) {
      // The filtered size is the rows plus one filter byte per row: 100 × 50 RGBA pixels give
      // 20000 + 50 bytes.
      const std::size_t raw = v.rows.size() + v.rows.size() / std::max<std::size_t>(v.row_bytes, 1);
      // The break ends just this variant's filters; the next variant makes its own check. If no
      // trial ever fits, best stays empty and the input is returned.
      if (!budget.fits(budget.filter_estimate(raw) + budget.compress_estimate(preset.trial_level, raw)))
        break;
      const auto start = Clock::now();
      Bytes filtered = filter_image(v, f);
      budget.record_filter(filtered.size(), Clock::now() - start);
      std::optional<Bytes> idat = zlib_compress(filtered, preset.trial_level, budget);
      // Trials compete on compressed image data alone, and a tie keeps the earlier one. Palette
      // bytes enter with the final size comparison.
      if (idat && (!best || idat->size() < best->size)) {
        // Braced initialisers are evaluated left to right, so the size is read before the buffer
        // is moved out.
        best = Trial{vi, f, idat->size(), std::move(*idat), preset.trial_level};
      }
    }
    if (vi == 0 && best) first_best_filter = best->filter;
  }

  if (best) {
    // Recompress the winner at the strongest level that still fits.
    const Variant& v = variants[best->variant];
    const std::size_t raw = v.rows.size() + v.rows.size() / std::max<std::size_t>(v.row_bytes, 1);
    for (int level = preset.final_level; level > best->level; --level) {
      // The candidates are the final level, 9 and 6, as far as they lie above the trial level: a
      // final level of 11 gives 11, 9, 6, and one of 8 gives 8, 6.
      if (level != preset.final_level && level != 9 && level != 6) continue;
      if (!budget.fits(budget.filter_estimate(raw) + budget.compress_estimate(level, raw))) continue;
      // The trials kept just their compressed data, so the rows are filtered again; the estimate
      // above includes this.
      Bytes filtered = filter_image(v, best->filter);
      if (std::optional<Bytes> idat = zlib_compress(filtered, level, budget);
          idat && idat->size() < best->size) {
        best->size = idat->size();
        best->idat = std::move(*idat);
      }
      // One recompression is enough: the loop ends after the first level that fits, even when its
      // result was no smaller and the trial's data stays.
      break;
    }
    Bytes out = write_png(v, img->width, img->height, srgb_intent, best->idat);
    // The whole files are compared here, with headers and palette included, so the result is never
    // larger than the input.
    if (out.size() < input.size()) return out;
  }
  return input;
}

}  // namespace tarvo::runtime::chat
