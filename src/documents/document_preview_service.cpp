#include "documents/document_preview_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "platform/files.h"
#include "documents/file_preview_payload.h"
#include "documents/office_child.h"
#include "documents/office_package.h"
#include "documents/office_pdf_converter.h"
#include "documents/preview_cache.h"
#include "documents/spreadsheet_preview.h"
#include "documents/styles_document.h"

namespace tarvo::documents {

namespace fs = std::filesystem;

namespace {

// A blocking step's own result, kept apart from the failure of the task that ran it.
template <class T>
struct Boxed {
  T value;
};

template <class F>
auto run_step(F fn) -> async::Task<Result<Boxed<decltype(fn())>>> {
  auto boxed = [fn = std::move(fn)]() mutable { return Boxed<decltype(fn())>{fn()}; };
  auto ran = co_await async::run_blocking(std::move(boxed));
  if (!ran) co_return tl::unexpected(ran.error());
  co_return std::move(*ran);
}

struct PdfOutcome {
  fs::path file;
  std::vector<std::string> warnings;
  bool converted = false;
};
struct SpreadsheetOutcome {
  fs::path file;
};
struct UnsupportedOutcome {
  std::string reason;
};
using Outcome = std::variant<PdfOutcome, SpreadsheetOutcome, UnsupportedOutcome>;

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty() || !unicode::is_valid_utf8(ext)) return {};
  return unicode::ascii_lower(std::string_view(ext).substr(1));
}

std::string cause_of(const std::error_code& ec) { return platform::os_error(ec.value()).message(); }

// The Office entry sequence: reuse, else convert under the converter permit and store the warnings.
async::Task<Outcome> office_entry(std::shared_ptr<PreviewServices> services, fs::path source,
                                  fs::path cache_root) {
  auto key_step = [converter = services->converter, source] {
    return preview_cache_key(
        source, office_preview_tag(converter.name, converter.version ? converter.version() : ""));
  };
  auto key = co_await run_step(std::move(key_step));
  if (!key) co_return UnsupportedOutcome{"Preview cache hash task failed: " + key.error().full_text()};
  if (!key->value) co_return UnsupportedOutcome{key->value.error().message()};
  const fs::path cache_folder = cache_root / kPreviewCacheFolder;
  const fs::path entry = cache_folder / *key->value;
  const fs::path target = entry / "preview.pdf";
  if (is_regular_entry_file(target)) co_return PdfOutcome{target, read_cached_preview_warnings(entry), true};

  auto permit = co_await acquire_preview_permit(services->converter_permits, kConverterUnavailable);
  if (!permit) co_return UnsupportedOutcome{permit.error().message()};
  // Another request may have converted the same content while this one waited.
  if (is_regular_entry_file(target)) co_return PdfOutcome{target, read_cached_preview_warnings(entry), true};
  auto convert_step = [convert = services->converter.convert, source, target] {
    return convert(source, target);
  };
  auto converted = co_await run_step(std::move(convert_step));
  if (!converted)
    co_return UnsupportedOutcome{"Preview converter task failed: " + converted.error().full_text()};
  if (!converted->value) co_return UnsupportedOutcome{converted->value.error().message()};
  if (auto stored = write_preview_metadata(entry, *converted->value); !stored) {
    // Without its warnings the entry would pass for a clean conversion: the next request converts again.
    std::error_code ignored;
    fs::remove(target, ignored);
    co_return UnsupportedOutcome{stored.error().message()};
  }
  prune_preview_cache(cache_folder, entry);
  co_return PdfOutcome{target, std::move(*converted->value), true};
}

async::Task<Outcome> prepare(std::shared_ptr<PreviewServices> services, fs::path path, fs::path cache_root) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) co_return UnsupportedOutcome{"File is unavailable: " + cause_of(ec)};
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0)
    co_return UnsupportedOutcome{"File is unavailable: " + platform::os_error(errno).message()};
  if (!S_ISREG(st.st_mode)) co_return UnsupportedOutcome{"Not a regular file"};
  if (static_cast<std::uint64_t>(st.st_size) > kDocumentPreviewLimitBytes)
    co_return UnsupportedOutcome{"Office/PDF files larger than 50 MB cannot be previewed"};

  const std::string extension = lower_extension(canonical);
  if (extension == "pdf") {
    // A file named .pdf that is none (a text, a page saved under the wrong name) never reaches the viewer.
    auto read_head = [canonical] { return read_file_head(canonical, 1024); };
    auto head = co_await run_step(std::move(read_head));
    if (!head || !has_pdf_header(head->value)) co_return UnsupportedOutcome{std::string(kNotAPdf)};
    auto copy = [canonical, cache_root] {
      return cache_preview_copy(canonical, cache_root, kPdfCopyTag, "preview.pdf", "PDF");
    };
    auto copied = co_await run_step(std::move(copy));
    if (!copied) co_return UnsupportedOutcome{"PDF preview cache task failed: " + copied.error().full_text()};
    if (!copied->value) co_return UnsupportedOutcome{copied->value.error().message()};
    co_return PdfOutcome{*copied->value, {}, false};
  }
  if (extension != "docx" && extension != "pptx" && extension != "xlsx")
    co_return UnsupportedOutcome{"File type '" + extension + "' is not supported"};

  auto check_encrypted = [canonical] { return is_encrypted_office_file(canonical); };
  auto encrypted = co_await run_step(std::move(check_encrypted));
  if (encrypted && encrypted->value)
    co_return UnsupportedOutcome{std::string(extension == "xlsx" ? kEncryptedWorkbook : kEncryptedDocument)};
  auto validate = [canonical, extension] { return validate_office_package(canonical, extension); };
  auto validated = co_await run_step(std::move(validate));
  if (!validated)
    co_return UnsupportedOutcome{"Office document validation failed: " + validated.error().full_text()};
  if (!validated->value) co_return UnsupportedOutcome{validated->value.error().message()};

  if (extension == "xlsx") {
    auto copy = [canonical, cache_root] {
      return cache_preview_copy(canonical, cache_root, kSpreadsheetCopyTag, "preview.xlsx", "spreadsheet");
    };
    auto copied = co_await run_step(std::move(copy));
    if (!copied)
      co_return UnsupportedOutcome{"Spreadsheet preview cache task failed: " + copied.error().full_text()};
    if (!copied->value) co_return UnsupportedOutcome{copied->value.error().message()};
    co_return SpreadsheetOutcome{*copied->value};
  }
  co_return co_await office_entry(std::move(services), canonical, std::move(cache_root));
}

