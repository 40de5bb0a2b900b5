#pragma once
// The Feishu long connection: the task that asks the endpoint for a WebSocket address, keeps one session
// open at a time, reconnects with a back-off and stops for good when the platform rejects the app's
// credentials; and the session, which answers the platform's frames, reassembles fragmented messages and
// hands every complete event to the dispatch.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "connector/im/feishu/endpoint.h"
#include "connector/im/feishu/events.h"
#include "connector/im/shared/channel_status.h"

namespace tarvo::connector::im::feishu {

// Takes each connection state change, with an error text for configError.
using FeishuStateReporter = std::function<void(shared::ChannelState, std::optional<std::string>)>;

inline constexpr const char* kFeishuBadCredentialsText = "飞书 AppID / AppSecret 有误，请重新配置";
inline constexpr std::size_t kFeishuFragmentCapacity = 1024;
// More fragments than this for one message is taken as a broken header rather than allocated.
inline constexpr std::int64_t kFeishuMaxFragments = 1024;

// Fragments of messages that arrive in several data frames; outlives the sessions of one start.
struct FeishuFragmentCache {
  async::AsyncMutex mutex;
  std::unordered_map<std::string, std::vector<std::optional<std::string>>> entries;  // guarded by `mutex`
};

struct FeishuStreamInputs {
  std::string api_base;
  std::string app_id;
  std::string app_secret;
  std::shared_ptr<FeishuDispatchInputs> dispatch;
  std::shared_ptr<FeishuFragmentCache> fragments;
  FeishuStateReporter reporter;
  CancelToken cancel;
  async::Clock* clock = &async::system_clock();
};

// Until cancelled or the credentials are rejected; then it releases its queue senders.
async::Task<void> feishu_stream_connect_loop(std::shared_ptr<FeishuStreamInputs> inputs);

// One WebSocket session; ends without error on cancellation or the server's Close.
async::Task<Status> feishu_ws_session(std::string url, WsClientConfig config,
                                      std::shared_ptr<FeishuStreamInputs> inputs);

// The inflated bytes of a gzip payload.
Result<std::string> feishu_gunzip(std::string_view bytes);

}  // namespace tarvo::connector::im::feishu
