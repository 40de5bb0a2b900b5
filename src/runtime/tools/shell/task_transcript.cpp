/*
 * Builds the lines of a background task's transcript and appends them to its file as JSON text.
 * The small builders fill in role, content and whatever optional field that kind of line needs.
 * append_transcript_line then turns the line into text through transcript_line_json, which sets
 * the key order, and opens and closes the file itself. Nothing is kept between calls, so callers
 * share only the file.
 */
#include "runtime/tools/shell/task_transcript.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "common/json.h"

namespace tarvo::runtime::tools::shell {

std::string transcript_line_json(const TranscriptLine& line) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["role"] = line.role;
  out["content"] = line.content;
  // A list that is present but empty is written as an empty array, while an absent list writes no
  // key at all.
  if (line.tool_calls) {
    auto calls = nlohmann::ordered_json::array();
    for (const auto& call : *line.tool_calls) {
      nlohmann::ordered_json c = nlohmann::ordered_json::object();
      c["id"] = call.id;
      c["name"] = call.name;
      // Written as given: an ordered copy keeps the caller's key order.
      c["arguments"] = nlohmann::ordered_json::parse(call.arguments.dump());
      calls.push_back(std::move(c));
    }
    out["tool_calls"] = std::move(calls);
  }
  if (line.tool_call_id) out["tool_call_id"] = *line.tool_call_id;
  if (line.tool_name) out["tool_name"] = *line.tool_name;
  if (line.from) out["from"] = *line.from;
  if (line.error) out["error"] = *line.error;
  return to_json_text(out);
}

Status append_transcript_line(const std::filesystem::path& path, const TranscriptLine& line) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::os(ec.message(), ec.value()));
  }
  std::string buffer;
  buffer.reserve(128);
  buffer += transcript_line_json(line);
  buffer += '\n';
  // O_APPEND moves each write to the current end of the file, so no writer needs to know where
  // another one stopped. The mode counts only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return fail(Error::os(std::strerror(err), err));
  }
  std::size_t done = 0;
  // write may take less than it was given: if 200 of 300 bytes go out, the next round starts at
  // byte 200 with 100 left.
  while (done < buffer.size()) {
    const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(Error::os(std::strerror(err), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    return fail(Error::os(std::strerror(err), err));
  }
  return {};
}

namespace {
TranscriptLine plain_line(std::string role, std::string content) {
  TranscriptLine line;
  line.role = std::move(role);
  line.content = std::move(content);
  return line;
}
}  // namespace

TranscriptLine shell_task_opening_line(std::string tool_call_id, std::string text) {
  TranscriptLine line = plain_line("tool", std::move(text));
  line.tool_call_id = std::move(tool_call_id);
  line.tool_name = "PowerShell";
  return line;
}

TranscriptLine tool_output_transcript_line(std::string text) { return plain_line("tool", std::move(text)); }

TranscriptLine assistant_transcript_line(std::string text) { return plain_line("assistant", std::move(text)); }

TranscriptLine error_transcript_line(std::string text) {
  TranscriptLine line = plain_line("tool", "");
  line.error = std::move(text);
  return line;
}

}  // namespace tarvo::runtime::tools::shell
