#pragma once
// The files a run's attachments name, recorded in the conversation's file index when the run is accepted:
// what the start's clean-up of orphaned uploads keeps, and what the share dialog offers as uploads. Folders
// are not recorded; a file sent again is recorded once.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "web_api/http/api_error.h"
#include "web_api/runs/run_attachments.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::web_api {

// Checks the attachments again while no clean-up can delete one, then records the regular files among
// them; answers the ids of the entries it added. Blocking. A refusal is the check's, or
// "附件无法记录到对话：" followed by the store's error.
ApiResult<std::vector<std::string>> record_run_attachments(storage::file_store::FileStore& store,
                                                           const std::filesystem::path& data_home,
                                                           std::string_view conversation_id,
                                                           const std::vector<RunAttachmentRef>& attachments);

// Takes back the entries a refused run recorded; a failure is logged. Blocking.
void forget_run_attachments(storage::file_store::FileStore& store, std::string_view conversation_id,
                            const std::vector<std::string>& ids);

}  // namespace tarvo::web_api
