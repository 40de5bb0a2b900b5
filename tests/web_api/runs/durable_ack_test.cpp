// The real server program killed at random moments while the loopback cloud program streams slowly: what
// the server acknowledged is there after a restart, and what the user deleted stays deleted.
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;

std::size_t count_quoted(const std::vector<std::string>& texts, const std::string& token) {
  const std::string quoted = "\"" + token + "\"";
  std::size_t n = 0;
  for (const auto& t : texts)
    if (t.find(quoted) != std::string::npos) ++n;
  return n;
}

std::size_t count_items(const std::vector<nlohmann::json>& items, const std::string& token) {
  std::size_t n = 0;
  for (const auto& item : items)
    if (item.value("text", "") == token) ++n;
  return n;
}

bool no_pending_items(const fs::path& conversations) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(conversations, ec))
    if (!pending_file_items(entry.path()).empty()) return false;
  return true;
}

class DurableAckTest : public tarvo::testing::FreshHomeTest {};
using DurableAck = DurableAckTest;

TEST_F(DurableAck, EveryAcknowledgedMessageIsStoredOnceAfterKillsAtRandomMoments) {
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  // Seeded, so a failure comes back with the same moments.
  std::mt19937 random(77);
  std::uniform_int_distribution<int> moment_ms(0, 2000);
  struct Acked {
    std::string conversation;
    std::string token;
    std::string status;
  };
  std::vector<Acked> acked;
  for (int life = 0; acked.size() < 50; ++life) {
    lives.start();
    lives.sign_in();
    const std::string conversation = lives.new_conversation();
    // The first message runs (its answer streams slowly); the others are queued behind it.
    for (int i = 0; i < 5 && acked.size() < 50; ++i) {
      cloud.queue_slow_answer(4, 150ms);
      const std::string token = fmt::format("durable-ack-{}-{}", life, i);
      int status = 0;
      auto answer = lives.post_run(conversation, token, status);
      ASSERT_EQ(status, 200) << answer.dump();
      acked.push_back({conversation, token, answer.value("status", "")});
    }
    // The crash comes at a random moment within 2 s of the last acknowledgement.
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    lives.kill();
  }

  // One more life, to its rest: what was queued or in flight runs, nothing is left waiting.
  lives.start();
  lives.sign_in();
  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations) << "no conversations folder under " << lives.data();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle() && no_pending_items(*conversations); }, 90s))
      << "restored messages did not all run";
  lives.kill();

  std::set<std::string> statuses;
  for (const auto& a : acked) {
    statuses.insert(a.status);
    const fs::path folder = *conversations / a.conversation;
    const std::size_t stored = count_quoted(stored_user_texts(folder), a.token);
    const std::size_t queued = count_items(pending_file_items(folder), a.token);
    EXPECT_EQ(stored + queued, 1u) << a.token << " (" << a.status << ") stored " << stored << " times, queued "
                                   << queued << " times";
  }
  EXPECT_EQ(statuses, (std::set<std::string>{"running", "queued"}));
}

class FinalDeleteTest : public tarvo::testing::FreshHomeTest {};
using FinalDelete = FinalDeleteTest;

TEST_F(FinalDelete, DeletedWhileStreamingWithAQueuedMessageStaysDeletedAcrossARestart) {
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.start();
  lives.sign_in();
  const std::string doomed = lives.new_conversation();
  // Its run streams one piece and then stays open.
  cloud.control("gateway", {{"events", {{{"event", "content.delta"}, {"data", {{"delta", "streaming "}}}}}},
                            {"stall", true}});
  int status = 0;
  auto running = lives.post_run(doomed, "the streaming one", status);
  ASSERT_EQ(status, 200) << running.dump();
  ASSERT_EQ(running.value("status", ""), "running");
  auto queued = lives.post_run(doomed, "queued-secret-77", status);
  ASSERT_EQ(status, 200) << queued.dump();
  ASSERT_EQ(queued.value("status", ""), "queued");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() >= 1; }))
      << "the run never reached the gateway";

  auto deleted = lives.call(net::HttpMethod::del, "/conversations/" + doomed);
  ASSERT_EQ(deleted.status(), 200) << deleted.text();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle(); })) << "the stopped run did not end";
  // Another conversation's run outlasts the queue's settle delay, so a late drain would have happened.
  const std::string other = lives.new_conversation();
  cloud.queue_slow_answer(4, 400ms);
  auto later = lives.post_run(other, "a later message", status);
  ASSERT_EQ(status, 200) << later.dump();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle(); })) << "the later run did not end";

  auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  auto nothing_left = [&](const char* when) {
    std::error_code ec;
    EXPECT_FALSE(fs::exists(*conversations / doomed, ec)) << when << ": the folder came back";
    EXPECT_EQ(tarvo::testing::read_text_file(conversations->parent_path() / "index.json").find(doomed),
              std::string::npos)
        << when << ": the index lists it again";
    auto listed = lives.call(net::HttpMethod::get, "/conversations");
    EXPECT_EQ(listed.text().find(doomed), std::string::npos) << when << ": " << listed.text();
  };
  nothing_left("before the kill");
  lives.kill();

  lives.start();
  lives.sign_in();
  // A run after the restart: a restored queue would have been drained before it answers.
  cloud.queue_slow_answer(4, 400ms);
  auto after = lives.post_run(other, "after the restart", status);
  ASSERT_EQ(status, 200) << after.dump();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return lives.idle(); })) << "the run after the restart did not end";
  nothing_left("after the restart");
  EXPECT_EQ(cloud.gateway_bodies().dump().find("queued-secret-77"), std::string::npos)
      << "the deleted conversation's queued message reached the gateway";
  lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::test
