#pragma once
// PDF files made at test time: through cairo's PDF surface, or written by hand where a test needs
// something cairo does not produce (a /Rotate entry, an odd /MediaBox).
#include <filesystem>
#include <vector>

namespace tarvo::test {

struct TestPdfPage {
  double width = 612;
  double height = 792;
  int rotate = 0;  // the page's /Rotate entry
};

// One page per entry, each with a black box filling the left half of its top quarter (in the page's own
// unrotated coordinates), so a rendering shows where the page's top-left corner went.
void write_test_pdf(const std::filesystem::path& path, const std::vector<TestPdfPage>& pages);

// `count` pages of 612 x 792 points through cairo.
void write_cairo_pdf(const std::filesystem::path& path, int count, double width = 612, double height = 792);

}  // namespace tarvo::test
