/*
 * Answers one request about a PDF, either its page sizes or a set of pages drawn to PNG files.
 * run_pdf_preview_renderer reads stdin up to the limit, answer_pdf_renderer_request decodes the
 * text and opens the document, and pdf_document_info or render_pdf_pages does the work. Both of
 * these go through open_page, so reported sizes and rendered sizes start from the same rotated
 * page box. Failures below the entry point come back as Result values and end up in the answer's
 * error text.
 */
#include "pdf_renderer/pdf_preview_renderer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-page.h>

#include "common/json_record.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "pdf_renderer/pdf_page_image.h"
#include "documents/preview_pdf.h"

namespace tarvo::pdf_renderer {

namespace {


std::string errno_text(int code) { return std::generic_category().message(code); }

// ---- pages ----

struct PageBox {
  // The sides are in points and already swapped for pages turned by a quarter.
  std::unique_ptr<poppler::page> page;
  float width = 0;
  float height = 0;
};

Result<PageBox> open_page(const poppler::document& doc, std::uint32_t index) {
  PageBox box;
  box.page.reset(doc.create_page(static_cast<int>(index)));
  // Indices are zero-based but messages count from 1; widening first keeps 4294967295 + 1 from
  // wrapping to 0.
  if (!box.page) return fail(fmt::format("PDF page {} does not exist", std::uint64_t{index} + 1));
  const poppler::rectf rect = box.page->page_rect(poppler::media_box);
  box.width = static_cast<float>(rect.width());
  box.height = static_cast<float>(rect.height());
  const auto orientation = box.page->orientation();
  // The media box ignores the page's rotation while rendering applies it, so a 595 x 842 box
  // turned to landscape is reported as 842 x 595.
  if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) {
    std::swap(box.width, box.height);
  }
  return box;
}

Status write_file(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return fail(errno_text(errno));
  const std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Saved before fclose, which may overwrite errno.
  const int write_errno = errno;
  if (written != bytes.size()) {
    std::fclose(f);
    return fail(errno_text(write_errno));
  }
  // Buffered bytes may reach the disk only on closing, so a full disk can first show up here.
  if (std::fclose(f) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

// The json_record functions have a deduced return type, so their definitions must precede the code
// that uses them.
auto PdfPageSize::json_record() {
  return record("PdfPageSize", field("width", &PdfPageSize::width), field("height", &PdfPageSize::height));
}
auto PdfDocumentInfo::json_record() {
  return record("PdfDocumentInfo", field("pageCount", &PdfDocumentInfo::page_count),
                field("pages", &PdfDocumentInfo::pages));
}
auto RenderedPdfPage::json_record() {
  return record("RenderedPdfPage", field("pageIndex", &RenderedPdfPage::page_index),
                field("width", &RenderedPdfPage::width), field("height", &RenderedPdfPage::height),
                field("localPath", &RenderedPdfPage::local_path),
                field("resourceUrl", &RenderedPdfPage::resource_url).skip_if_none());
}
auto PdfRendererAnswer::json_record() {
  return record("PdfRendererAnswer", field("info", &PdfRendererAnswer::info),
                field("pages", &PdfRendererAnswer::pages), field("error", &PdfRendererAnswer::error));
}

// Picks the largest scale that meets the area, target width and side limits, then rounds each
// side. For 612 x 792 points and a target width of 1000, the area allows about 6.42, the width
// 1.634 and the height 10.3, so 1.634 wins and gives 1000 x 1294 pixels.
std::optional<PdfRenderSize> pdf_render_size(float width_pt, float height_pt, std::uint16_t target_width) {
  if (!std::isfinite(width_pt) || !std::isfinite(height_pt) || !(width_pt > 0.0f) || !(height_pt > 0.0f)) {
    return std::nullopt;
  }
  float s = std::sqrt(20000000.0f / (width_pt * height_pt));
  s = std::min(s, static_cast<float>(target_width) / width_pt);
  s = std::min(s, 8192.0f / width_pt);
  s = std::min(s, 8192.0f / height_pt);
  // A target width of 0 brings the scale to 0, and this floor lifts it to 0.01: 612 x 792 points
  // then become 6 x 8 pixels. The negated test would also catch NaN.
  if (!(s >= 0.01f)) s = 0.01f;
  const auto pixels = [s](float side) {
    const float v = std::round(side * s);
    if (!(v >= 1.0f)) return std::uint16_t{1};
    // Still reachable through the scale floor: a side of 1,000,000 points at 0.01 would be 10,000
    // pixels.
    if (v > 8192.0f) return std::uint16_t{8192};
    return static_cast<std::uint16_t>(v);
  };
  return PdfRenderSize{s, pixels(width_pt), pixels(height_pt)};
}

Result<PdfDocumentInfo> pdf_document_info(const poppler::document& doc) {
  const int count = doc.pages();
  if (count > static_cast<int>(kPdfPreviewMaxPages)) {
    return fail(fmt::format("PDF contains more than {} pages and cannot be previewed", kPdfPreviewMaxPages));
  }
  if (count <= 0) return fail("PDF has no pages");
  PdfDocumentInfo info;
  info.page_count = static_cast<std::uint32_t>(count);
  info.pages.reserve(info.page_count);
  for (std::uint32_t i = 0; i < info.page_count; ++i) {
    auto box = open_page(doc, i);
    if (!box) return fail(box.error());
    info.pages.push_back({box->width, box->height});
  }
  return info;
}

// Results follow the order of page_indices. A repeated index finds the file made the first time
// and gets its own entry, and an empty list gives an empty result. When a page fails, files
// finished before it stay in the folder.
Result<std::vector<RenderedPdfPage>> render_pdf_pages(const poppler::document& doc,
                                                      const std::filesystem::path& output_dir,
                                                      const std::vector<std::uint32_t>& page_indices,
                                                      std::uint16_t target_width) {
  const int count = doc.pages();
  if (count > static_cast<int>(kPdfPreviewMaxPages)) {
    return fail(fmt::format("PDF contains more than {} pages", kPdfPreviewMaxPages));
  }
  // An empty folder name skips the creation, and the files then land relative to the working
  // directory.
  if (!output_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) return fail("Cannot create PDF page cache: " + ec.message());
  }

  std::vector<RenderedPdfPage> rendered;
  rendered.reserve(page_indices.size());
  for (const std::uint32_t index : page_indices) {
    // The sign is tested before the cast, since -1 would turn into 4294967295 and let nearly every
    // index pass.
    if (count < 0 || index >= static_cast<std::uint32_t>(count)) {
      return fail(fmt::format("PDF page {} does not exist", std::uint64_t{index} + 1));
    }
    auto box = open_page(doc, index);
    if (!box) return fail(box.error());
    const auto size = pdf_render_size(box->width, box->height, target_width);
    if (!size) return fail("PDF page has invalid dimensions");

    // The name carries only the zero-based index, so an existing file is reused whatever document
    // or width it was drawn for; a folder should serve one document and one target width.
    const std::filesystem::path final_path = output_dir / fmt::format("page-{}.png", index);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(final_path, ec)) {
      auto image = render_pdf_page(*box->page, size->scale, size->width, size->height);
      if (!image) return fail("Cannot render PDF page: " + image.error().full_text());
      auto png = encode_png(*image);
      if (!png) return fail("Cannot render PDF page: " + png.error().full_text());
      // The temporary file sits in the same folder so that the rename stays on one file system and
      // readers never find a half-written PNG under the final name. The UUID keeps parallel runs
      // apart.
      const std::filesystem::path temp_path =
          output_dir / fmt::format(".page-{}-{}.tmp", index, new_uuid_v4_text());
      if (auto written = write_file(temp_path, *png); !written) {
        return fail("Cannot write rendered PDF page: " + written.error().full_text());
      }
      std::filesystem::rename(temp_path, final_path, ec);
      if (ec) return fail("Cannot finalize rendered PDF page: " + ec.message());
    }
    rendered.push_back({index, size->width, size->height, unicode::to_valid_utf8_lossy(final_path.native()), std::nullopt});
  }
  return rendered;
}

PdfRendererAnswer answer_pdf_renderer_request(std::string_view request_text) {
  PdfRendererAnswer answer;
  if (const auto bad = unicode::first_invalid_utf8(request_text)) {
    answer.error =
        fmt::format("Cannot read PDF renderer request: stream did not contain valid UTF-8 (byte {})", *bad);
    return answer;
  }
  auto request = deserialize_PdfRendererRequest(request_text);
  if (!request) {
    answer.error = "Invalid PDF renderer request: " + request.error().message();
    return answer;
  }
  // Both request kinds have input_path; the explicit reference return avoids a copy and points
  // into request, which outlives its use.
  const std::string& input_path =
      std::visit([](const auto& r) -> const std::string& { return r.input_path; }, *request);
  auto doc = documents::read_preview_pdf(std::filesystem::path(input_path));
  if (!doc) {
    answer.error = doc.error().full_text();
    return answer;
  }
  if (std::holds_alternative<InfoRequest>(*request)) {
    auto info = pdf_document_info(**doc);
    if (info) {
      answer.info = std::move(*info);
    } else {
      answer.error = info.error().full_text();
    }
  } else {
    const auto& render = std::get<RenderRequest>(*request);
    auto pages = render_pdf_pages(**doc, std::filesystem::path(render.output_dir), render.page_indices,
                                  render.target_width);
    if (pages) {
      answer.pages = std::move(*pages);
    } else {
      answer.error = pages.error().full_text();
    }
  }
  return answer;
}

// accept_array permits the positional form, so the order of fields in these two records is part of
// the request format.
auto InfoRequest::json_record() {
  return record("InfoRequest", field("inputPath", &InfoRequest::input_path)).accept_array();
}

auto RenderRequest::json_record() {
  return record("RenderRequest", field("inputPath", &RenderRequest::input_path),
                field("outputDir", &RenderRequest::output_dir),
                field("pageIndices", &RenderRequest::page_indices),
                field("targetWidth", &RenderRequest::target_width))
      .accept_array();
}

// The names stand in the order of the variant's alternatives; keep the two in step.
inline auto json_union(PdfRendererRequest*) {
  return internally_tagged<PdfRendererRequest>("PdfRendererRequest", "operation", {"info", "render"});
}

Result<PdfRendererRequest> deserialize_PdfRendererRequest(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) {
    auto request = from_json_text<PdfRendererRequest>(text);
    if (!request) return fail(request.error());
    return std::move(*request);
  }
  // The array form: the operation, then the variant's fields in their order.
  const auto& items = *parsed;
  if (items.empty()) return fail("invalid length 0, expected internally tagged enum PdfRendererRequest");
  if (!items[0].is_string()) return fail("invalid type: expected a variant identifier");
  const auto& tag = items[0].get_ref<const std::string&>();
  // Drops the operation and keeps the rest as an array: ["info", "/a.pdf"] leaves ["/a.pdf"],
  // which matches the count of 1 expected for info.
  const nlohmann::json fields(items.begin() + 1, items.end());
  // The pointer argument only selects the type V and is never dereferenced.
  const auto variant = [&]<class V>(V*, const char* name, std::size_t count) -> Result<PdfRendererRequest> {
    if (fields.size() != count)
      return fail(
          fmt::format("invalid length {}, expected struct variant PdfRendererRequest::{} with {} element{}",
                      fields.size(), name, count, count == 1 ? "" : "s"));
    auto decoded = decode<V>(fields);
    if (!decoded) return fail(decoded.error());
    return PdfRendererRequest(std::move(*decoded));
  };
  // The counts 1 and 4 must equal the number of fields in the records above.
  if (tag == "info") return variant(static_cast<InfoRequest*>(nullptr), "Info", 1);
  if (tag == "render") return variant(static_cast<RenderRequest*>(nullptr), "Render", 4);
  return fail(fmt::format("unknown variant `{}`, expected `info` or `render`", tag));
}

