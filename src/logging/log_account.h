#pragma once
// The account a log line is written for. The log files are the machine's, but what an account hands out
// (an export's log excerpts, a diagnostics upload) must hold only its own lines and the lines written for no
// account, so each line names the account it was written for, in its trace bracket:
//
//   [2026-12-17 08:05:00][INFO][app_lib::x:42][trace=3f2a9c1d.1797465900123.00000 account=t_1__u_2] ...
//
// That account is the innermost one entered on the calling thread (work done for an account, e.g. a run,
// enters it on every resume through with_log_account, log_account_executor.h), else the account whose scope is active, else none
// (no tag: start-up and the machine's own lines).
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvo::logging {

// The tag of lines written while an account signs in and before it is known: they belong to no account
// that may hand them out.
inline constexpr std::string_view kSigningInLogAccount = "signing-in";

// The account whose scope is active ("" for none).
void set_active_log_account(std::string account);
// The account the calling thread writes for now ("" for none).
std::string current_log_account();

// The account of a line's trace bracket (" account=" up to the bracket's end), or "" when it names none.
std::string_view log_line_account(std::string_view line);

// The lines of a log text (the daily files' form) that may go out for `account` ("" for nobody): the
// records of no account and of that account, each with the lines without a header that follow it. Lines
// before the first header are nobody's, and stay.
std::string keep_log_lines_for_account(std::string_view text, const std::string& account);

// The same for JSON-lines text (the telemetry records): a record naming another account in its
// top-level "account" is left out; every other line stays.
std::string keep_json_lines_for_account(std::string_view text, const std::string& account);
// Whether a JSON record (already read) may go out for `account`.
bool json_record_is_for(const nlohmann::json& record, const std::string& account);

// Makes `account` the calling thread's until the guard ends.
class LogAccountEntry {
 public:
  explicit LogAccountEntry(std::shared_ptr<const std::string> account);
  ~LogAccountEntry();
  LogAccountEntry(const LogAccountEntry&) = delete;
  LogAccountEntry& operator=(const LogAccountEntry&) = delete;

 private:
  std::shared_ptr<const std::string> account_;
};

}  // namespace tarvo::logging
