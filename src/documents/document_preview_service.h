#pragma once
// The preview of a PDF, Word, PowerPoint or Excel file: checked, copied or converted once per content into
// the signed-in user's preview cache, published under a capability URL and answered as JSON of kind
// "pdf", "spreadsheet" or "unsupported". Every problem with the file is an "unsupported" answer with a
// reason the user reads; only a failure to publish the cached file is an error.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/poison_mutex.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "documents/preview_permits.h"

namespace tarvo::documents {

class PreviewCapabilityRegistry;
struct SpreadsheetPreviewDocument;

inline constexpr std::uint64_t kDocumentPreviewLimitBytes = 52428800;
inline constexpr std::size_t kSpreadsheetDocumentCacheCapacity = 3;
inline constexpr std::string_view kSignInForDocumentPreview = "请先登录后再使用 Office/PDF 预览";
// Reasons a document is not previewed that the user can act on.
inline constexpr std::string_view kEncryptedWorkbook = "工作簿已加密，无法预览";
inline constexpr std::string_view kEncryptedDocument = "文档已加密，无法预览";
inline constexpr std::string_view kNotAPdf = "文件不是有效的 PDF（缺少 %PDF 文件头），无法预览";

// The Office-to-PDF converter the service uses: its name (the answer's "source"), its version (read on a
// blocking worker: it may ask the program) and the conversion itself (blocking).
struct PreviewConverter {
  std::string name;
  std::function<std::string()> version;
  std::function<Result<std::vector<std::string>>(const std::filesystem::path& input,
                                                 const std::filesystem::path& output)>
      convert;
};

// The installed office suite, run in the program's converter mode in a child process.
PreviewConverter default_preview_converter();

// The least recently used parsed workbooks, by the path of their cached copy.
class SpreadsheetDocumentCache {
 public:
  explicit SpreadsheetDocumentCache(std::size_t capacity) : capacity_(capacity) {}
  std::shared_ptr<const SpreadsheetPreviewDocument> find(const std::string& key);
  void insert(const std::string& key, std::shared_ptr<const SpreadsheetPreviewDocument> document);
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t capacity_;
  std::vector<std::pair<std::string, std::shared_ptr<const SpreadsheetPreviewDocument>>>
      entries_;  // oldest first
};

// One per server, shared by every request.
struct PreviewServices {
  PreviewServices();
  explicit PreviewServices(PreviewConverter converter);

  std::shared_ptr<PreviewPermitPool> converter_permits = std::make_shared<PreviewPermitPool>(1);
  std::shared_ptr<PreviewPermitPool> parser_permits = std::make_shared<PreviewPermitPool>(1);
  async::PoisonMutex<SpreadsheetDocumentCache> documents{
      SpreadsheetDocumentCache(kSpreadsheetDocumentCacheCapacity)};
  PreviewConverter converter;
};

struct DocumentPreviewRequest {
  std::optional<std::filesystem::path> user_root;  // none when nobody is signed in
  std::shared_ptr<PreviewCapabilityRegistry> registry;
  std::shared_ptr<PreviewServices> services;
  std::filesystem::path path;
};

// The answer object (members in ascending key order), or the publishing error.
async::Task<Result<nlohmann::json>> build_document_preview(DocumentPreviewRequest request);

}  // namespace tarvo::documents
