#include "web_api/http/stream_texts.h"

#include <algorithm>
#include <utility>

namespace tarvo::web_api {

namespace {

// Runs whose end was never told (a run that died without its last events) go, oldest first, once this many
// are held; the oldest texts are counted instead of kept once they together pass this size.
constexpr std::size_t kMaxRuns = 4096;
constexpr std::size_t kMaxKeptBytes = 64 * 1024 * 1024;

const std::string* string_member(const nlohmann::json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::uint64_t code_points(const std::string& text) {
  std::uint64_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

void StreamTexts::record(HostEvent& event) {
  if (!event.payload.is_object()) return;
  const std::string* run = string_member(event.payload, "runId");
  if (!run || run->empty()) return;
  const bool delta = event.name == "streaming:delta";
  const bool reset = event.name == "streaming:retry-reset" ||
                     (event.name == "message:updated" && event.payload.value("role", "") == "assistant");
  const bool over = event.name == "streaming:done" || event.name == "turn:completed";
  if (!delta && !reset && !over) return;
  std::lock_guard lock(mutex_);
  auto it = runs_.find(*run);
  if (delta) {
    const std::string* text = string_member(event.payload, "delta");
    if (!text) return;
    if (it == runs_.end()) {
      Held fresh;
      fresh.run_id = *run;
      const std::string* conversation = string_member(event.payload, "sessionId");
      if (!conversation) conversation = string_member(event.payload, "conversationId");
      if (conversation) fresh.conversation_id = *conversation;
      fresh.step = next_step_++;
      it = runs_.emplace(*run, std::move(fresh)).first;
    }
    Held& entry = it->second;
    entry.owner = event.owner;
    StreamMark mark{entry.step, entry.length, entry.length + text->size(), false};
    // A step beyond what is kept is counted: the resume then says how much of it is missing.
    if (entry.missing_chars == 0 && entry.text.size() + text->size() <= kMaxStepBytes) {
      entry.text += *text;
      kept_bytes_ += text->size();
    } else {
      entry.missing_chars += code_points(*text);
    }
    entry.length = mark.end;
    event.stream = mark;
    bound(*run);
    return;
  }
  if (it == runs_.end()) return;
  event.stream = StreamMark{it->second.step, it->second.length, it->second.length, true};
  kept_bytes_ -= it->second.text.size();
  if (over) {
    runs_.erase(it);
    return;
  }
  Held& entry = it->second;
  entry.step = next_step_++;
  entry.length = 0;
  entry.text.clear();
  entry.text.shrink_to_fit();
  entry.missing_chars = 0;
}

void StreamTexts::bound(const std::string& current) {
  // The oldest run other than the one streaming now (dropped mid-step, that one would come back as an
  // answer beginning mid-way), among those still keeping text when `with_text`.
  auto oldest = [&](bool with_text) {
    auto found = runs_.end();
    for (auto i = runs_.begin(); i != runs_.end(); ++i) {
      if (i->first == current || (with_text && i->second.text.empty())) continue;
      if (found == runs_.end() || i->second.step < found->second.step) found = i;
    }
    return found;
  };
  while (runs_.size() > kMaxRuns) {
    auto gone = oldest(false);
    if (gone == runs_.end()) break;
    kept_bytes_ -= gone->second.text.size();
    runs_.erase(gone);
  }
  while (kept_bytes_ > kMaxKeptBytes) {
    auto counted = oldest(true);
    if (counted == runs_.end()) break;
    Held& entry = counted->second;
    kept_bytes_ -= entry.text.size();
    entry.missing_chars += code_points(entry.text);
    entry.text.clear();
    entry.text.shrink_to_fit();
  }
}

std::vector<StreamTexts::Held> StreamTexts::held() const {
  std::lock_guard lock(mutex_);
  std::vector<Held> out;
  out.reserve(runs_.size());
  for (const auto& entry : runs_) out.push_back(entry.second);
  // The oldest step first, so a page shows the runs in the order they began.
  std::sort(out.begin(), out.end(), [](const Held& a, const Held& b) { return a.step < b.step; });
  return out;
}

HostEvent StreamTexts::resume_event(const Held& held) {
  nlohmann::json payload = {{"conversationId", held.conversation_id}, {"runId", held.run_id}, {"text", held.text}};
  if (held.missing_chars > 0) payload["missing"] = held.missing_chars;
  HostEvent event{kStreamResumeEvent, std::move(payload)};
  event.owner = held.owner;
  return event;
}

ResumedStreams::ResumedStreams(std::vector<StreamTexts::Held> held) : held_(std::move(held)) {}

const StreamTexts::Held* ResumedStreams::resumed(const std::string& run_id) const {
  for (const auto& h : held_)
    if (h.run_id == run_id) return &h;
  return nullptr;
}

ResumedStreams::Verdict ResumedStreams::judge(const HostEvent& event) {
  if (!event.stream || held_.empty() || !event.payload.is_object()) return Verdict::send;
  const std::string* run = string_member(event.payload, "runId");
  if (!run) return Verdict::send;
  auto it = std::find_if(held_.begin(), held_.end(), [&](const StreamTexts::Held& h) { return h.run_id == *run; });
  if (it == held_.end()) return Verdict::send;
  const StreamMark& mark = *event.stream;
  if (mark.step < it->step) {
    // Sent before the resume was taken: a delta is in the past, the end of that older step is news for the
    // page (its stored answer), but it takes the run's stream off the page: the resume goes again after it.
    if (!mark.ends_step) return Verdict::drop;
    return it->text.empty() && it->missing_chars == 0 ? Verdict::send : Verdict::send_then_resume;
  }
  if (mark.step == it->step && !mark.ends_step && mark.end <= it->length) return Verdict::drop;
  // The resumed step goes on past its resume, or is over: from here on every event of the run is news.
  held_.erase(it);
  return Verdict::send;
}

}  // namespace tarvo::web_api