std::string pdf_renderer_answer_json(const PdfRendererAnswer& answer) { return to_json_text(answer); }

int run_pdf_preview_renderer() {
  PdfRendererAnswer answer;
  std::string input;
  input.resize(kPdfRendererRequestLimit);
  std::size_t filled = 0;
  // fread may deliver less than asked, so reading goes on until the buffer is full or a call
  // returns 0; ferror then tells a failure from the end of input. Bytes past the limit stay
  // unread.
  while (filled < input.size()) {
    const std::size_t n = std::fread(input.data() + filled, 1, input.size() - filled, stdin);
    if (n == 0) break;
    filled += n;
  }
  if (std::ferror(stdin)) {
    answer.error = "Cannot read PDF renderer request: " + errno_text(errno);
  } else {
    input.resize(filled);
    answer = answer_pdf_renderer_request(input);
  }

  std::string text;
  try {
    text = pdf_renderer_answer_json(answer);
  } catch (const std::exception&) {
    // When the answer cannot be serialized nothing is written, and the status alone reports the
    // failure.
    return 1;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // Output may sit in the stdio buffer until now, so a closed pipe can first appear at the flush.
  const bool flushed = std::fflush(stdout) == 0;
  return written && flushed && !answer.error ? 0 : 1;
}

}  // namespace tarvo::pdf_renderer
