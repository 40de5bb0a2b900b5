#pragma once
// The PDF page renderer helper mode: one JSON request on stdin, one JSON answer on stdout. The pieces are
// public so that the preview service and tests can use them without a child process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace poppler {
class document;
}

namespace tarvo::pdf_renderer {

inline constexpr std::size_t kPdfRendererRequestLimit = 1048576;
inline constexpr std::uint32_t kPdfPreviewMaxPages = 1000;

// The request, one object tagged by "operation" ("info" or "render") wherever that member stands, or an
// array of the operation and the variant's fields in their order.
struct InfoRequest {
  std::string input_path;
  static auto json_record();
};

struct RenderRequest {
  std::string input_path;
  std::string output_dir;
  std::vector<std::uint32_t> page_indices;
  std::uint16_t target_width = 0;
  static auto json_record();
};

using PdfRendererRequest = std::variant<InfoRequest, RenderRequest>;

// The request text (read to its end, at most the limit) → the request, or the JSON reader's message.
Result<PdfRendererRequest> deserialize_PdfRendererRequest(std::string_view text);

struct PdfPageSize {
  float width = 0;
  float height = 0;
  static auto json_record();
};

struct PdfDocumentInfo {
  std::uint32_t page_count = 0;
  std::vector<PdfPageSize> pages;
  static auto json_record();
};

struct RenderedPdfPage {
  std::uint32_t page_index = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::string local_path;
  std::optional<std::string> resource_url;  // never set by the helper mode
  static auto json_record();
};

struct PdfRendererAnswer {
  std::optional<PdfDocumentInfo> info;
  std::vector<RenderedPdfPage> pages;
  std::optional<std::string> error;
  static auto json_record();
};

// Pixel size and scale for a page of w x h points (rotation already applied); none unless both sides are
// finite and positive.
struct PdfRenderSize {
  float scale = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};
std::optional<PdfRenderSize> pdf_render_size(float width_pt, float height_pt, std::uint16_t target_width);

// Page count and sizes; refuses documents of more than 1000 pages and empty ones.
Result<PdfDocumentInfo> pdf_document_info(const poppler::document& doc);

// Renders the listed pages into output_dir (reusing existing page-N.png files); the first failure ends it.
Result<std::vector<RenderedPdfPage>> render_pdf_pages(const poppler::document& doc,
                                                      const std::filesystem::path& output_dir,
                                                      const std::vector<std::uint32_t>& page_indices,
                                                      std::uint16_t target_width);

// Handles one request text (already read and cut at the limit).
PdfRendererAnswer answer_pdf_renderer_request(std::string_view request_text);

// The compact answer line: {"info":...,"pages":[...],"error":...} with no line break.
std::string pdf_renderer_answer_json(const PdfRendererAnswer& answer);

// Returns 0 when the answer was written and carries no error, else 1.
int run_pdf_preview_renderer();

}  // namespace tarvo::pdf_renderer
