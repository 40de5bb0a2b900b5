/*
 * Computes the size a chat image is shrunk to and resamples pixels to a given size with a Lanczos
 * filter. The filter is separable: weights are worked out once per axis, then applied across the
 * rows and afterwards down the columns. The two entry points are independent, so the resampler
 * takes any target size, enlargements included.
 */
#include "runtime/chat/image_resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tarvo::runtime::chat {

namespace {

std::uint32_t rounded_side(double value) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(value)));  // std::round: halves away from zero
}

double sinc(double x) {
  // Avoids 0 / 0, which would make the weight NaN whenever a source pixel lies exactly at the
  // centre.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) {
  x = std::abs(x);
  return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// For each output position along one axis: the first source index and the normalised weights.
struct Taps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output position
  std::size_t stride = 0;
};

// Halving 100 pixels to 50 gives scale 0.5, stretch 2, support 6 and stride 13. Output 10 is
// centred at 10.5 / 0.5 = 21 and takes the 12 source pixels 15 to 26; output 0 is centred at 1
// and, cut off at the edge, takes only 0 to 6.
Taps taps_for(std::uint32_t source, std::uint32_t target) {
  const double scale = double(target) / double(source);
  // Downscaling widens the kernel so that every source pixel contributes.
  const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;
  const double support = 3.0 * stretch;
  Taps taps;
  // The extra slot is for a centre that falls between pixel edges, where rounding both ends
  // outward covers one more pixel.
  taps.stride = static_cast<std::size_t>(std::ceil(support * 2.0)) + 1;
  taps.start.resize(target);
  taps.count.resize(target);
  taps.weights.assign(std::size_t(target) * taps.stride, 0.0f);
  std::vector<double> w(taps.stride);
  for (std::uint32_t i = 0; i < target; ++i) {
    // The halves line up pixel centres rather than left edges; without them the picture would
    // shift.
    const double center = (i + 0.5) / scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min(double(source), std::ceil(center + support)));
    std::size_t n = 0;
    double sum = 0.0;
    for (std::int64_t j = lo; j < hi && n < taps.stride; ++j, ++n) {
      w[n] = lanczos3((double(j) + 0.5 - center) / stretch);
      sum += w[n];
    }
    taps.start[i] = static_cast<std::uint32_t>(lo);
    taps.count[i] = static_cast<std::uint32_t>(n);
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its brightness, also
    // at the borders where part of the kernel is cut off.
    for (std::size_t k = 0; k < n; ++k)
      taps.weights[std::size_t(i) * taps.stride + k] = static_cast<float>(sum != 0.0 ? w[k] / sum : 0.0);
  }
  return taps;
}

// Lanczos weights can be negative, so sums overshoot near sharp edges; clamping turns -3.2 into 0
// and 260.4 into 255 where a bare cast would wrap.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// Never enlarges. Rounding happens twice, so the longer side can end just below max_side: 1000x333
// with a limit of 100 gives a 100x33 box, then r = min(0.1, 33 / 333) = 0.0991 and a result of
// 99x33. Very thin pictures keep at least 1 pixel per side.
ImageDimensions chat_image_target_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= max_side || width == 0 || height == 0) return {width, height};
  const double factor = double(max_side) / double(longer);
  const std::uint32_t box_w = rounded_side(factor * width);
  const std::uint32_t box_h = rounded_side(factor * height);
  const double r = std::min(double(box_w) / width, double(box_h) / height);
  return {rounded_side(width * r), rounded_side(height * r)};
}

// `image.pixels` must hold width * height * channels bytes, as nothing here checks it. Each
// channel, alpha included, is filtered on its own, and the layout is kept.
DecodedImage resize_lanczos3(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const std::size_t channels = channel_count(image.layout);
  const Taps across = taps_for(image.width, width);
  const Taps down = taps_for(image.height, height);

  // Horizontal pass: every source row to `width` columns, kept in floats.
  std::vector<float> rows(std::size_t(image.height) * width * channels);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + std::size_t(y) * image.width * channels;
    float* dst = rows.data() + std::size_t(y) * width * channels;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = across.weights.data() + std::size_t(x) * across.stride;
      const std::uint8_t* p = src + std::size_t(across.start[x]) * channels;
      for (std::size_t c = 0; c < channels; ++c) {
        float acc = 0.0f;
        for (std::uint32_t k = 0; k < across.count[x]; ++k) acc += w[k] * p[k * channels + c];
        dst[x * channels + c] = acc;
      }
    }
  }

  // Vertical pass over whole rows, so the inner loop walks memory in order.
  DecodedImage out;
  out.width = width;
  out.height = height;
  out.layout = image.layout;
  out.pixels.resize(std::size_t(width) * height * channels);
  const std::size_t row_len = std::size_t(width) * channels;
  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = down.weights.data() + std::size_t(y) * down.stride;
    // Adds up the weighted source rows for one output row; taps_for ends each run at the source
    // height, so start + k stays inside `rows`.
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const float* src = rows.data() + std::size_t(down.start[y] + k) * row_len;
      const float weight = w[k];
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += weight * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t(y) * row_len;
    for (std::size_t i = 0; i < row_len; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

}  // namespace tarvo::runtime::chat
