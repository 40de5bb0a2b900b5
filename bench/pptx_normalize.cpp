// The PowerPoint colour rewrite on a 30 MB deck that is 90 % media (27 MB of photo-like, incompressible
// images and 3 MB of slide XML full of preset, HSL and scRGB colours and paragraph defaults).
// Target: the rewrite takes at most 2x the time of copying every entry of the deck raw into a new archive.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "documents/pptx_color.h"
#include "documents/pptx_zip.h"

namespace {

using tarvo::documents::PptxZipReader;
using tarvo::documents::PptxZipWriter;

// Builds one synthetic deck in memory and times two passes over it: normalize_pptx_colors, and
// copy_raw as the baseline. make_deck joins random images with the text of slide_xml, and both
// passes read that same string. A step that fails aborts the process, so a broken pass cannot be
// recorded as a fast one. The quotient of the two best times goes to the shared verdicts.
constexpr std::size_t kMediaBytes = 27u << 20;
constexpr std::size_t kImages = 18;
constexpr std::size_t kSlides = 60;
constexpr std::size_t kXmlBytes = 3u << 20;
constexpr double kBound = 2.0;

// Adds shapes until the text reaches 3145728 / 60 - 600 = 51828 bytes. The size is tested before
// each shape, so the last one may carry the text past that mark.
std::string slide_xml(std::size_t index) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\r\n"
      R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>)";
  for (std::size_t shape = 0; xml.size() < kXmlBytes / kSlides - 600; ++shape) {
    // Neighbouring shapes differ in hue and green: the hue returns to 0 at shape 36, and the green
    // value first wraps at shape 13, where 102947 becomes 2947.
    xml += fmt::format(
        R"(<p:sp><p:nvSpPr><p:cNvPr id="{0}" name="Shape {0} of slide {1}"/></p:nvSpPr><p:spPr>)"
        R"(<a:xfrm><a:off x="{2}" y="{3}"/><a:ext cx="914400" cy="457200"/></a:xfrm>)"
        R"(<a:solidFill><a:prstClr val="dkBlue"><a:lumMod val="75000"/></a:prstClr></a:solidFill>)"
        R"(<a:ln><a:solidFill><a:hslClr hue="{4}" sat="100000" lum="50000"/></a:solidFill></a:ln></p:spPr>)"
        R"(<p:txBody><a:bodyPr/><a:p><a:pPr><a:defRPr sz="2400"><a:solidFill><a:scrgbClr r="50000" g="{5}" b="0"/>)"
        R"(</a:solidFill></a:defRPr></a:pPr><a:r><a:rPr lang="en-US"/><a:t>Quarter {6} revenue grew in every region</a:t></a:r>)"
        R"(<a:r><a:t> and margins held.</a:t></a:r></a:p></p:txBody></p:sp>)",
        shape + 2, index, shape * 9525, shape * 19050, (shape * 600000) % 21600000, (shape * 7919) % 100000,
        shape);
  }
  return xml + "</p:spTree></p:cSld></p:sld>";
}

std::string make_deck() {
  PptxZipWriter writer(32u << 20, std::time(nullptr));
  const auto add = [&](const std::string& name, const std::string& content) {
    if (!writer.start_entry(name) || !writer.write_entry(content)) std::abort();
  };
  add("[Content_Types].xml",
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)");
  // The fixed seed repeats the same bytes on every run; one generator serves all images, so their
  // contents differ.
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < kImages; ++i) {
    std::string image(kMediaBytes / kImages, '\0');
    // Each image has 1572864 bytes, exactly 196608 steps of 8, so no zero tail is left that would
    // compress.
    for (std::size_t at = 0; at + 8 <= image.size(); at += 8) {
      const std::uint64_t v = rng();
      std::memcpy(image.data() + at, &v, 8);
    }
    add(fmt::format("ppt/media/image{}.jpeg", i + 1), image);
  }
  for (std::size_t i = 0; i < kSlides; ++i) {
    add(fmt::format("ppt/slides/slide{}.xml", i + 1), slide_xml(i));
    add(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1), "<Relationships/>");
  }
  auto deck = writer.finish();
  if (!deck) std::abort();
  // *deck is not a plain local name, so without the move the return would copy the whole archive.
  return std::move(*deck);
}

std::string copy_raw(const std::string& deck) {
  auto reader = PptxZipReader::open(deck);
  if (!reader) std::abort();
  PptxZipWriter writer(deck.size(), std::time(nullptr));
  for (std::uint64_t i = 0; i < (*reader)->entry_count(); ++i) {
    // next() has to come before copy_raw in each round, as it brings the reader to the entry to be
    // copied.
    if (!(*reader)->next() || !writer.copy_raw(**reader)) std::abort();
  }
  auto out = writer.finish();
  if (!out) std::abort();
  return std::move(*out);
}

void BM_NormalizeMediaHeavyDeck(benchmark::State& state) {
  const std::string deck = make_deck();
  double ratio = 0;
  for (auto _ : state) {
    // Sums the output sizes of both passes so that their results count as used.
    std::size_t sink = 0;
    const auto [rewrite, raw] = tarvo::bench::interleaved_best(
        [&] {
          auto out = tarvo::documents::normalize_pptx_colors(deck);
          if (!out) std::abort();
          sink += out->size();
        },
        [&] { sink += copy_raw(deck).size(); });
    benchmark::DoNotOptimize(sink);
    ratio = rewrite / raw;
    state.counters["rewrite_ms"] = rewrite * 1000;
    state.counters["raw_copy_ms"] = raw * 1000;
  }
  std::printf("deck %.1f MB: rewrite / raw copy = %.2f\n", deck.size() / 1e6, ratio);
  tarvo::bench::verdicts().at_most("pptx rewrite / raw copy", ratio, kBound);
}
// One iteration is enough because interleaved_best does the measuring; the time the framework
// prints covers both passes together and is not the judged figure.
BENCHMARK(BM_NormalizeMediaHeavyDeck)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
