// What every platform's channel-leave rows share: a turn whose answer the loopback cloud holds after its
// first piece while the channel is left, the wait for the turn to end with nothing queued, the check that the
// chat was told once and shown no fragment, and the actions that take a channel from under its turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/wait.h"
#include "web_api/channels/im_turns.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {

// The word the loopback model stand-in ends its echoed answer with.
inline constexpr const char* kEchoEndWord = "echo-end";

// Pushes a message with `push` until the model is asked: one pushed while the platform's connection is
// being replaced is pushed again, as the platform delivers it again.
inline bool push_until_asked(LoopbackCloudProgram& cloud, const std::function<void()>& push) {
  using namespace std::chrono_literals;
  const std::size_t asked = cloud.gateway_bodies().size();
  push();
  auto last = std::chrono::steady_clock::now();
  return tarvo::test::wait_until(
      [&] {
        if (cloud.gateway_bodies().size() > asked) return true;
        if (std::chrono::steady_clock::now() - last > 5s) {
          push();
          last = std::chrono::steady_clock::now();
        }
        return false;
      },
      120s);
}

// What no script answers is echoed with its marker ("soak-<letters><n>-<n>") and `end_word`, in `deltas`
// pieces.
inline void echo_unscripted_markers(LoopbackCloudProgram& cloud, const std::string& end_word,
                                    int deltas = 2) {
  cloud.control("gateway-echo",
                {{"pattern", "soak-[a-z]+[0-9]+-[0-9]+"}, {"endWord", end_word}, {"deltas", deltas}});
}

// The next turn's answer: its first piece ("piece <marker> ") goes out, the rest ("whole <marker>
// <end_word>") waits until "gateway-release". With `first_piece_held`, nothing goes out before it.
inline void hold_answer_after_first_piece(LoopbackCloudProgram& cloud, const std::string& marker,
                                          const std::string& end_word, bool first_piece_held = false) {
  using json = nlohmann::json;
  cloud.control(
      "gateway",
      {{"events",
        json::array({{{"event", "content.delta"}, {"data", {{"delta", "piece " + marker + " "}}}},
                     {{"event", "content.delta"}, {"data", {{"delta", "whole " + marker + " " + end_word}}}},
                     {{"event", "response.completed"},
                      {"data", {{"stop_reason", "end_turn"}, {"usage", {{"input", 3}, {"output", 2}}}}}}})},
       {"gateBefore", first_piece_held ? 0 : 1}});
}

// The server runs no turn and keeps no message on file. Call under ASSERT_NO_FATAL_FAILURE.
inline void wait_nothing_queued(ServerLives& lives, const std::filesystem::path& conversations) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return lives.idle() && all_pending_file_items(conversations).empty(); }, 60s))
      << "the message stayed queued: " << nlohmann::json(all_pending_file_items(conversations)).dump();
}

// How many of a chat's texts hold a text, and how many hold both of two.
using ShownCount = std::function<std::size_t(const std::string&)>;
using ShownWith = std::function<std::size_t(const std::string&, const std::string&)>;

// The chat got the answer or the notice that its channel left the turn, once, and no piece of the answer on
// its own. `dump` describes what the chat shows. Call under ASSERT_NO_FATAL_FAILURE.
inline void expect_told_once_without_fragment(const ShownCount& shown_count, const ShownWith& shown_with,
                                              const std::string& marker, const std::string& end_word,
                                              const std::function<std::string()>& dump) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return shown_count("whole " + marker) + shown_count(kImChannelLeftNotice) >= 1; }, 60s))
      << "the chat was told nothing: " << dump();
  EXPECT_EQ(shown_count("whole " + marker) + shown_count(kImChannelLeftNotice), 1u) << dump();
  EXPECT_EQ(shown_count(marker) - shown_with(marker, end_word), 0u) << "a fragment stays: " << dump();
}

// The chat's next message, sent by `write`, is answered with `end_word` and leaves nothing queued. Call under
// ASSERT_NO_FATAL_FAILURE.
inline void expect_next_answered(ServerLives& lives, const std::filesystem::path& conversations,
                                 const std::function<void()>& write, const ShownWith& shown_with,
                                 const std::string& next, const std::string& end_word,
                                 const std::function<std::string()>& dump) {
  using namespace std::chrono_literals;
  ASSERT_NO_FATAL_FAILURE(write());
  ASSERT_TRUE(tarvo::test::wait_until([&] { return shown_with(next, end_word) >= 1; }, 60s))
      << "the next message was not answered: " << dump();
  ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, conversations));
}

// One way a channel is taken from under its turn, done by `act` while the answer is held after its first
// piece. In the rows where the platform refuses the bot (a chat blocks it, a group has it removed), it does
// so early or late; each platform's rows say when that is there. `then` runs once the rest of the answer has
// been let go.
struct ChannelLeaveRow {
  const char* what;
  bool refused_early = false;
  bool refused_late = false;
  std::function<void()> act;
  std::function<void()> then = [] {};
  bool refused() const { return refused_early || refused_late; }
};

// The turn's message waits on file, marked as left by its channel, to be told once the platform is back, and
// no turn runs. Call under ASSERT_NO_FATAL_FAILURE.
inline void wait_handed_over(ServerLives& lives, const std::filesystem::path& conversations) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        for (const auto& item : all_pending_file_items(conversations))
          if (item.value(nlohmann::json::json_pointer("/messageMetadata/" + std::string(kImChannelLeftKey)),
                         false))
            return lives.idle();
        return false;
      },
      60s))
      << "the turn did not end: " << nlohmann::json(all_pending_file_items(conversations)).dump();
}

// The Channels page's switch of `platform`'s channel.
inline void set_channel_enabled(ServerLives& lives, const std::string& platform, bool enabled) {
  auto r = lives.call(net::HttpMethod::patch, "/channels/" + platform + "/enabled",
                      nlohmann::json{{"enabled", enabled}}.dump());
  ASSERT_EQ(r.status(), 200) << r.text();
}

// The account signed out and in again.
inline void sign_out_and_in(ServerLives& lives) {
  auto out = lives.call(net::HttpMethod::del, "/account/session");
  ASSERT_EQ(out.status() / 100, 2) << out.text();
  lives.sign_in();
}

// The rows of every platform whose channel's switch and account sign-out do nothing more: the channel
// switched off and on from the Channels page, and the account signed out and in.
inline ChannelLeaveRow switched_off_and_on_row(ServerLives& lives, const std::string& platform) {
  return {"switched off and on", false, false, [&lives, platform] {
            set_channel_enabled(lives, platform, false);
            set_channel_enabled(lives, platform, true);
          }};
}
inline ChannelLeaveRow signed_out_and_in_row(ServerLives& lives) {
  return {"signed out and in", false, false, [&lives] { sign_out_and_in(lives); }};
}

}  // namespace tarvo::web_api::test
