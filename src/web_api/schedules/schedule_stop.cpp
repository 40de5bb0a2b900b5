/*
 * Ends a conversation's session and then writes a closing record for the agenda occurrences it
 * still has running. The handler takes the conversation id from the request, awaits the session
 * stop, and hands the file scan to run_blocking because it waits on disk. The scan reads
 * JSON-lines files, keeps the last record read for each occurrence id, and appends a new record
 * instead of editing an old one.
 */
#include "web_api/schedules/schedule_stop.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "logging/logging.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/runs/session_table.h"

namespace tarvo::web_api {

namespace agenda = runtime::agenda;
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "app_lib::web_api";
}  // namespace

Status fail_conversation_occurrences(const agenda::AgendaStore& store, const std::string& conversation_id,
                                     const std::string& reason) {
  // Held from before the listing until the last append and passed to the append call, so the
  // records judged below are still the latest when the closing ones are written.
  auto lock = store.lock();
  const fs::path root = store.root() / "occurrences";
  std::error_code ec;
  // A root that is absent, or whose type cannot be determined, counts as nothing to close and
  // returns success.
  if (!fs::is_directory(root, ec)) return {};
  std::vector<fs::path> files;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    std::error_code inner;
    for (auto f = fs::directory_iterator(it->path(), inner); !inner && f != fs::directory_iterator(); f.increment(inner))
      if (f->path().extension() == ".jsonl") files.push_back(f->path());
    // An iteration error ends the inner loop just as the end of the directory does, so it is
    // checked here; otherwise a partial list would pass for a complete one.
    if (inner) return fail("cannot list " + it->path().string() + ": " + inner.message());
  }
  if (ec) return fail("cannot list " + root.string() + ": " + ec.message());
  // Directory order is unspecified, while the scan below lets the later record win. With id 7 in
  // both a.jsonl and b.jsonl of one folder, sorting makes the record from b.jsonl stand on each
  // run.
  std::sort(files.begin(), files.end());

  std::map<std::string, agenda::Occurrence> latest;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file.string());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto parsed = tarvo::from_json_text<agenda::Occurrence>(line);
      // One unreadable line stops the whole call before anything has been appended, since the
      // appends wait for the second loop.
      if (!parsed) return fail(parsed.error());
      // A Running line followed by a Failed line for the same id leaves Failed, so a repeated stop
      // finds nothing more to close.
      latest[parsed->id] = std::move(*parsed);
    }
  }
  const auto now = store.now();
  for (auto& [id, occurrence] : latest) {
    if (occurrence.conversation_id != conversation_id || occurrence.status != agenda::OccurrenceStatus::Running)
      continue;
    // The id becomes part of a file path in the next step, so it has to pass validation first.
    if (Status valid = agenda::validate_agenda_item_id(occurrence.agenda_item_id); !valid) return valid;
    // What a deleted item left behind is no history to close.
    std::error_code gone;
    if (!fs::exists(agenda::agenda_item_path(store.root(), occurrence.agenda_item_id), gone)) continue;
    agenda::Occurrence closed = occurrence;
    closed.finished_at = agenda::AgendaTime(now);
    closed.status = agenda::OccurrenceStatus::Failed;
    closed.error_summary = reason;
    // A failure here leaves the records already appended in place; a later call skips those and
    // goes on with the ones still Running.
    if (Status appended = agenda::append_agenda_occurrence_locked(store, lock, closed); !appended) return appended;
  }
  return {};
}

async::Task<ApiResult<nlohmann::json>> stop_conversation_agenda_occurrences(std::shared_ptr<WebApiState> state,
                                                                            nlohmann::json args) {
  // For arguments that are not an object the iterator is a mere placeholder; the is_object test
  // below comes first, so it is not dereferenced.
  auto member = args.is_object() ? args.find("conversationId") : args.end();
  if (!args.is_object() || member == args.end() || !member->is_string())
    co_return tl::unexpected(unprocessable_error("缺少或无效的 conversationId 参数"));
  const std::string conversation_id = member->get<std::string>();

  // The session first, so no turn of it writes after the occurrences are closed.
  co_await stop_conversation(state, conversation_id);

  auto storage = core(*state).user_storage;
  auto paths = storage ? storage->require_paths() : Result<storage::UserPaths>(fail(kNotSignedInText));
  if (!paths) {
    TLOG_WARN(kTarget, "[web-api/agenda] skip stop occurrence cleanup conv={} error={}", conversation_id,
              paths.error().message());
    co_return nlohmann::json(nullptr);
  }
  const fs::path user_root = paths->user_root;
  // Captures copies of the path and the id, so the work does not refer to this coroutine's locals.
  auto cleanup = [user_root, conversation_id] {
    return fail_conversation_occurrences(agenda::agenda_store_at(user_root), conversation_id, "用户停止任务");
  };
  if (Status done = co_await async::run_blocking(std::move(cleanup)); !done)
    TLOG_WARN(kTarget, "[web-api/agenda] fail stopped occurrences conv={} error={}", conversation_id,
              done.error().full_text());
  co_return nlohmann::json(nullptr);
}

}  // namespace tarvo::web_api
