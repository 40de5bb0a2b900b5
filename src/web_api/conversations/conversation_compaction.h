#pragma once
// The user's "compact now" of a conversation: admitted once per conversation at a time, registered as a
// run of its own so no chat turn starts meanwhile, run through the same compaction pipeline turns use in
// manual mode; the transcript records are stored before the new boundary and CompactCompleted announces it.
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "net/http_headers.h"
#include "net/http_server.h"

namespace tarvo::web_api {

struct WebServerState;

inline constexpr const char* kCompactionBusyText = "对话正在处理中，暂时不能压缩历史";
inline constexpr const char* kCompactionEmptyHistoryText = "当前会话没有可压缩的历史";
inline constexpr const char* kCompactionNoBoundaryText = "当前会话没有产生新的压缩边界";
inline constexpr const char* kCompactionNoTranscriptText = "压缩结果缺少 transcript 边界记录";
inline constexpr const char* kManualCompactRunPrefix = "manual-compact-";

// 200 with the body null, or 422 with the failing step's text (the route's guards checked the origin). The
// conversation leaves the compacting set and its run leaves the registry on every outcome, also when the
// request task is dropped before it answers. `custom_instructions` blank counts as absent.
async::Task<net::ServerResponse> compact_conversation(std::shared_ptr<WebServerState> state,
                                                      net::HttpHeaders headers, std::string conversation_id,
                                                      std::optional<std::string> custom_instructions);

}  // namespace tarvo::web_api
