#include "connector/im/telegram/pairing_store.h"

#include "connector/im/telegram/api.h"

#include <array>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "common/time_text.h"
#include "logging/logging.h"
#include "platform/random.h"
#include "storage/fs_atomic.h"
#include "storage/private_files.h"
#include "storage/text_io.h"

namespace tarvo::connector::im::telegram {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::telegram";

struct PersistedPairer {
  std::int64_t user_id = 0;
  std::string first_name;
  std::optional<std::string> username;
  std::int64_t chat_id = 0;
  std::string attached_at;
  static auto json_record() {
    using tarvo::field;
    using P = PersistedPairer;
    return tarvo::record("PersistedPairer", field("userId", &P::user_id), field("firstName", &P::first_name),
                         field("username", &P::username).skip_if_none(), field("chatId", &P::chat_id),
                         field("attachedAt", &P::attached_at));
  }
};

struct PersistedPairing {
  std::string code;
  std::int64_t created_at_unix_millis = 0;
  std::int64_t expires_at_unix_millis = 0;
  std::optional<PersistedPairer> attached_user;
  static auto json_record() {
    using tarvo::field;
    using P = PersistedPairing;
    return tarvo::record("PersistedPairing", field("code", &P::code),
                         field("createdAtUnixMillis", &P::created_at_unix_millis),
                         field("expiresAtUnixMillis", &P::expires_at_unix_millis),
                         field("attachedUser", &P::attached_user).skip_if_none());
  }
};

struct PendingPairingsFile {
  std::uint32_t schema_version = 1;
  std::vector<PersistedPairing> pending_pairings;
  static auto json_record() {
    using tarvo::field;
    using F = PendingPairingsFile;
    return tarvo::record("PendingPairingsFile", field("schemaVersion", &F::schema_version),
                         field("pendingPairings", &F::pending_pairings));
  }
};

std::int64_t millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string generate_pairing_code() {
  // 31 symbols: bytes at or above 248 (8 * 31) are drawn again so every symbol is equally likely.
  constexpr unsigned kBound = 256 - 256 % kPairingAlphabet.size();
  std::string code;
  std::array<std::uint8_t, 32> pool{};
  std::size_t used = pool.size();
  while (code.size() < kPairingCodeLength) {
    if (used == pool.size()) {
      platform::random_bytes(pool);
      used = 0;
    }
    auto b = pool[used++];
    if (b >= kBound) continue;
    code.push_back(kPairingAlphabet[b % kPairingAlphabet.size()]);
  }
  return code;
}

std::string pending_pairings_text(const std::vector<PendingPairing>& entries, async::Clock::MonoTime now,
                                  std::chrono::system_clock::time_point now_wall) {
  PendingPairingsFile file;
  auto now_ms = unix_millis(now_wall);
  for (const auto& e : entries) {
    if (!(e.expires_at > now)) continue;
    PersistedPairing p;
    p.code = e.code;
    p.created_at_unix_millis = now_ms - millis(now - e.created_at);
    p.expires_at_unix_millis = now_ms + millis(e.expires_at - now);
    if (e.pairer)
      p.attached_user = PersistedPairer{e.pairer->user_id, e.pairer->first_name, e.pairer->username,
                                        e.pairer->chat_id, telegram_utc_text(e.pairer->attached_at)};
    file.pending_pairings.push_back(std::move(p));
  }
  return tarvo::to_json_pretty(file);
}

PairingStore::PairingStore(async::Clock& clock) : shared_(std::make_shared<Shared>()) {
  shared_->clock = &clock;
}

void PairingStore::bind_path(std::filesystem::path path) { shared_->path = std::move(path); }

async::Task<PairingStore> PairingStore::load_from_disk(std::filesystem::path path, async::Clock& clock) {
  PairingStore store(clock);
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) co_return store;
  auto read = [path]() -> Result<std::string> { return storage::read_text_file(path); };
  auto text = co_await async::run_blocking(std::move(read));
  if (!text) {
    TLOG_WARN(kTarget, "[telegram-pairing] load_from_disk read error: {}", text.error().full_text());
    co_return store;
  }
  auto file = tarvo::from_json_text<PendingPairingsFile>(*text);
  if (!file) {
    TLOG_WARN(kTarget, "[telegram-pairing] load_from_disk parse error: {}", file.error().full_text());
    co_return store;
  }
  auto now = clock.now();
  auto now_wall = clock.wall_now();
  auto now_ms = unix_millis(now_wall);
  auto guard = co_await store.shared_->lock.write();
  for (auto& p : file->pending_pairings) {
    if (now_ms >= p.expires_at_unix_millis) continue;
    PendingPairing e;
    e.code = p.code;
    e.expires_at = now + std::chrono::milliseconds(p.expires_at_unix_millis - now_ms);
    auto age = std::chrono::milliseconds(std::max<std::int64_t>(now_ms - p.created_at_unix_millis, 0));
    e.created_at = now.time_since_epoch() >= age ? now - age : now;
    if (p.attached_user) {
      auto& a = *p.attached_user;
      auto at = parse_rfc3339(a.attached_at);
      e.pairer =
          Pairer{a.user_id, a.first_name, a.username, a.chat_id, at ? *at : std::chrono::system_clock::now()};
    }
    store.shared_->table[p.code] = std::move(e);
  }
  co_return store;
}

