#include "connector/im/feishu/card_stream.h"

#include <boost/asio/this_coro.hpp>

#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "connector/im/feishu/open_api.h"
#include "logging/logging.h"

namespace tarvo::connector::im::feishu {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::feishu::card";

struct Batch {
  std::string delta;
  bool whole = false;  // the delta replaces the card's text
  bool final = false;
  bool failed = false;
  card_stream::Ended ended;
};

void tell_ended(const card_stream::Ended& ended, bool reached) {
  if (ended) (void)ended->send(reached);
}

// The next batch, or none when the queue closed before anything arrived.
async::Task<std::optional<Batch>> next_batch(async::Receiver<CardStreamMessage>& queue, async::Clock& clock) {
  auto first = co_await queue.receive();
  if (!first) co_return std::nullopt;
  Batch batch;
  if (auto* fail = std::get_if<card_stream::Fail>(&*first)) {
    batch.failed = true;
    batch.ended = std::move(fail->ended);
    co_return batch;
  }
  auto& chunk = std::get<card_stream::Chunk>(*first);
  batch.delta = std::move(chunk.text);
  batch.whole = chunk.whole;
  batch.ended = std::move(chunk.ended);
  if (chunk.final) {
    batch.final = true;
    co_return batch;
  }
  const auto window_end = clock.now() + kCardBatchWindow;
  for (;;) {
    // The receive is listed first, so a message that arrives as the window closes is never dropped.
    auto got = co_await async::select_biased(queue.receive(), clock.sleep_until(window_end));
    if (got.index() == 1) co_return batch;
    auto& message = std::get<0>(got);
    if (!message) co_return batch;
    if (auto* fail = std::get_if<card_stream::Fail>(&*message)) {
      batch = Batch{};
      batch.failed = true;
      batch.ended = std::move(fail->ended);
      co_return batch;
    }
    auto& more = std::get<card_stream::Chunk>(*message);
    if (more.whole) {
      batch.delta.clear();
      batch.whole = true;
    }
    batch.delta += more.text;
    if (more.ended) batch.ended = std::move(more.ended);
    if (more.final) {
      batch.final = true;
      co_return batch;
    }
  }
}

// Before update `sequence` of a card kept on file goes: when it passes the numbers on file, the next block is
// put on file first.
async::Task<void> keep_sequence_on_file(std::shared_ptr<FeishuCardStreamer> streamer, std::string session_id,
                                        FeishuCardNote note, std::uint64_t sequence, std::uint64_t* reserved,
                                        bool on_file) {
  if (!on_file || sequence <= *reserved) co_return;
  *reserved = sequence - 1 + kCardSequenceBlock;
  note.sequence = *reserved;
  // Named before the await: g++ 12 mishandles converted temporaries inside co_await.
  async::Task<void> noting = streamer->card_listener(std::move(session_id), std::move(note), false);
  co_await std::move(noting);
}

async::Task<void> note_card_finished(std::shared_ptr<FeishuCardStreamer> streamer, std::string session_id,
                                     FeishuCardNote note, bool on_file) {
  if (!on_file) co_return;
  async::Task<void> noting = streamer->card_listener(std::move(session_id), std::move(note), true);
  co_await std::move(noting);
}

async::Task<void> tell_delivery(std::shared_ptr<FeishuCardStreamer> streamer, std::string session_id,
                                std::string card_id, shared::DeliveryRecord record, bool on_file) {
  if (!on_file || !streamer->delivery_listener) co_return;
  async::Task<void> noting =
      streamer->delivery_listener(std::move(session_id), std::move(card_id), std::move(record));
  co_await std::move(noting);
}

async::Task<void> wait_until_instant(async::Clock& clock, async::Clock::MonoTime at) {
  if (clock.now() < at) co_await clock.sleep_until(at);
}

}  // namespace

