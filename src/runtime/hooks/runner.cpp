#include "runtime/hooks/runner.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/hook_shell.h"
#include "runtime/run/console_output.h"

namespace tarvo::runtime::hooks {

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::hooks::runner";

using Clock = std::chrono::steady_clock;

// What became of one hook process.
struct HookProcess {
  enum class End { Exited, Failed, TimedOut } end = End::Failed;
  platform::ExitStatus status;
  std::string out;
  std::string err;
  std::string error;  // for Failed
};

Status check_writable(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      if (!unicode::is_valid_utf8(value.get_ref<const std::string&>()))
        return fail("hook input holds text that is not valid UTF-8");
      return {};
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) return fail("hook input holds a number that is not finite");
      return {};
    case nlohmann::json::value_t::array:
      for (const auto& item : value)
        if (auto st = check_writable(item); !st) return st;
      return {};
    case nlohmann::json::value_t::object:
      for (const auto& [key, item] : value.items()) {
        if (!unicode::is_valid_utf8(key)) return fail("hook input holds a key that is not valid UTF-8");
        if (auto st = check_writable(item); !st) return st;
      }
      return {};
    case nlohmann::json::value_t::binary:
      return fail("hook input holds binary data");
    default:
      return {};
  }
}

// What of a hook's output is kept: a hook's answer is a short JSON text or a reason, and a hook that floods
// its streams must not fill the program's memory. The rest is read and dropped, so the hook never blocks.
constexpr std::size_t kHookCaptureLimit = 1 << 20;
// A denial's reason shown to the model and the user: the start of a long text.
constexpr std::size_t kDenyReasonLimit = 4096;

// Runs one hook to its end or its limit. Blocking: called on the blocking pool. The hook has ended when its
// own process exits: what it wrote by then is read, and whatever it left running (children holding its
// output open, ones that started a session of their own) is killed. At the limit the same happens to the
// hook itself, so a hook leaves nothing behind either way.
HookProcess run_hook_process(const std::string& command, std::optional<std::filesystem::path> cwd,
                             const std::string& input, std::optional<Clock::time_point> deadline,
                             const std::optional<platform::WriteConfinement>& confinement) {
  HookProcess result;
  auto cmd = platform::hook_shell_command(command);
  cmd.set_stdin(platform::Stdio::pipe).set_stdout(platform::Stdio::pipe).set_stderr(platform::Stdio::pipe);
  // A keeper adopts what the hook orphans, so its end reaches processes that left its session and
  // emptied their environment too, and they all end should this program die. A confined hook is contained
  // as well, and writes only where its run's mode lets the run's shell commands write.
  if (confinement)
    cmd.confine_writes(*confinement);
  else
    cmd.contain_descendants(true);
  if (cwd) cmd.cwd(*cwd);
  auto child = cmd.spawn();
  if (!child) {
    result.error = child.error().full_text();
    return result;
  }
  // Everything of the hook: the keeper holds its whole tree (what left its group and session too) until the
  // last of it has ended, so one tree kill reaches all of it.
  auto end_all = [&] { (void)child->kill_tree(); };
  auto give_up = [&](HookProcess::End end, std::string error) {
    end_all();
    (void)child->wait();
    result.end = end;
    result.error = std::move(error);
    return result;
  };
  const int exit_fd = static_cast<int>(child->exit_handle().value);
  if (exit_fd < 0) return give_up(HookProcess::End::Failed, "no exit handle for the hook process");

  std::optional<platform::PipeWriter> in = child->take_stdin();
  std::optional<platform::PipeReader> out = child->take_stdout();
  std::optional<platform::PipeReader> err = child->take_stderr();
  std::string_view pending = input;
  if (pending.empty() && in) in->close();
  auto read_into = [](std::optional<platform::PipeReader>& pipe, std::string& sink) {
    auto got = pipe->read_some(65536);
    if (!got || got->empty()) {
      pipe.reset();  // the end of the stream, or one that cannot be read any more
      return false;
    }
    if (sink.size() < kHookCaptureLimit)
      sink.append(*got, 0, std::min(got->size(), kHookCaptureLimit - sink.size()));
    return true;
  };
  bool exited = false;
  int drained = 0;  // reads since the exit: bounded, against children that go on writing
  for (;;) {
    int wait_ms = -1;
    if (exited) {
      if (++drained > 64) break;
      wait_ms = 0;  // what the hook wrote before it exited is in the pipes now
    } else if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return give_up(HookProcess::End::TimedOut, {});
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd fds[4];
    nfds_t n = 0;
    const bool writing = in && in->is_open() && !pending.empty();
    if (writing) fds[n++] = {static_cast<int>(in->native_handle().value), POLLOUT, 0};
    const nfds_t out_at = n;
    if (out) fds[n++] = {static_cast<int>(out->native_handle().value), POLLIN, 0};
    const nfds_t err_at = n;
    if (err) fds[n++] = {static_cast<int>(err->native_handle().value), POLLIN, 0};
    const nfds_t exit_at = n;
    if (!exited) fds[n++] = {exit_fd, POLLIN, 0};
    if (n == 0) break;
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return give_up(HookProcess::End::Failed, fmt::format("poll failed: {}", std::strerror(errno)));
    }
    if (ready == 0) {
      if (exited) break;  // nothing more was written before the exit
      continue;
    }
    bool read_any = false;
    if (writing && fds[0].revents) {
      auto wrote = in->try_write(pending);
      if (!wrote) {
        // A hook that does not read its input: what it answers still counts.
        in->close();
        pending = {};
      } else {
        pending.remove_prefix(*wrote);
        if (pending.empty()) in->close();
      }
    }
    if (out && fds[out_at].revents) read_any |= read_into(out, result.out);
    if (err && fds[err_at].revents) read_any |= read_into(err, result.err);
    if (!exited && fds[exit_at].revents) exited = true;
    if (exited && !read_any && !out && !err) break;
  }
  // The hook's own process has exited: end what it left, then take its status.
  end_all();
  auto status = child->wait();
  if (!status) return give_up(HookProcess::End::Failed, status.error().full_text());
  result.end = HookProcess::End::Exited;
  result.status = *status;
  return result;
}

