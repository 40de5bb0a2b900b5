/*
 * Serves one PDF request per run: JSON is read from stdin, a JSON answer goes to stdout, and the
 * exit code tells success from failure. The request text is checked as UTF-8, parsed into a typed
 * request, and then used to open the document and either measure its pages or render chosen ones
 * to PNG files. Parsing reports trouble by throwing, while the PDF and file steps return a result
 * or an error; both end up as text in the answer's error field. Rendered files stay in the output
 * directory, and later requests for the same page index there reuse them.
 */
#include "pdf_preview_renderer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <nlohmann/json.hpp>

#include "common/uuid.h"
#include "pdf_page_image.h"
#include "runtime/preview/preview_pdf.h"

namespace tarvo {

namespace {

using nlohmann::json;

// ---- small text helpers ----

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  // Lead bytes 0xc0 and 0xc1 are left out because they could only encode values below 0x80, which
  // need one byte. Leads above 0xf4 would pass 0x10ffff.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop below from
  // reading past the view.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects values written with more bytes than needed, such as E0 80 80, values past 0x10ffff,
  // and surrogates, such as ED A0 80, which decodes to 0xd800.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

// Invalid bytes become U+FFFD, so a path can always be reported as text.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so a valid character right after a bad byte is kept.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Shortest text that reads back as the same single-precision number; whole numbers keep ".0".
std::string shortest_f32(float value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) return "null";
  std::string text = fmt::format("{}", value);
  const auto e = text.find('e');
  if (e != std::string::npos) {
    // Drops the plus sign of a positive exponent, so 1e+20 becomes 1e20. Text with an exponent
    // gets no ".0".
    if (e + 1 < text.size() && text[e + 1] == '+') text.erase(e + 1, 1);
  } else if (text.find('.') == std::string::npos) {
    text += ".0";
  }
  return text;
}

// Quotes and escapes the text as a JSON string. The replace handler matters because the default
// one throws on invalid UTF-8, and error texts can hold arbitrary bytes.
std::string json_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string errno_text(int code) { return std::generic_category().message(code); }

// ---- the request ----

struct PdfRendererRequest {
  enum class Operation { info, render };
  Operation operation = Operation::info;
  std::string input_path;
  std::string output_dir;
  std::vector<std::uint32_t> page_indices;
  std::uint16_t target_width = 0;
};

// Describes a value for the "invalid type" messages. Scalars show their content, while arrays and
// objects are named by kind only, which keeps large input out of the message.
std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      return fmt::format("string {}", v.dump());
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// The returned reference points into the given object, so it must not outlive it.
const json& required_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error(fmt::format("missing field `{}`", key));
  return *it;
}

std::string string_member(const json& object, const char* key) {
  const json& v = required_member(object, key);
  if (!v.is_string())
    throw std::runtime_error(fmt::format("invalid type: {}, expected a string", json_kind(v)));
  return v.get<std::string>();
}

std::uint64_t unsigned_value(const json& v, std::uint64_t max, const char* type_name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    throw std::runtime_error(fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
  }
  // The parser stores non-negative integers as unsigned, so for parsed text this branch sees
  // negative numbers.
  if (v.is_number_integer()) {
    throw std::runtime_error(
        fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), type_name));
  }
  throw std::runtime_error(fmt::format("invalid type: {}, expected {}", json_kind(v), type_name));
}

PdfRendererRequest parse_request(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    std::string what = e.what();
    const auto close = what.find("] ");
    throw std::runtime_error(close == std::string::npos ? what : what.substr(close + 2));
  }
  if (!doc.is_object()) {
    throw std::runtime_error(fmt::format("invalid type: {}, expected a request object", json_kind(doc)));
  }
  PdfRendererRequest request;
  // The operation is read first because it decides which members are required: info needs only
  // inputPath, and unknown members are ignored.
  const std::string operation = string_member(doc, "operation");
  if (operation == "info") {
    request.operation = PdfRendererRequest::Operation::info;
    request.input_path = string_member(doc, "inputPath");
  } else if (operation == "render") {
    request.operation = PdfRendererRequest::Operation::render;
    request.input_path = string_member(doc, "inputPath");
    request.output_dir = string_member(doc, "outputDir");
    const json& indices = required_member(doc, "pageIndices");
    if (!indices.is_array()) {
      throw std::runtime_error(fmt::format("invalid type: {}, expected a sequence", json_kind(indices)));
    }
    for (const json& item : indices) {
      // The range check has already run, so the narrowing cast loses nothing.
      request.page_indices.push_back(static_cast<std::uint32_t>(unsigned_value(item, 0xffffffffu, "u32")));
    }
    request.target_width =
        static_cast<std::uint16_t>(unsigned_value(required_member(doc, "targetWidth"), 0xffffu, "u16"));
  } else {
    throw std::runtime_error(fmt::format("unknown variant `{}`, expected `info` or `render`", operation));
  }
  return request;
}

