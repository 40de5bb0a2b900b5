#pragma once
// Pending pairing codes of one running Telegram channel: an in-memory table (lifetimes on the monotonic
// clock) mirrored to pending-pairings.json so codes and attached users survive a channel restart.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/rw_lock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"

namespace tarvo::connector::im::telegram {

inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kPairingCodeLength = 8;
inline constexpr std::chrono::seconds kPairingLifetime{300};
inline constexpr int kPairingCodeAttempts = 80;
inline constexpr std::string_view kPendingPairingsFile = "pending-pairings.json";

struct Pairer {
  std::int64_t user_id = 0;
  std::string first_name;
  std::optional<std::string> username;
  std::int64_t chat_id = 0;
  std::chrono::system_clock::time_point attached_at;
};

struct PendingPairing {
  std::string code;
  std::optional<Pairer> pairer;
  async::Clock::MonoTime created_at;
  async::Clock::MonoTime expires_at;
};

enum class AttachOutcome { Attached, AlreadyAttached, TakenByOther, NotFound };

// Eight symbols of the alphabet from the OS CSPRNG, each uniform (rejection sampling, no modulo bias).
std::string generate_pairing_code();

class PairingStore {
 public:
  explicit PairingStore(async::Clock& clock = async::system_clock());

  // Never fails: a missing file is an empty store; an unreadable or invalid one an empty store with a
  // warning.
  static async::Task<PairingStore> load_from_disk(std::filesystem::path path,
                                                  async::Clock& clock = async::system_clock());
  // The file later saves go to (a loaded store has none until bound).
  void bind_path(std::filesystem::path path);

  async::Task<Result<PendingPairing>> create_pairing();
  async::Task<AttachOutcome> attach_pairer(std::string code, Pairer pairer);
  async::Task<std::optional<PendingPairing>> take_pairing(std::string code);
  async::Task<std::vector<PendingPairing>> list_pairings();
  async::Task<void> remove_pairing(std::string code);
  // The save: failures are logged, never returned. Saves of one store run one at a time, so the file is
  // always one whole document.
  async::Task<void> persist_pending_pairings();

 private:
  struct Shared {
    async::RwLock lock;
    std::unordered_map<std::string, PendingPairing> table;  // guarded by lock
    async::AsyncMutex save_lock;
    std::optional<std::filesystem::path> path;
    async::Clock* clock = nullptr;
  };
  std::shared_ptr<Shared> shared_;
};

// The file's text for `entries` (two-space JSON, expired entries left out), with the clocks read once.
std::string pending_pairings_text(const std::vector<PendingPairing>& entries, async::Clock::MonoTime now,
                                  std::chrono::system_clock::time_point now_wall);

}  // namespace tarvo::connector::im::telegram
