// The long crash-and-burst soak of the IM road (tests/support/im/im_crash_soak.h): 2,200 messages of five
// Telegram, five DingTalk (one in a group whose cards are refused and whose session webhook is dead), three
// Feishu, three WhatsApp, three WeChat and three WeCom users, interleaved, each user's messages in pairs whose second comes while the
// first is answered, with 50 kills of the server at random points (before and
// after a message is acknowledged, while an answer streams, as soon as a restart answers, twice in a row),
// 30 channel switches while answers stream, 30 storms of 429s and 4 runs of ten kills in a row, each up to
// 3.5 s after the start before it. Bounds: no message without an outcome, none with two, no preview or card
// left unfinished (but for Telegram previews and WhatsApp placeholders a kill cut off before their id was on
// file, which are printed), nothing left queued, no notice about another message. A notice told once more
// for a message whose answer or notice was on record unread at a kill, on a platform with no key and no
// read-back, is printed apart (told twice rather than never).
// Prints its counts and the seed (TARVO_SOAK_SEED repeats one). Run it from a Release build folder
// (scripts/bench.sh im_crash_soak).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>

#include "bench_support.h"
#include "support/im/im_crash_soak.h"

int main() {
  using tarvo::web_api::test::im_soak::SoakPlan;
  SoakPlan plan;
  if (const char* given = std::getenv("TARVO_SOAK_SEED"); given && *given)
    plan.seed = std::strtoull(given, nullptr, 10);
  else
    plan.seed = std::random_device{}();
  plan.telegram_users = 5;
  plan.dingtalk_users = 5;
  plan.feishu_users = 3;
  plan.whatsapp_users = 3;
  plan.wechat_users = 3;
  plan.wecom_users = 3;
  plan.dead_webhooks = 1;
  plan.queued_pairs = true;
  // TARVO_SOAK_MESSAGES_PER_USER runs a smaller (or larger) plan, the kills, switches and storms in the
  // same proportion: for a quick look at one fault, never for the verdict of record.
  int per_user = 100;
  if (const char* given = std::getenv("TARVO_SOAK_MESSAGES_PER_USER"); given && *given)
    per_user = std::max(1, std::atoi(given));
  plan.messages_per_user = per_user;
  plan.kills = per_user / 2;
  plan.channel_switches = per_user * 3 / 10;
  plan.rate_limit_storms = per_user * 3 / 10;
  plan.kill_runs = std::max(1, per_user / 25);
  // Outages of every platform at once, four seconds each.
  plan.outages = std::max(1, per_user / 10);
  plan.max_gap = std::chrono::milliseconds(200);
  plan.echo_pieces = 4;
  plan.echo_interval = std::chrono::milliseconds(60);
  plan.settle_limit = std::chrono::seconds(600);
  plan.note = [](const std::string& line) {
    std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
  };
  std::printf("im_crash_soak: seed %llu\n", static_cast<unsigned long long>(plan.seed));
  tarvo::web_api::test::im_soak::SoakCounts counts;
  try {
    counts = tarvo::web_api::test::im_soak::run_im_crash_soak(plan);
  } catch (const std::exception& e) {
    std::printf("im_crash_soak: could not run: %s\n", e.what());
    return 1;
  }
  std::printf("im_crash_soak: %s\n", counts.summary().c_str());
  for (const auto& d : counts.details) std::printf("  %s\n", d.c_str());
  tarvo::bench::Verdicts verdicts;
  verdicts.growth_at_most("messages without an outcome", counts.silent, 0);
  verdicts.growth_at_most("outcomes beyond one per message", counts.doubled, 0);
  verdicts.growth_at_most("previews left unfinished", counts.unfinished_previews, 0);
  // Figure only: a kill between a Telegram preview's send and its id reaching the file leaves a preview
  // nothing can find again; its message is told in a message of its own (and counted as told above).
  std::printf("im_crash_soak: %d Telegram previews and WhatsApp placeholders cut by a kill before their id was on file\n",
              counts.previews_cut_before_kept);
  std::printf("im_crash_soak: %d messages told twice rather than never\n", counts.told_twice_admitted);
  verdicts.growth_at_most("items left queued", counts.stuck_pending, 0);
  verdicts.growth_at_most("notices about another message", counts.misquoted, 0);
  const int messages =
      per_user * (plan.telegram_users + plan.dingtalk_users + plan.feishu_users + plan.whatsapp_users +
                  plan.wechat_users + plan.wecom_users);
  const int all_kills = plan.kills + 10 * plan.kill_runs;
  verdicts.require(std::to_string(messages) + " messages and " + std::to_string(all_kills) + " kills ran",
                   counts.messages == messages && counts.kills >= all_kills);
  return verdicts.exit_code();
}