constexpr const char* kDocumentCacheUnavailable = "Spreadsheet preview cache is unavailable";

// The parsed workbook of a cached copy, from memory or parsed once under the parser permit.
async::Task<Result<std::shared_ptr<const SpreadsheetPreviewDocument>>> spreadsheet_document(
    std::shared_ptr<PreviewServices> services, fs::path workbook) {
  const std::string key = workbook.string();
  {
    auto cache = services->documents.lock(kDocumentCacheUnavailable);
    if (!cache) co_return tl::unexpected(cache.error());
    if (auto hit = (*cache)->find(key)) co_return hit;
  }
  auto permit = co_await acquire_preview_permit(services->parser_permits, kParserUnavailable);
  if (!permit) co_return tl::unexpected(permit.error());
  {
    auto cache = services->documents.lock(kDocumentCacheUnavailable);
    if (!cache) co_return tl::unexpected(cache.error());
    if (auto hit = (*cache)->find(key)) co_return hit;
  }
  auto parse = [workbook] { return build_spreadsheet_preview(workbook); };
  auto parsed = co_await run_step(std::move(parse));
  if (!parsed) co_return fail("Spreadsheet preview parse task failed: " + parsed.error().full_text());
  if (!parsed->value) co_return fail(parsed->value.error().message());
  auto shared = std::make_shared<const SpreadsheetPreviewDocument>(std::move(*parsed->value));
  auto cache = services->documents.lock(kDocumentCacheUnavailable);
  if (!cache) co_return tl::unexpected(cache.error());
  (*cache)->insert(key, shared);
  co_return shared;
}

}  // namespace

PreviewConverter default_preview_converter() {
  PreviewConverter converter;
  converter.name = make_office_pdf_converter()->source();
  converter.version = [] { return make_office_pdf_converter()->version(); };
  converter.convert = [](const fs::path& input, const fs::path& output) {
    return convert_office_in_child(input, output);
  };
  return converter;
}

std::shared_ptr<const SpreadsheetPreviewDocument> SpreadsheetDocumentCache::find(const std::string& key) {
  auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
  if (found == entries_.end()) return nullptr;
  auto entry = std::move(*found);
  entries_.erase(found);
  entries_.push_back(std::move(entry));
  return entries_.back().second;
}

void SpreadsheetDocumentCache::insert(const std::string& key,
                                      std::shared_ptr<const SpreadsheetPreviewDocument> document) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
  entries_.emplace_back(key, std::move(document));
  while (entries_.size() > capacity_) entries_.erase(entries_.begin());
}

PreviewServices::PreviewServices() : PreviewServices(default_preview_converter()) {}
PreviewServices::PreviewServices(PreviewConverter converter_in) : converter(std::move(converter_in)) {}

async::Task<Result<nlohmann::json>> build_document_preview(DocumentPreviewRequest request) {
  const std::string file_name = file_name_or_unknown(request.path);
  if (!request.user_root)
    co_return unsupported_preview_payload(file_name, std::string(kSignInForDocumentPreview));
  if (!request.services || !request.registry) co_return fail("Preview services are unavailable");
  const fs::path cache_root = *request.user_root / "shared" / "cache";
  Outcome outcome = co_await prepare(request.services, request.path, cache_root);

  if (auto* unsupported = std::get_if<UnsupportedOutcome>(&outcome))
    co_return unsupported_preview_payload(file_name, std::move(unsupported->reason));
  if (auto* pdf = std::get_if<PdfOutcome>(&outcome)) {
    auto url = preview_resource_url(*request.registry, pdf->file);
    if (!url) co_return tl::unexpected(url.error());
    nlohmann::json answer = nlohmann::json::object();
    answer["kind"] = "pdf";
    answer["fileName"] = file_name;
    answer["mimeType"] = "application/pdf";
    answer["resourceUrl"] = *url;
    answer["source"] = pdf->converted ? request.services->converter.name : "original";
    answer["warnings"] = pdf->warnings;
    co_return answer;
  }
  auto& sheet = std::get<SpreadsheetOutcome>(outcome);
  auto url = preview_resource_url(*request.registry, sheet.file);
  if (!url) co_return tl::unexpected(url.error());
  auto document = co_await spreadsheet_document(request.services, sheet.file);
  const SpreadsheetStylesPreview styles =
      document ? assemble_styles_preview(**document)
               : assemble_fallback_styles_preview(document.error().message(), sheet.file);
  nlohmann::json answer = nlohmann::json::object();
  answer["kind"] = "spreadsheet";
  answer["fileName"] = file_name;
  answer["resourceUrl"] = *url;
  answer["styles"] = styles_preview_json(styles);
  co_return answer;
}

}  // namespace tarvo::documents
