#pragma once
// Message builders for the history preprocessing tests.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/runtime.h"
#include "runtime/chat/preprocess.h"
#include "runtime/chat/preprocess_records.h"
#include "support/checked_runtime.h"

namespace tarvo::runtime::chat::testing {

using nlohmann::json;

inline json user(const std::string& id, const std::string& text) {
  return json{{"id", id}, {"role", "user"}, {"content", text}};
}

inline json assistant(const std::string& id, const std::vector<std::string>& call_ids,
                      const std::string& tool_name = "Read") {
  json calls = json::array();
  for (const auto& c : call_ids) calls.push_back(json{{"id", c}, {"name", tool_name}, {"arguments", json::object()}});
  json m{{"id", id}, {"role", "assistant"}, {"content", ""}};
  if (!call_ids.empty()) m["toolCalls"] = calls;
  return m;
}

inline json tool(const std::string& call_id, const std::string& content) {
  return json{{"id", "t-" + call_id}, {"role", "tool"}, {"toolCallId", call_id}, {"content", content}};
}

inline std::string bytes(std::size_t n, char c = 'x') { return std::string(n, c); }

// The content text of message `i`.
inline std::string content_of(const Messages& messages, std::size_t i) {
  return messages.at(i).at("content").get<std::string>();
}

// One turn: its settings and two states, lent to each preprocessing call in turn on a checked runtime.
class Turn {
 public:
  explicit Turn(PreprocessSettings settings = default_settings())
      : settings_(std::make_shared<PreprocessSettings>(std::move(settings))) {
    runtime_.start();
  }
  ~Turn() { runtime_.stop(); }

  // The defaults without the environment's threshold.
  static PreprocessSettings default_settings() {
    auto s = default_preprocess_settings();
    s.threshold_chars = 668000;
    return s;
  }

  PreprocessRequest request(Messages messages, PreprocessTrigger trigger = PreprocessTrigger::Normal) {
    PreprocessRequest r;
    r.messages = std::move(messages);
    r.conversation_id = "conv-1";
    r.settings = settings_;
    r.auto_compact_state = counters;
    r.preprocess_state = state;
    r.summariser = summariser;
    r.trigger = trigger;
    return r;
  }

  // Preprocesses on the turn's runtime and waits (defined apart, so the tests need no coroutine headers).
  PreprocessResult run(PreprocessRequest r);
  PreprocessOutcome run_ok(Messages messages, PreprocessTrigger trigger = PreprocessTrigger::Normal) {
    auto r = run(request(std::move(messages), trigger));
    EXPECT_TRUE(r) << (r ? std::string() : r.error().display());
    return r ? std::move(*r) : PreprocessOutcome{};
  }

  std::shared_ptr<PreprocessSettings> settings_;
  std::shared_ptr<AutoCompactState> counters = std::make_shared<AutoCompactState>();
  std::shared_ptr<PreprocessState> state = std::make_shared<PreprocessState>();
  SummariserContext summariser;

 private:
  async::Runtime runtime_{test::checked_runtime_options()};
};

}  // namespace tarvo::runtime::chat::testing