// ---- pages ----

struct PageBox {
  // Owns the page; create_page hands back a raw pointer that the caller must delete.
  std::unique_ptr<poppler::page> page;
  float width = 0;
  float height = 0;
};

// Takes a zero-based index that callers have already checked against the page count, so the cast
// to int is in range. Messages count from one, and the sum is done in 64 bits so that index
// 4294967295 does not wrap to 0.
Result<PageBox> open_page(const poppler::document& doc, std::uint32_t index) {
  PageBox box;
  box.page.reset(doc.create_page(static_cast<int>(index)));
  if (!box.page) return fail(fmt::format("PDF page {} does not exist", std::uint64_t{index} + 1));
  const poppler::rectf rect = box.page->page_rect(poppler::media_box);
  box.width = static_cast<float>(rect.width());
  box.height = static_cast<float>(rect.height());
  const auto orientation = box.page->orientation();
  // A quarter turn exchanges the sides: a 595 x 842 media box shown in landscape is reported as
  // 842 x 595.
  if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) {
    std::swap(box.width, box.height);
  }
  return box;
}

Status write_file(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return fail(errno_text(errno));
  const std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Saved at once, because the fclose on the failure path may overwrite errno.
  const int write_errno = errno;
  if (written != bytes.size()) {
    std::fclose(f);
    return fail(errno_text(write_errno));
  }
  // Buffered data may reach the disk only on close, so a full disk can first show up here.
  if (std::fclose(f) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

// Picks the largest scale that meets the limits on pixel area, target width and side length, then
// rounds the sides. A 612 x 792 page with target 1000 has an area scale of about 6.42 and a width
// scale of about 1.634; the smaller wins and gives 1000 x 1294.
std::optional<PdfRenderSize> pdf_render_size(float width_pt, float height_pt, std::uint16_t target_width) {
  if (!std::isfinite(width_pt) || !std::isfinite(height_pt) || !(width_pt > 0.0f) || !(height_pt > 0.0f)) {
    return std::nullopt;
  }
  float s = std::sqrt(20000000.0f / (width_pt * height_pt));
  s = std::min(s, static_cast<float>(target_width) / width_pt);
  s = std::min(s, 8192.0f / width_pt);
  s = std::min(s, 8192.0f / height_pt);
  // A target width of 0 would give scale 0, so the floor applies: 612 x 792 becomes 6 x 8. The
  // negated comparison would also catch NaN.
  if (!(s >= 0.01f)) s = 0.01f;
  const auto pixels = [s](float side) {
    const float v = std::round(side * s);
    if (!(v >= 1.0f)) return std::uint16_t{1};
    // The floor can push a huge page over the side limit again: 1000000 points at 0.01 is 10000
    // pixels, cut here to 8192. The scale itself stays unchanged.
    if (v > 8192.0f) return std::uint16_t{8192};
    return static_cast<std::uint16_t>(v);
  };
  return PdfRenderSize{s, pixels(width_pt), pixels(height_pt)};
}

// Measures every page without rendering. The page limit is tested before any page is opened, and
// one page that cannot be opened fails the whole call.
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

// Results follow the order of page_indices, and a repeated index is listed again, reusing the file
// from its first turn. The first failure ends the call without a page list, but files already
// finished remain on disk.
Result<std::vector<RenderedPdfPage>> render_pdf_pages(const poppler::document& doc,
                                                      const std::filesystem::path& output_dir,
                                                      const std::vector<std::uint32_t>& page_indices,
                                                      std::uint16_t target_width) {
  const int count = doc.pages();
  if (count > static_cast<int>(kPdfPreviewMaxPages)) {
    return fail(fmt::format("PDF contains more than {} pages", kPdfPreviewMaxPages));
  }
  if (!output_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) return fail("Cannot create PDF page cache: " + ec.message());
  }

  std::vector<RenderedPdfPage> rendered;
  rendered.reserve(page_indices.size());
  for (const std::uint32_t index : page_indices) {
    // The negative test must come first, since a count of -1 would turn into 4294967295 in the
    // cast and let nearly any index through.
    if (count < 0 || index >= static_cast<std::uint32_t>(count)) {
      return fail(fmt::format("PDF page {} does not exist", std::uint64_t{index} + 1));
    }
    auto box = open_page(doc, index);
    if (!box) return fail(box.error());
    // Computed even when the file already exists, because the answer reports the size.
    const auto size = pdf_render_size(box->width, box->height, target_width);
    if (!size) return fail("PDF page has invalid dimensions");

    // The name holds only the page index, so a different document or target width needs its own
    // output_dir.
    const std::filesystem::path final_path = output_dir / fmt::format("page-{}.png", index);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(final_path, ec)) {
      auto image = render_pdf_page(*box->page, size->scale, size->width, size->height);
      if (!image) return fail("Cannot render PDF page: " + image.error().full_text());
      auto png = encode_png(*image);
      if (!png) return fail("Cannot render PDF page: " + png.error().full_text());
      // The PNG is written under a unique hidden name in the same directory and then renamed, so
      // the final name never shows a half-written file and parallel runs do not share a temporary
      // one.
      const std::filesystem::path temp_path =
          output_dir / fmt::format(".page-{}-{}.tmp", index, new_uuid_v4_text());
      if (auto written = write_file(temp_path, *png); !written) {
        return fail("Cannot write rendered PDF page: " + written.error().full_text());
      }
      // A successful rename clears ec, so an error left by the file check above does not count as
      // a failure here.
      std::filesystem::rename(temp_path, final_path, ec);
      if (ec) return fail("Cannot finalize rendered PDF page: " + ec.message());
    }
    rendered.push_back({index, size->width, size->height, lossy_utf8(final_path.native()), std::nullopt});
  }
  return rendered;
}

