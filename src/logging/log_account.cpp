#include "logging/log_account.h"

#include "common/async/blocking_context.h"

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace tarvo::logging {

namespace {

// Never destroyed: a detached writer thread (the gate log's) may still log while the process exits.
std::mutex& log_account_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<const std::string>& active_log_account() {  // guarded by log_account_mutex()
  static auto* account = new std::shared_ptr<const std::string>;
  return *account;
}
thread_local std::vector<std::shared_ptr<const std::string>> t_log_accounts;

// Work an account's run hands to the blocking pool writes for that account, not for whichever account is
// active when the pool thread runs it.
std::function<void()> carry_log_account(std::function<void()> work) {
  if (t_log_accounts.empty()) return work;
  return [account = t_log_accounts.back(), work = std::move(work)] {
    LogAccountEntry entered(account);
    work();
  };
}

[[maybe_unused]] const bool g_carrier_set = (async::set_blocking_carrier(&carry_log_account), true);

}  // namespace

void set_active_log_account(std::string account) {
  auto value = account.empty() ? nullptr : std::make_shared<const std::string>(std::move(account));
  std::lock_guard lock(log_account_mutex());
  active_log_account() = std::move(value);
}

std::string current_log_account() {
  if (!t_log_accounts.empty() && t_log_accounts.back()) return *t_log_accounts.back();
  std::lock_guard lock(log_account_mutex());
  const auto& account = active_log_account();
  return account ? *account : std::string();
}

std::string_view log_line_account(std::string_view line) {
  // The bracket after the level and target: "][trace=" ... "]".
  const auto open = line.find("][trace=");
  if (open == std::string_view::npos) return {};
  const auto close = line.find(']', open + 2);
  if (close == std::string_view::npos) return {};
  const std::string_view bracket = line.substr(open + 2, close - open - 2);
  constexpr std::string_view kKey = " account=";
  const auto at = bracket.find(kKey);
  if (at == std::string_view::npos) return {};
  return bracket.substr(at + kKey.size());
}

std::string keep_log_lines_for_account(std::string_view text, const std::string& account) {
  std::string out;
  out.reserve(text.size());
  // Lines before any header (a file of plain lines) are nobody's.
  bool keep = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(pos, end - pos);
    // A record's header: "[stamp][LEVEL][target:line][trace=...]".
    if (line.starts_with("[") && line.find("][trace=") != std::string_view::npos) {
      const std::string_view owner = log_line_account(line);
      keep = owner.empty() || (!account.empty() && owner == account);
    }
    if (keep) out.append(line);
    pos = end;
  }
  return out;
}

bool json_record_is_for(const nlohmann::json& record, const std::string& account) {
  if (!record.is_object()) return true;
  auto it = record.find("account");
  if (it == record.end() || !it->is_string()) return true;
  const auto& owner = it->get_ref<const std::string&>();
  return owner.empty() || (!account.empty() && owner == account);
}

std::string keep_json_lines_for_account(std::string_view text, const std::string& account) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // Only a record that names an account is read whole.
    if (line.find("\"account\"") != std::string_view::npos &&
        !json_record_is_for(nlohmann::json::parse(line, nullptr, false), account))
      continue;
    out.append(line);
  }
  return out;
}

LogAccountEntry::LogAccountEntry(std::shared_ptr<const std::string> account) : account_(std::move(account)) {
  t_log_accounts.push_back(account_);
}

LogAccountEntry::~LogAccountEntry() {
  for (auto it = t_log_accounts.rbegin(); it != t_log_accounts.rend(); ++it) {
    if (*it == account_) {
      t_log_accounts.erase(std::next(it).base());
      break;
    }
  }
}

}  // namespace tarvo::logging
