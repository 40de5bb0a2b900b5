/*
 * Replaces shortened tool results with markers, in storage first and in the model's messages
 * second. For each update the full text is written as an artifact, a marker is built from the
 * returned record, the host rewrites the stored message, and after that the in-memory message and
 * the decision map change. A step that fails sends the update through `restore`, and the loop goes
 * on with the next one. Messages and decisions are moved in and handed back together, so the
 * caller should continue with the returned pair.
 */
#include "runtime/chat/tool_result_projection.h"

#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/xml_text.h"
#include "logging/logging.h"
#include "runtime/chat/tool_result_artifact.h"

namespace tarvo::runtime::chat {
namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::chat_turn_driver";
using nlohmann::json;

const json* tool_call_id_of(const json& message) {
  // The object test has to come first, because value() throws on JSON that is not an object.
  if (!message.is_object() || message.value("role", json()) != "tool") return nullptr;
  // The snake-case key is tried when "toolCallId" is absent; a "toolCallId" that is present but
  // not a string yields null without that second try.
  auto it = message.find("toolCallId");
  if (it == message.end()) it = message.find("tool_call_id");
  return it != message.end() && it->is_string() ? &*it : nullptr;
}

// The pointer refers to an element of `messages` and is invalid once the vector reallocates.
json* find_tool_message(std::vector<json>& messages, const std::string& tool_call_id) {
  for (auto& m : messages)
    if (const json* id = tool_call_id_of(m); id && id->get_ref<const std::string&>() == tool_call_id)
      return &m;
  return nullptr;
}

}  // namespace

std::string escape_marker_attribute(const std::string& text) { return escape_xml_attribute(text); }

std::optional<json> set_tool_message_content(std::vector<json>& messages, const std::string& tool_call_id,
                                             const std::optional<std::string>& message_id,
                                             const std::string& content) {
  json* message = find_tool_message(messages, tool_call_id);
  if (!message) return std::nullopt;
  (*message)["content"] = content;
  // An id the message already has is kept.
  if (message_id && !message->contains("msgId")) (*message)["msgId"] = *message_id;
  return *message;
}

async::Task<AppliedProjection> apply_tool_result_projection(std::shared_ptr<ChatRuntimeHost> host,
                                                            std::string conversation_id,
                                                            std::vector<ProjectionUpdate> updates,
                                                            std::vector<json> messages,
                                                            ProjectionDecisionMap decisions) {
  AppliedProjection out{std::move(messages), std::move(decisions)};
  if (updates.empty()) co_return out;
  // Puts the original text back and records "kept whole", overwriting an earlier decision for the
  // id. When no message matches, the content step does nothing but the decision is still recorded.
  const auto restore = [&out](const ProjectionUpdate& u) {
    (void)set_tool_message_content(out.messages, u.tool_call_id, u.message_id, u.original_content);
    out.decisions.insert_or_assign(u.tool_call_id, std::nullopt);
  };

  // Without a folder no artifact can be written, so the whole list is restored at once.
  const std::optional<std::filesystem::path> folder = host->conversation_dir(conversation_id);
  if (!folder) {
    for (const auto& u : updates) restore(u);
    TLOG_WARN(kLogTarget,
              "[tool-result-projection][restore-full] conv={} updates={} reason=conversation_dir_unavailable",
              conversation_id, updates.size());
    co_return out;
  }

  for (const auto& u : updates) {
    // A byte count used in the log lines, where "é" counts as 2; preview_chars below counts it as
    // 1.
    const std::size_t original_chars = u.original_content.size();
    if (!u.message_id) {
      restore(u);
      TLOG_WARN(kLogTarget,
                "[tool-result-projection][restore-full] conv={} tool_call_id={} reason=missing_message_id "
                "original_chars={}",
                conversation_id, u.tool_call_id, original_chars);
      continue;
    }
    // The closure holds its own copies, so the blocking file work does not share data with this
    // coroutine.
    auto write = [dir = *folder, id = u.tool_call_id, name = u.tool_name, full = u.original_content] {
      return write_tool_result_artifact(dir, id, name, full);
    };
    Result<ToolResultArtifactRef> artifact = co_await async::run_blocking(std::move(write));
    if (!artifact) {
      restore(u);
      TLOG_WARN(kLogTarget,
                "[tool-result-projection][restore-full] conv={} tool_call_id={} message_id={} "
                "reason=artifact_persist_failed original_chars={} error={}",
                conversation_id, u.tool_call_id, *u.message_id, original_chars, artifact.error().message());
      continue;
    }
    // Changes the local record after the write has returned, so the marker shows the preparation's
    // shortened text as its preview.
    artifact->preview = u.replacement_content;
    artifact->preview_chars = unicode::scalar_count(u.replacement_content);
    const std::string marker = persisted_tool_result_marker(*artifact);

    // Looked up before the host is called, so that the host gets the complete message with its
    // other fields, not just the new content.
    const json* found = find_tool_message(out.messages, u.tool_call_id);
    if (!found) {
      restore(u);
      TLOG_WARN(kLogTarget,
                "[tool-result-projection][restore-full] conv={} tool_call_id={} message_id={} "
                "reason=projected_message_missing original_chars={}",
                conversation_id, u.tool_call_id, *u.message_id, original_chars);
      continue;
    }
    // A copy: out.messages stays untouched until the host has accepted the change, so a failed
    // update leaves no marker pointing to something storage does not show.
    json stored = *found;
    stored["content"] = marker;
    stored["msgId"] = *u.message_id;
    auto updated = co_await host->update_tool_result_message(conversation_id, std::move(stored));
    if (!updated) {
      restore(u);
      TLOG_WARN(kLogTarget,
                "[tool-result-projection][restore-full] conv={} tool_call_id={} message_id={} "
                "reason=projection_persist_failed original_chars={} artifact={} error={}",
                conversation_id, u.tool_call_id, *u.message_id, original_chars, artifact->path,
                updated.error().display());
      continue;
    }
    (void)set_tool_message_content(out.messages, u.tool_call_id, u.message_id, marker);
    // Recorded last, once file, stored message and in-memory message agree.
    out.decisions.insert_or_assign(u.tool_call_id, marker);
    TLOG_INFO(kLogTarget,
              "[tool-result-projection][persist-ok] conv={} tool_call_id={} message_id={} original_chars={} "
              "projected_chars={} artifact={}",
              conversation_id, u.tool_call_id, *u.message_id, original_chars, marker.size(), artifact->path);
  }
  co_return out;
}

}  // namespace tarvo::runtime::chat
