#pragma once
// What a public share is made of, behind one interface: the conversation as the share sees it, its
// shareable entries, the public form of a text, the files it could attach, the package and its upload and
// publication. The share routes call these in their own order; the builder behind them can be swapped
// (tests hand in their own).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "sharing/share_api.h"
#include "sharing/share_candidates.h"
#include "sharing/share_package.h"
#include "sharing/share_progress.h"
#include "sharing/share_records.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::sharing {

struct ShareConversation {
  std::string conversation_id;
  std::string title;
  bool is_im_channel = false;                  // a conversation of an instant-messaging channel
  std::vector<std::filesystem::path> folders;  // where its files may lie
  ResolvedConversationWorkspace workspace;     // the folders a share reads from
};

// One shareable entry: a user message, or an assistant turn under its final visible answer.
struct ShareEntry {
  std::string id;
  std::string role;
  std::string created_at;
  std::vector<std::string> message_ids;  // the stored messages it stands for
  std::vector<std::string> texts;        // their texts, in order; messages without text give none
};

// A file candidate as the draft lists it and the packaging reads it.
using ShareCandidate = ShareFileCandidate;

struct SharePublication {
  std::string request_id;
  std::string conversation_id;
  std::string title;
  ShareProgressEmitter progress;
  CancelToken cancel;
};

class ShareContentBuilder {
 public:
  virtual ~ShareContentBuilder() = default;
  // The metadata and folders; fails with the store's text. Blocking.
  virtual Result<ShareConversation> load_share_conversation(const storage::file_store::FileStore& store,
                                                            const std::filesystem::path& data_home,
                                                            const std::string& conversation_id) = 0;
  // The shareable entries in conversation order. Blocking.
  virtual Result<std::vector<ShareEntry>> project_share_messages(const storage::file_store::FileStore& store,
                                                                 const ShareConversation& conversation) = 0;
  virtual std::string sanitize_share_text(std::string_view text) = 0;
  // The file candidates: latest generated files, uploads, then linked artifacts. Blocking.
  virtual Result<std::vector<ShareCandidate>> collect_share_content(
      const storage::file_store::FileStore& store, const ShareConversation& conversation) = 0;
  // The package at `package_path` from the selection, within the cloud's limits. Blocking; checks `cancel`
  // between steps and inside every copy.
  virtual Result<SharePackageResult> build_share_package(
      const storage::file_store::FileStore& store, const ShareConversation& conversation,
      const std::string& title, const std::vector<std::string>& message_ids,
      const std::vector<std::string>& candidate_ids, const ConversationShareCapabilities& limits,
      const std::filesystem::path& package_path, CancelToken cancel) = 0;
  // Uploads the package and publishes it, reporting "uploading" and "publishing"; fails with
  // "conversation_share_cancelled" once `publication.cancel` is set.
  virtual async::Task<Result<ConversationShareItem>> upload_and_publish_share(
      ShareApiClient api, SharePackageResult package, SharePublication publication) = 0;
};

// The builder of this build: the conversation's turns and file candidates from the store, the package
// writer and the share service's init, upload and publish.
std::shared_ptr<ShareContentBuilder> default_share_content_builder();

}  // namespace tarvo::sharing