std::optional<Clock::time_point> hook_deadline(Clock::time_point start, std::uint64_t secs) {
  // A limit whose end cannot be represented never expires.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
  if (secs >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return start + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

Result<std::optional<std::string>> optional_string(const nlohmann::json& v, const char* key) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(fmt::format("invalid type for `{}`: expected a string or null", key));
  return std::optional<std::string>(v.get<std::string>());
}

Status read_field(HookOutput& out, std::size_t index, const nlohmann::json& v) {
  switch (index) {
    case 0:
      if (!v.is_string()) return fail("invalid type for `behavior`: expected a string");
      out.behavior = v.get<std::string>();
      return {};
    case 1: {
      auto s = optional_string(v, "message");
      if (!s) return fail(s.error());
      out.message = std::move(*s);
      return {};
    }
    case 2:
      if (!v.is_null()) out.updated_input = v;
      return {};
    case 3:
      if (!v.is_boolean()) return fail("invalid type for `preventContinuation`: expected a boolean");
      out.prevent_continuation = v.get<bool>();
      return {};
    case 4: {
      auto s = optional_string(v, "stopReason");
      if (!s) return fail(s.error());
      out.stop_reason = std::move(*s);
      return {};
    }
    default:
      if (!v.is_array()) return fail("invalid type for `blockingErrors`: expected an array of strings");
      for (const auto& item : v) {
        if (!item.is_string()) return fail("invalid type for `blockingErrors`: expected an array of strings");
        out.blocking_errors.push_back(item.get<std::string>());
      }
      return {};
  }
}

constexpr const char* kOutputKeys[] = {"behavior",   "message",       "updatedInput", "preventContinuation",
                                       "stopReason", "blockingErrors"};

enum class NumberKind { NonNegative, Negative, Float };
NumberKind number_kind(const nlohmann::json& v) {
  if (v.is_number_float()) return NumberKind::Float;
  if (v.is_number_unsigned()) return NumberKind::NonNegative;
  return v.get<std::int64_t>() >= 0 ? NumberKind::NonNegative : NumberKind::Negative;
}

Result<nlohmann::json> validate_updated_input(const nlohmann::json& original, const nlohmann::json& updated) {
  if (!original.is_object()) return fail("original tool input must be a JSON object");
  if (!updated.is_object()) return fail("updatedInput must be a JSON object");
  for (const auto& [key, value] : updated.items())  // ascending byte order
    if (!original.contains(key))
      return fail(
          fmt::format("updatedInput contains unknown field '{}' not present in original tool input", key));
  return updated;
}

// The start of a long reason, cut at a character boundary.
std::string capped_reason(std::string text) {
  if (text.size() <= kDenyReasonLimit) return text;
  std::size_t cut = kDenyReasonLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "…";
  return text;
}

std::string exit_code_text(const platform::ExitStatus& status) {
  if (status.signal) return "None";
  return fmt::format("Some({})", static_cast<std::int32_t>(status.code));
}

}  // namespace

Result<HookOutput> parse_hook_output(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  HookOutput out;
  if (value->is_object()) {
    for (std::size_t i = 0; i < std::size(kOutputKeys); ++i) {
      auto it = value->find(kOutputKeys[i]);
      if (it == value->end()) continue;
      if (auto st = read_field(out, i, *it); !st) return fail(st.error());
    }
    return out;
  }
  if (value->is_array()) {
    if (value->size() < 5 || value->size() > 6)
      return fail(fmt::format("invalid length {}, expected an array of 5 or 6 elements", value->size()));
    for (std::size_t i = 0; i < value->size(); ++i)
      if (auto st = read_field(out, i, (*value)[i]); !st) return fail(st.error());
    return out;
  }
  return fail(fmt::format("invalid type: {}, expected a hook output object", value->type_name()));
}

