/*
 * Stands in for the chat so that tests can see what the sending code asked for, and in which
 * order. A call first adds its line and only then looks for a failure, so refused attempts show up
 * in the list too. Queued errors are used up one per call, after which calls succeed again.
 */
#pragma once
// A WhatsApp client that keeps every send, edit and reaction as one line, and fails the ones it is told to:
// the reply path's timelines read as a list of what reached the chat.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "connector/im/whatsapp/wa_client.h"

namespace tarvo::connector::im::whatsapp {

class RecordingWaClient final : public WaClient {
 public:
  async::Task<Result<std::string>> send_message(Jid to, WaOutgoingMessage message) override {
    if (auto* reaction = std::get_if<wa_message::Reaction>(&message)) {
      const auto& key = reaction->key;
      // The parts " by" and " mine" appear only when the key holds them, so their absence in a
      // line is meaningful.
      lines.push_back("react " + reaction->text + " " + key.remote_jid + " " + key.id +
                      (key.participant ? " by " + *key.participant : "") + (key.from_me ? " mine" : ""));
      reaction_times.push_back(reaction->sender_timestamp_ms);
      if (fail_reactions) co_return tl::unexpected(Error("reaction refused"));
      co_return "r" + std::to_string(lines.size());
    }
    // Sends and edits must carry text; std::get throws for another kind of message.
    const auto& text = std::get<wa_message::Text>(message).text;
    lines.push_back("send " + to.str() + " " + text);
    if (!send_failures.empty()) {
      // The error is copied out first, because pop_front destroys the element that front() refers
      // to.
      auto error = send_failures.front();
      send_failures.pop_front();
      co_return tl::unexpected(std::move(error));
    }
    // Only successful sends raise this counter, so the first one gives "m1" even after refusals.
    co_return "m" + std::to_string(++sent);
  }
  async::Task<Result<std::string>> edit_message(Jid chat, std::string message_id,
                                                WaOutgoingMessage content) override {
    lines.push_back("edit " + chat.str() + " " + message_id + " " + std::get<wa_message::Text>(content).text);
    if (!edit_failures.empty()) {
      auto error = edit_failures.front();
      edit_failures.pop_front();
      co_return tl::unexpected(std::move(error));
    }
    co_return "e" + std::to_string(lines.size());
  }

  std::vector<std::string> lines;
  std::vector<std::int64_t> reaction_times;
  std::deque<Error> send_failures;
  std::deque<Error> edit_failures;
  bool fail_reactions = false;
  int sent = 0;
};

}  // namespace tarvo::connector::im::whatsapp