async::Task<Result<PendingPairing>> PairingStore::create_pairing() {
  std::optional<PendingPairing> made;
  {
    auto guard = co_await shared_->lock.write();
    auto now = shared_->clock->now();
    for (int attempt = 0; attempt < kPairingCodeAttempts && !made; ++attempt) {
      auto code = generate_pairing_code();
      if (shared_->table.contains(code)) continue;
      PendingPairing e{code, std::nullopt, now, now + kPairingLifetime};
      shared_->table.emplace(code, e);
      made = std::move(e);
    }
  }
  co_await persist_pending_pairings();
  if (!made) co_return fail("failed to generate unique pairing code after 80 attempts");
  co_return std::move(*made);
}

async::Task<AttachOutcome> PairingStore::attach_pairer(std::string code, Pairer pairer) {
  AttachOutcome outcome = AttachOutcome::NotFound;
  {
    auto guard = co_await shared_->lock.write();
    auto it = shared_->table.find(code);
    if (it == shared_->table.end()) co_return AttachOutcome::NotFound;
    if (it->second.expires_at < shared_->clock->now()) {
      shared_->table.erase(it);
      co_return AttachOutcome::NotFound;
    }
    auto& entry = it->second;
    if (!entry.pairer) {
      entry.pairer = std::move(pairer);
      outcome = AttachOutcome::Attached;
    } else {
      outcome = entry.pairer->user_id == pairer.user_id ? AttachOutcome::AlreadyAttached
                                                        : AttachOutcome::TakenByOther;
    }
  }
  co_await persist_pending_pairings();
  co_return outcome;
}

async::Task<std::optional<PendingPairing>> PairingStore::take_pairing(std::string code) {
  std::optional<PendingPairing> result;
  {
    auto guard = co_await shared_->lock.write();
    auto it = shared_->table.find(code);
    if (it == shared_->table.end()) co_return std::nullopt;
    if (!(it->second.expires_at < shared_->clock->now())) result = std::move(it->second);
    shared_->table.erase(it);
  }
  co_await persist_pending_pairings();
  co_return result;
}

async::Task<std::vector<PendingPairing>> PairingStore::list_pairings() {
  auto now = shared_->clock->now();
  std::vector<PendingPairing> out;
  auto guard = co_await shared_->lock.write();
  std::erase_if(shared_->table, [&](const auto& kv) { return !(kv.second.expires_at > now); });
  for (const auto& [code, entry] : shared_->table) out.push_back(entry);
  co_return out;
}

async::Task<void> PairingStore::remove_pairing(std::string code) {
  {
    auto guard = co_await shared_->lock.write();
    shared_->table.erase(code);
  }
  co_await persist_pending_pairings();
}

async::Task<void> PairingStore::persist_pending_pairings() {
  if (!shared_->path) co_return;
  // One save at a time: two overlapping writers of the fixed temporary name could tear the file.
  auto save_guard = co_await shared_->save_lock.lock();
  auto now = shared_->clock->now();
  auto now_wall = shared_->clock->wall_now();
  std::vector<PendingPairing> snapshot;
  {
    auto guard = co_await shared_->lock.read();
    for (const auto& [code, entry] : shared_->table) snapshot.push_back(entry);
  }
  auto text = pending_pairings_text(snapshot, now, now_wall);
  auto path = *shared_->path;
  auto write = [path, text = std::move(text)]() -> Status {
    // Pending pairings name who asked to pair: the owner's alone, like the channel's configuration.
    auto temporary = path;
    temporary.replace_extension("json.tmp");
    return storage::write_private_replacing(path, temporary, text);
  };
  auto written = co_await async::run_blocking(std::move(write));
  if (!written) TLOG_WARN(kTarget, "[telegram-pairing] save_to_disk failed: {}", written.error().full_text());
}

}  // namespace tarvo::connector::im::telegram