bool json_deep_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    const NumberKind ka = number_kind(a);
    if (ka != number_kind(b)) return false;
    switch (ka) {
      case NumberKind::Float:
        return a.get<double>() == b.get<double>();
      case NumberKind::NonNegative:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case NumberKind::Negative:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_deep_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !json_deep_equal(value, *it)) return false;
    }
    return true;
  }
  return a == b;
}

async::Task<Result<HookRunOutcome>> run_hook_commands(std::vector<HookDefinition> hooks,
                                                      std::string tool_name,
                                                      std::optional<std::filesystem::path> workspace_root,
                                                      nlohmann::json input,
                                                      std::optional<platform::WriteConfinement> confinement) {
  nlohmann::json running = input;
  for (const HookDefinition& hook : hooks) {
    if (hook.matcher && *hook.matcher != tool_name) continue;

    if (auto st = check_writable(running); !st) co_return fail(st.error());
    std::string json_text = to_json_text(running);

    std::optional<std::filesystem::path> cwd;
    if (workspace_root) {
      std::error_code ec;
      if (std::filesystem::is_directory(*workspace_root, ec)) {
        cwd = *workspace_root;
      } else {
        TLOG_WARN(kLogTarget,
                  "[HookRunner] workspace root '{}' is not a valid directory; falling back to current cwd",
                  workspace_root->string());
      }
    }

    const std::uint64_t secs = hook.timeout_secs.value_or(kDefaultHookTimeoutSecs);
    const auto deadline = hook_deadline(Clock::now(), secs);
    // A named function object: g++ 12 mishandles lambda temporaries inside a co_await expression.
    auto work = [command = hook.command, cwd, json_text = std::move(json_text), deadline, confinement] {
      return run_hook_process(command, cwd, json_text, deadline, confinement);
    };
    auto ran = co_await async::run_blocking(std::move(work));
    if (!ran) {
      TLOG_WARN(kLogTarget, "[HookRunner] hook execution error for '{}': {} — ignoring hook output",
                tool_name, ran.error().full_text());
      continue;
    }
    HookProcess& proc = *ran;
    if (proc.end == HookProcess::End::Failed) {
      TLOG_WARN(kLogTarget, "[HookRunner] hook execution error for '{}': {} — ignoring hook output",
                tool_name, proc.error);
      continue;
    }
    if (proc.end == HookProcess::End::TimedOut) {
      TLOG_WARN(kLogTarget, "[HookRunner] hook timed out after {}s for '{}' — ignoring hook output", secs,
                tool_name);
      continue;
    }

    const std::string out(unicode::trim(run::decode_console_output(proc.out)));
    const std::string err(unicode::trim(run::decode_console_output(proc.err)));
    const std::string& said = !err.empty() ? err : out;

    if (!proc.status.signal && proc.status.code == 2) {
      HookRunOutcome denied;
      denied.deny_reason =
          said.empty() ? std::string("Hook denied execution (exit code 2)") : capped_reason(said);
      co_return denied;
    }
    if (!proc.status.success()) {
      TLOG_WARN(kLogTarget, "[HookRunner] hook exited with non-blocking status {} for '{}': {}",
                exit_code_text(proc.status), tool_name, said.empty() ? std::string("<no output>") : said);
      continue;
    }
    if (out.empty()) continue;

    auto parsed = parse_hook_output(out);
    if (!parsed) {
      TLOG_WARN(kLogTarget, "[HookRunner] invalid hook JSON for '{}': {} — ignoring hook output", tool_name,
                parsed.error().full_text());
      continue;
    }
    HookOutput& output = *parsed;
    const bool denies = output.behavior == "deny";

    std::optional<nlohmann::json> replacement;
    if (output.updated_input) {
      if (hook.event != HookEvent::PreTool) {
        TLOG_WARN(kLogTarget, "[HookRunner] ignoring updatedInput for non-pre-tool hook '{}'", tool_name);
      } else if (auto valid = validate_updated_input(input, *output.updated_input); !valid) {
        TLOG_WARN(kLogTarget, "[HookRunner] invalid updatedInput for '{}': {} — ignoring replacement",
                  tool_name, valid.error().message());
      } else {
        replacement = std::move(*valid);
      }
    }

    if (denies) {
      HookRunOutcome denied;
      denied.deny_reason = capped_reason(output.message.value_or("Hook denied execution"));
      denied.blocking_errors = std::move(output.blocking_errors);
      denied.stop_reason = std::move(output.stop_reason);
      denied.prevent_continuation = output.prevent_continuation;
      denied.updated_input = std::move(replacement);
      co_return denied;
    }
    if (replacement) running = std::move(*replacement);
    if (output.prevent_continuation || !output.blocking_errors.empty()) {
      HookRunOutcome ended;
      ended.blocking_errors = std::move(output.blocking_errors);
      ended.stop_reason = std::move(output.stop_reason);
      ended.prevent_continuation = output.prevent_continuation;
      ended.updated_input = std::move(running);
      co_return ended;
    }
  }
  HookRunOutcome outcome;
  if (!json_deep_equal(running, input)) outcome.updated_input = std::move(running);
  co_return outcome;
}

}  // namespace tarvo::runtime::hooks