PdfRendererAnswer answer_pdf_renderer_request(std::string_view request_text) {
  PdfRendererAnswer answer;
  // Checked before parsing so that the message can give the zero-based offset of the first bad
  // byte.
  if (const auto bad = first_invalid_utf8(request_text)) {
    answer.error =
        fmt::format("Cannot read PDF renderer request: stream did not contain valid UTF-8 (byte {})", *bad);
    return answer;
  }
  PdfRendererRequest request;
  try {
    request = parse_request(request_text);
  } catch (const std::exception& e) {
    answer.error = std::string("Invalid PDF renderer request: ") + e.what();
    return answer;
  }
  auto doc = preview::read_preview_pdf(std::filesystem::path(request.input_path));
  if (!doc) {
    answer.error = doc.error().full_text();
    return answer;
  }
  if (request.operation == PdfRendererRequest::Operation::info) {
    auto info = pdf_document_info(**doc);
    if (info) {
      answer.info = std::move(*info);
    } else {
      answer.error = info.error().full_text();
    }
  } else {
    auto pages = render_pdf_pages(**doc, std::filesystem::path(request.output_dir), request.page_indices,
                                  request.target_width);
    if (pages) {
      answer.pages = std::move(*pages);
    } else {
      answer.error = pages.error().full_text();
    }
  }
  return answer;
}

// Built by hand to fix the key order and the number format. The keys info, pages and error are
// always present, as in {"info":null,"pages":[],"error":"..."}, while resourceUrl appears only
// when set.
std::string pdf_renderer_answer_json(const PdfRendererAnswer& answer) {
  std::string out = "{\"info\":";
  if (answer.info) {
    out += fmt::format("{{\"pageCount\":{},\"pages\":[", answer.info->page_count);
    for (std::size_t i = 0; i < answer.info->pages.size(); ++i) {
      if (i > 0) out += ',';
      const auto& p = answer.info->pages[i];
      out += "{\"width\":" + shortest_f32(p.width) + ",\"height\":" + shortest_f32(p.height) + "}";
    }
    out += "]}";
  } else {
    out += "null";
  }
  out += ",\"pages\":[";
  for (std::size_t i = 0; i < answer.pages.size(); ++i) {
    if (i > 0) out += ',';
    const auto& p = answer.pages[i];
    out += fmt::format("{{\"pageIndex\":{},\"width\":{},\"height\":{},\"localPath\":{}", p.page_index,
                       p.width, p.height, json_string(p.local_path));
    if (p.resource_url) out += ",\"resourceUrl\":" + json_string(*p.resource_url);
    // Closes the page object separately, since resourceUrl may have been added after the formatted
    // part.
    out += '}';
  }
  out += "],\"error\":";
  out += answer.error ? json_string(*answer.error) : "null";
  out += '}';
  return out;
}

// Returns the process exit code. A failed request still writes its JSON answer, so the caller can
// read the reason even when the code is 1.
int run_pdf_preview_renderer() {
  PdfRendererAnswer answer;
  std::string input;
  input.resize(kPdfRendererRequestLimit);
  std::size_t filled = 0;
  // One fread may return fewer bytes than asked, so reading goes on until end of input, an error
  // or a full buffer.
  while (filled < input.size()) {
    const std::size_t n = std::fread(input.data() + filled, 1, input.size() - filled, stdin);
    if (n == 0) break;
    filled += n;
  }
  if (std::ferror(stdin)) {
    answer.error = "Cannot read PDF renderer request: " + errno_text(errno);
  } else {
    // Cuts off the unused zero bytes, which would otherwise be parsed as part of the request.
    input.resize(filled);
    answer = answer_pdf_renderer_request(input);
  }

  std::string text;
  try {
    text = pdf_renderer_answer_json(answer);
  } catch (const std::exception&) {
    return 1;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // Output may still sit in the stdio buffer after fwrite, so a closed pipe or full disk may be
  // noticed only on flush.
  const bool flushed = std::fflush(stdout) == 0;
  return written && flushed && !answer.error ? 0 : 1;
}

}  // namespace tarvo