async::Task<void> feishu_cardkit_flush(std::shared_ptr<FeishuCardStreamer> streamer, std::string session_id,
                                       std::string card_id, async::Receiver<CardStreamMessage> queue,
                                       CardStreamStart start) {
  async::Clock& clock = *streamer->clock;
  const std::string key = start.key.empty() ? session_id : start.key;
  std::uint64_t sequence = start.sequence;
  std::uint64_t reserved = start.reserved;
  const bool on_file = start.on_file && streamer->card_listener;
  // The next update's number, on file before it goes: a later run that finishes the card goes on above it.
  auto advance = [&]() -> async::Task<void> {
    return keep_sequence_on_file(streamer, session_id, FeishuCardNote{card_id, start.message_id, 0},
                                 ++sequence, &reserved, on_file);
  };
  // The card's end reached the chat: nothing of it waits on file for a later run.
  auto finished = [&]() -> async::Task<void> {
    return note_card_finished(streamer, session_id, FeishuCardNote{card_id, start.message_id, reserved},
                              on_file);
  };
  // The card's updates and its finish, on record naming the card (see FeishuDeliveryListener).
  auto record = [&](shared::DeliveryRecord delivery) -> async::Task<void> {
    return tell_delivery(streamer, session_id, card_id, std::move(delivery), on_file);
  };
  auto edit_record = [&] {
    return shared::DeliveryRecord{shared::DeliveryKind::Edit, {}, card_id, shared::DeliveryState::Open, {}};
  };
  auto finish_record = [&](std::string text) {
    return shared::DeliveryRecord{
        shared::DeliveryKind::Finish, {}, card_id, shared::DeliveryState::Open, std::move(text)};
  };
  bool edit_on_record = false;
  auto next_flush_at = clock.now();
  std::string total;
  // The chat refused an update because the bot is no longer in it: nothing there waits for the card's end.
  bool refused = false;
  auto note_refusal = [&](const auto& failure) {
    refused = refused || failure.code == kFeishuBotNotInChatCode;
  };
  bool reopen = start.reopen;
  for (;;) {
    auto batch = co_await next_batch(queue, clock);
    if (!batch) co_return;  // closed without a final: the card stays in streaming mode
    // The run's end is known: its whole answer goes on record at once, not after the gap to the next update,
    // so that a stop while the card already shows it finishes the card as answered, never with a failure.
    bool finish_on_record = false;
    if (batch->final && !batch->failed && !reopen) {
      // Named before the await: g++ 12 mishandles temporaries inside co_await.
      shared::DeliveryRecord open_finish = finish_record(batch->whole ? batch->delta : total + batch->delta);
      co_await record(std::move(open_finish));
      finish_on_record = true;
    }
    co_await wait_until_instant(clock, next_flush_at);
    if (reopen) {
      reopen = false;
      // A frequency limit lifts over seconds: the reopen is tried again, seconds apart and doubling.
      auto done = tl::expected<void, CardUpdateError>();
      for (int attempt = 1;; ++attempt) {
        co_await advance();
        done = co_await update_card_settings(streamer, card_id, true, sequence);
        if (done || !feishu_frequency_limited(done.error().code) || attempt >= kFrequencyLimitAttempts) break;
        TLOG_WARN(kTarget, "[feishu-cardkit] reopen card={} seq={} limited, tried again", card_id, sequence);
        co_await wait_until_instant(clock, clock.now() + kFinalSettingsBackoff * (1 << (attempt - 1)));
      }
      if (!done) {
        // Gone, or no longer the app's to change: whatever else goes to the chat goes on its own.
        TLOG_WARN(kTarget, "[feishu-cardkit] reopen card={} seq={} err={}", card_id, sequence,
                  done.error().error.full_text());
        // No answer of Feishu's own (it is down, a bare 5xx) or its frequency limit kept up: the card is still
        // there, to be finished in place later.
        if (!done.error().code || feishu_frequency_limited(done.error().code)) {
          auto guard = co_await streamer->streams_mutex.lock();
          streamer->ends_refused_for_now.insert(session_id);
        }
        tell_ended(batch->ended, false);
        auto guard = co_await streamer->streams_mutex.lock();
        streamer->streams.erase(key);
        co_return;
      }
      next_flush_at = clock.now() + kCardUpdateGap;
      co_await wait_until_instant(clock, next_flush_at);
    }
    if (batch->failed) {
      // A finish without an answer: one a stop left open is made again with the notice.
      co_await record(finish_record({}));
      co_await advance();
      std::string element = kStreamingElementId;
      std::string failure = kCardFailureText;
      bool reached = true;
      if (auto done = co_await update_card_content(streamer, card_id, std::move(element), std::move(failure),
                                                   sequence);
          !done) {
        TLOG_WARN(kTarget, "[feishu-cardkit] fail content card={} seq={} err={}", card_id, sequence,
                  done.error().error.full_text());
        note_refusal(done.error());
        reached = false;
      }
      next_flush_at = clock.now() + kCardUpdateGap;
      co_await wait_until_instant(clock, next_flush_at);
      co_await advance();
      if (auto done = co_await update_card_settings(streamer, card_id, false, sequence); !done) {
        TLOG_WARN(kTarget, "[feishu-cardkit] fail settings card={} seq={} err={}", card_id, sequence,
                  done.error().error.full_text());
        note_refusal(done.error());
        reached = false;
      }
      if (reached) co_await record(shared::taken(finish_record({}), card_id));
      if (refused) co_await record(shared::refused(finish_record({})));
      if (reached || refused) co_await finished();
      tell_ended(batch->ended, reached || refused);
      co_return;
    }
    if (batch->whole) total.clear();
    total += batch->delta;
    // Before the send that puts the whole answer in: whatever the platform answers, a stop from here on
    // finishes the card with this text, never with a notice over it.
    if (batch->final && !finish_on_record) co_await record(finish_record(total));
    const bool first_edit = !batch->final && !edit_on_record;
    if (first_edit) {
      edit_on_record = true;
      co_await record(edit_record());
    }
    co_await advance();
    TLOG_DEBUG(kTarget, "[feishu-cardkit-timing] flush card={} seq={} delta_chars={} total_chars={} final={}",
               card_id, sequence, unicode::scalar_count(batch->delta), unicode::scalar_count(total),
               batch->final);
    bool gone = false;
    bool reached = true;
    auto done = co_await update_card_content(streamer, card_id, kStreamingElementId, total, sequence);
    // The final text is the one the card keeps: a frequency limit is waited out, seconds apart and
    // doubling, each try with a number of its own.
    for (int attempt = 1; batch->final && !done && feishu_frequency_limited(done.error().code) &&
                          attempt < kFrequencyLimitAttempts;
         ++attempt) {
      TLOG_WARN(kTarget, "[feishu-cardkit] final content card={} seq={} limited, tried again", card_id, sequence);
      co_await wait_until_instant(clock, clock.now() + kFinalSettingsBackoff * (1 << (attempt - 1)));
      co_await advance();
      done = co_await update_card_content(streamer, card_id, kStreamingElementId, total, sequence);
    }
    if (!done) {
      reached = false;
      note_refusal(done.error());
      if (done.error().code == kCardGoneCode) {
        TLOG_ERROR(kTarget, "[feishu-cardkit] update card={} seq={} GONE (230005): {}", card_id, sequence,
                   done.error().error.full_text());
        gone = true;
      } else {
        // Not repeated: the next update carries the whole text again.
        TLOG_WARN(kTarget, "[feishu-cardkit] update card={} seq={} err={}", card_id, sequence,
                  done.error().error.full_text());
      }
    }
    if (first_edit && done) co_await record(shared::taken(edit_record(), card_id));
    if (first_edit && (gone || refused)) co_await record(shared::refused(edit_record()));
    next_flush_at = clock.now() + kCardUpdateGap;
    if (gone) {
      // Nothing is left to finish: the answer goes as a message of its own.
      if (batch->final) co_await record(shared::refused(finish_record(total)));
      tell_ended(batch->ended, false);
      auto guard = co_await streamer->streams_mutex.lock();
      streamer->streams.erase(key);
      co_return;
    }
    if (batch->final) {
      // A refused end leaves the card showing "in progress" until a later start: it is tried again, with a
      // number of its own each time, unless the card is gone or the chat refuses the bot.
      bool ended = false;
      bool end_gone = false;
      int attempts = kFinalSettingsAttempts;
      for (int attempt = 1; attempt <= attempts && !ended; ++attempt) {
        co_await wait_until_instant(clock, next_flush_at);
        co_await advance();
        auto done = co_await update_card_settings(streamer, card_id, false, sequence);
        // Seconds apart, doubling: a platform that refused the end is given time to take it.
        next_flush_at = clock.now() + kFinalSettingsBackoff * (1 << (attempt - 1));
        if (done) {
          ended = true;
          break;
        }
        TLOG_WARN(kTarget, "[feishu-cardkit] final settings card={} seq={} err={}", card_id, sequence,
                  done.error().error.full_text());
        note_refusal(done.error());
        end_gone = done.error().code == kCardGoneCode;
        if (refused || end_gone) break;
        // A frequency limit is waited out longer than another refusal.
        if (feishu_frequency_limited(done.error().code)) attempts = kFrequencyLimitAttempts;
      }
      if (!ended) reached = false;
      // Taken, or refused for good (the bot out of the chat, the card gone); an end the platform would not
      // take yet stays open, for a start to make again in place.
      if (reached)
        co_await record(shared::taken(finish_record(total), card_id));
      else if (refused || end_gone)
        co_await record(shared::refused(finish_record(total)));
      if (reached || refused) co_await finished();
      if (!reached && !refused && !end_gone) {
        auto guard = co_await streamer->streams_mutex.lock();
        streamer->ends_refused_for_now.insert(session_id);
      }
      tell_ended(batch->ended, reached || refused);
      co_return;
    }
  }
}

async::Task<void> spawn_card_stream(std::shared_ptr<FeishuCardStreamer> streamer, std::string session_id,
                                    std::string card_id, async::Receiver<CardStreamMessage> queue,
                                    CardStreamStart start) {
  auto executor = co_await boost::asio::this_coro::executor;
  (void)async::spawn(executor, feishu_cardkit_flush(std::move(streamer), std::move(session_id),
                                                    std::move(card_id), std::move(queue), std::move(start)));
}

}  // namespace tarvo::connector::im::feishu
