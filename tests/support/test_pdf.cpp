/*
 * Builds small PDF files in two ways. The first assembles the objects as strings, joins them while
 * recording where each one starts, then writes the cross-reference table and trailer from those
 * offsets. The second draws pages through cairo. Both put the same black box in each page's
 * top-left corner and throw when the result could not be written.
 */
#include "support/test_pdf.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>

namespace tarvo::test {

void write_test_pdf(const std::filesystem::path& path, const std::vector<TestPdfPage>& pages) {
  // Objects: 1 catalog, 2 page tree, then per page a page object and its content stream.
  std::vector<std::string> objects;
  // Object numbers are fixed before the objects exist: page i is 3 + 2i and its content 4 + 2i, so
  // the second page is 5 with content 6. The pushes below must keep that order.
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 3 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    std::string rotate = p.rotate != 0 ? fmt::format(" /Rotate {}", p.rotate) : "";
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}]{} /Contents {} 0 R >>",
                                  p.width, p.height, rotate, 4 + 2 * i));
    // PDF's y axis starts at the bottom: for height 792 the box runs from 594 up by 198.
    const std::string stream =
        fmt::format("0 0 0 rg 0 {} {} {} re f\n", p.height * 0.75, p.width / 2, p.height / 4);
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", stream.size(), stream));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  std::ofstream f(path, std::ios::binary);
  f << out;
  if (!f) throw std::runtime_error("cannot write test PDF " + path.string());
}

void write_cairo_pdf(const std::filesystem::path& path, int count, double width, double height) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), width, height);
  cairo_t* cr = cairo_create(surface);
  for (int i = 0; i < count; ++i) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, 0, 0, width / 2, height / 4);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the end of the file, so the status is only conclusive after it, and must be
  // read before the surface is destroyed.
  cairo_surface_finish(surface);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!ok) throw std::runtime_error("cairo could not write " + path.string());
}

}  // namespace tarvo::test
