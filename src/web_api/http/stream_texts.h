#pragma once
// The text each running answer has streamed so far: the current step of each run, since its last stored
// step or retry. The server sends a socket only what happens after it opened, so a page that opens one
// mid-answer (a reload, the same account signing in again, a socket that fell behind) gets this text first
// ("streaming:resume") and then the deltas after it: each delta is marked, as it is sent, with the step and
// the bytes of the step's text it spans, so a socket drops those its resume text already holds and shows
// none twice and none missing.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

// The frame a socket opened mid-answer gets first: {conversationId, runId, text} and "missing" (the
// characters not kept, when a step outgrew what is kept of it).
inline constexpr const char* kStreamResumeEvent = "streaming:resume";

class StreamTexts {
 public:
  // What is kept of one step's text; beyond it a step's text is counted, not kept.
  static constexpr std::size_t kMaxStepBytes = 4 * 1024 * 1024;

  // Called on every event as it is sent, after its owner is marked: keeps a delta's text and marks it,
  // starts a new step at a retry or a stored answer, forgets a run at its end.
  void record(HostEvent& event);

  struct Held {
    std::string conversation_id;
    std::string run_id;
    std::uint64_t step = 0;
    // The step's length in bytes, kept or not: a delta that ends at or before it is in `text` (or missing).
    std::uint64_t length = 0;
    std::string text;
    std::uint64_t missing_chars = 0;
    std::optional<std::string> owner;
  };
  // Every run with a step going on now.
  std::vector<Held> held() const;

  // The resume frame's event of one held step.
  static HostEvent resume_event(const Held& held);

 private:
  // Forgets the oldest runs other than `current` while there are too many, and counts instead of keeping
  // the oldest texts while they are too large together.
  void bound(const std::string& current);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Held> runs_;  // by run id
  std::size_t kept_bytes_ = 0;
  std::uint64_t next_step_ = 1;
};

// What one event socket holds of the runs it resumed: which events of theirs it still forwards.
class ResumedStreams {
 public:
  explicit ResumedStreams(std::vector<StreamTexts::Held> held);
  // What to do with an event before it is sent: drop it (its text is in the resume already), send it, or
  // send it and the resume again after it (a stored step older than the resumed one would take the resumed
  // text off the page).
  enum class Verdict { drop, send, send_then_resume };
  Verdict judge(const HostEvent& event);
  const StreamTexts::Held* resumed(const std::string& run_id) const;
  const std::vector<StreamTexts::Held>& all() const { return held_; }

 private:
  std::vector<StreamTexts::Held> held_;
};

}  // namespace tarvo::web_api
