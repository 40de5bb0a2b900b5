#pragma once
// The run events of a running Telegram channel, each chat on a lane of its own: a chat's events keep their
// order, and one chat's rate-limit pause holds back that chat only (the platform's retry_after is per
// chat). A turn drains its chat's lane before it judges what reached the chat, so an answer still on its
// way to the preview is never sent again beside it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/channel.h"
#include "common/async/oneshot.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "connector/im/telegram/connector.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

struct TelegramTurnSessions;

class TelegramReplyLanes {
 public:
  // `turns`: the Telegram turns that run now; the stream of one that runs on another connector (begun
  // before the channel was switched off and on) is not this channel's to show.
  explicit TelegramReplyLanes(std::shared_ptr<connector::im::telegram::TelegramConnector> connector,
                              std::shared_ptr<TelegramTurnSessions> turns = nullptr);
  ~TelegramReplyLanes();
  TelegramReplyLanes(const TelegramReplyLanes&) = delete;
  TelegramReplyLanes& operator=(const TelegramReplyLanes&) = delete;

  // Hands each run event to its chat's lane until the events end (each lane then finishes what it has)
  // or the channel stops (close()).
  static async::Task<void> run(std::shared_ptr<TelegramReplyLanes> lanes, async::Receiver<HostEvent> events);
  // True once the chat's lane has handled (sent or given up on) every event `events` carried before this
  // call; false when the channel stopped first or the lane stayed stuck for the stream end's whole wait.
  // `events`: the sender the chat's run events went by, which the drain's marker follows.
  async::Task<bool> drain(std::string conversation_id, async::Sender<HostEvent> events);
  // Stops every lane; a drain still waiting ends false.
  void close();

  struct Item {
    std::optional<HostEvent> event;
    std::optional<async::OneshotSender<bool>> drained;
  };

 private:
  void dispatch(HostEvent event, const async::Executor& executor);
  // The lanes' tasks, their inputs closed so each ends once it has handled what it holds.
  std::vector<async::TaskHandle> let_lanes_finish();

  std::shared_ptr<connector::im::telegram::TelegramConnector> connector_;
  std::shared_ptr<TelegramTurnSessions> turns_;
  std::mutex mutex_;
  bool closed_ = false;                                         // guarded by mutex_
  std::uint64_t next_drain_ = 0;                                // guarded by mutex_
  std::map<std::uint64_t, async::OneshotSender<bool>> drains_;  // guarded by mutex_
  struct Lane {
    async::Sender<Item> items;
    async::TaskHandle task;
  };
  std::map<std::string, Lane> lanes_;  // guarded by mutex_
};

}  // namespace tarvo::web_api
