#pragma once
// What an ImageTask tool object is built with for one conversation's turn. Immutable once built.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/tools/tool_context.h"

namespace tarvo::llm {
class SessionKeySource;
}
namespace tarvo::storage {
class FileManager;
namespace file_store {
class FileStore;
}
}  // namespace tarvo::storage

namespace tarvo::runtime::tools::builtin::image {

struct ImageTaskState {
  // The conversation's workspace folder: the output folder when no target is offered.
  std::filesystem::path workspace_path;
  std::string conversation_id;
  // Used when the call's capability context offers no output target.
  std::optional<StorageTarget> output_target;
  // Sent in the request; none: the call's own run id.
  std::optional<std::string> run_id;
  // None: the tenant base URL of the cloud endpoints.
  std::optional<std::string> cloud_base_url;
  // Root of the conversation folders, and where generated files are registered.
  std::shared_ptr<storage::file_store::FileStore> file_store;
  // Last resort for stored files the conversation folder lacks.
  std::shared_ptr<storage::FileManager> file_manager;
  // The session keys of the turn's account; none: every call fails before sending.
  std::shared_ptr<llm::SessionKeySource> session_keys;
};

}  // namespace tarvo::runtime::tools::builtin::image
