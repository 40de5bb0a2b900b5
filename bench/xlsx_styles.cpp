// The static style reader on a styles part of 20,000 cell formats over 2,000 fonts (with fills, borders,
// masters and alignments). Target: read_static_styles (four walks and the resolution) takes at most 6x one
// pull-reader walk over the same bytes; no tree is built.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "documents/xlsx/styles.h"
#include "documents/xml_pull.h"

namespace {

using namespace tarvo::documents;

constexpr int kFonts = 2000;
constexpr int kFills = 200;
constexpr int kBorders = 200;
constexpr int kFormats = 20000;
constexpr double kBound = 6.0;
// A round of each side takes milliseconds, so seven of them fit inside one slow spell of the machine (its
// page faults, which the styles' result takes and the bare walk does not, slow down for a while now and
// then); thirty-one spread the least of each over half a second.
constexpr int kRounds = 31;

std::string styles_part() {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                    "\n"
                    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  xml += fmt::format(R"(<fonts count="{}">)", kFonts);
  for (int i = 0; i < kFonts; ++i)
    xml += fmt::format(
        R"(<font>{}<sz val="{}"/><color theme="{}" tint="0.39997558519241921"/><name val="Font {}"/>)"
        R"(<family val="2"/><scheme val="minor"/></font>)",
        i % 3 == 0 ? "<b/>" : (i % 3 == 1 ? "<i/><u/>" : ""), 8 + i % 20, i % 12, i);
  xml += fmt::format(R"(</fonts><fills count="{}">)", kFills);
  for (int i = 0; i < kFills; ++i)
    xml += fmt::format(
        R"(<fill><patternFill patternType="solid"><fgColor rgb="FF{:06X}"/><bgColor indexed="64"/>)"
        R"(</patternFill></fill>)",
        i * 40503);
  xml += fmt::format(R"(</fills><borders count="{}">)", kBorders);
  for (int i = 0; i < kBorders; ++i)
    xml += fmt::format(R"(<border><left style="thin"><color indexed="{}"/></left><right style="medium"/>)"
                       R"(<top style="dashed"><color rgb="FF{:06X}"/></top><bottom/><diagonal/></border>)",
                       i % 64, i * 977);
  xml += R"(</borders><cellStyleXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/>)"
         R"(<xf numFmtId="0" fontId="1" fillId="1" borderId="1" applyFill="0"/></cellStyleXfs>)";
  xml += fmt::format(R"(<cellXfs count="{}">)", kFormats);
  for (int i = 0; i < kFormats; ++i) {
    xml += fmt::format(R"(<xf numFmtId="{}" fontId="{}" fillId="{}" borderId="{}" xfId="{}" applyFont="1")",
                       i % 50, i % kFonts, i % kFills, i % kBorders, i % 2);
    if (i % 4 == 0)
      xml += fmt::format(R"( applyAlignment="1"><alignment horizontal="center" vertical="top" wrapText="1" )"
                         R"(textRotation="{}"/></xf>)",
                         i % 180);
    else
      xml += "/>";
  }
  return xml +
         R"(</cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
         R"(<dxfs count="0"/></styleSheet>)";
}

void BM_StaticStylesOfALargePart(benchmark::State& state) {
  const std::string xml = styles_part();
  xlsx::ThemeColors theme{};
  for (std::size_t i = 0; i < theme.size(); ++i)
    theme[i] = fmt::format("#{:06X}", 0x102030 * (i + 1) % 0xFFFFFF);
  double ratio = 0;
  for (auto _ : state) {
    std::size_t sink = 0;
    const auto [styles, walk] = tarvo::bench::interleaved_best(
        [&] {
          auto read = xlsx::read_static_styles(xml, theme);
          if (!read || read->size() != static_cast<std::size_t>(kFormats)) std::abort();
          sink += read->size();
        },
        [&] {
          XmlPullReader reader(xml);
          for (;;) {
            auto event = reader.next();
            if (!event) std::abort();
            if (event->kind == XmlEventKind::end_of_document) break;
            sink += event->raw.size();
          }
        },
        kRounds);
    benchmark::DoNotOptimize(sink);
    ratio = styles / walk;
    state.counters["styles_ms"] = styles * 1000;
    state.counters["walk_ms"] = walk * 1000;
  }
  std::printf("styles part %.1f MB: read_static_styles / one walk = %.2f\n", xml.size() / 1e6, ratio);
  tarvo::bench::verdicts().at_most("static styles / one pull walk", ratio, kBound);
}
BENCHMARK(BM_StaticStylesOfALargePart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
