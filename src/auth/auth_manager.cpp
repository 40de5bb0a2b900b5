/*
 * Keeps the cloud login in two places, state_ in memory behind state_lock_ and an encrypted
 * "cloud_auth" entry in the global config store, and provides the steps that move it between them.
 * create sets up the device id, HTTP client, clock and credential lock; restore_cloud_auth then
 * loads the stored entry into memory. Loading decrypts and parses, saving serialises and encrypts,
 * and the async forms hand that blocking work to run_blocking. The lock file in the auth folder
 * coordinates changes to the stored entry between processes, while state_lock_ covers just this
 * object.
 */
#include "auth/auth_manager.h"

#include <mutex>

#include <fmt/format.h>

#include "auth/device_id.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "logging/logging_http_trace.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"
#include "storage/tarvo_home.h"

namespace tarvo::auth {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::auth";

// One mutex for the whole process, built on first use, so two managers created at once cannot both
// find no device id and make different ones.
std::mutex& device_id_mutex() {
  static std::mutex m;
  return m;
}

// Drops the four hyphens of the 36-character UUID text, leaving 32 characters; with the "am-"
// prefix an instance id has 35.
std::string simple_uuid() {
  std::string text = new_uuid_v4_text();
  std::string out;
  out.reserve(32);
  for (char c : text)
    if (c != '-') out += c;
  return out;
}

// If the client cannot be built with these timeouts, a default-constructed one takes its place, so
// create has no failure path here.
net::HttpClient build_account_client() {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.timeout = std::chrono::seconds(30);
  auto built = net::HttpClient::build(options);
  net::HttpClient client = built ? std::move(*built) : net::HttpClient();
  return logging::build_traced_http_client(client);
}

}  // namespace

// Returns a manager even when the lock file cannot be opened. credential_lock_ then stays empty,
// and login, logout, refresh and clearing test it before they touch the stored entry, so a null
// lock means the disk is left alone.
std::shared_ptr<AuthManager> AuthManager::create(std::shared_ptr<storage::GlobalConfigStore> global_store,
                                                 std::shared_ptr<const storage::SecureStorage> secure_storage,
                                                 const fs::path& data_home, std::string owner,
                                                 AuthManagerOptions options) {
  std::shared_ptr<AuthManager> m(new AuthManager());
  {
    std::lock_guard guard(device_id_mutex());
    m->device_id_ = load_or_create_device_id(data_home);
  }
  m->owner_ = std::move(owner);
  m->instance_id_ = "am-" + simple_uuid();
  TLOG_INFO(kTarget, "[AuthManager] instance={} owner={} device_id={}", m->instance_id_, m->owner_,
            m->device_id_);
  m->http_client_ = build_account_client();
  m->global_store_ = std::move(global_store);
  m->secure_storage_ = std::move(secure_storage);
  m->clock_ = options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); };

  const fs::path auth_dir = storage::global_auth_dir(data_home);
  std::error_code ec;
  // An error is just logged, because opening the lock file in this folder fails next and decides
  // what happens.
  fs::create_directories(auth_dir, ec);
  if (ec) TLOG_WARN(kTarget, "Failed to create auth dir for credential lock: {}", ec.message());
  const fs::path lock_path = auth_dir / "cloud_auth.lock";
  auto lock = CredentialLock::open(lock_path);
  if (lock) {
    m->credential_lock_ = std::move(*lock);
  } else {
    TLOG_ERROR(
        kTarget,
        "[AuthManager] credential lock file {} could not be opened; cross-process credential locking is "
        "DISABLED (fail-closed): {}",
        lock_path.string(), lock.error().full_text());
  }
  return m;
}

client::UtcTime AuthManager::now() const { return clock_(); }

std::string AuthManager::tagged(std::string_view text) const {
  return fmt::format("[AuthManager] instance={} owner={} {}", instance_id_, owner_, text);
}

// ---- the stored login ----

Result<std::optional<CloudAuth>> AuthManager::load_cloud_auth() const {
  // A missing entry and an empty string both mean "no login" and succeed with none; a failing
  // store is an error, which callers must not treat as signed out.
  auto stored = global_store_->get("cloud_auth");
  if (!stored) return fail(stored.error());
  if (!*stored || (*stored)->empty()) return std::optional<CloudAuth>();
  std::string text = std::move(**stored);
  if (secure_storage_) {
    // Whether the value is plaintext is decided only by the decryption failing: old files stay readable.
    auto plain = storage::decrypt_string(*secure_storage_, text);
    if (plain) {
      text = std::move(*plain);
    } else {
      TLOG_WARN(kTarget, "Decryption failed (trying plaintext fallback): {}", plain.error().full_text());
    }
  }
  // If decryption failed, text is still the stored value: old plaintext parses here, while a
  // sealed value that cannot be opened ends in this error.
  auto parsed = cloud_auth_from_json(text);
  if (!parsed) return fail(Error("Failed to parse persisted cloud auth: " + parsed.error().full_text()));
  return std::optional<CloudAuth>(std::move(*parsed));
}

// The work is a named local: g++ 12 destroys a capturing temporary inside a co_await expression twice.
async::Task<Result<std::optional<CloudAuth>>> AuthManager::load_cloud_auth_async() const {
  // Captures this, so the manager must stay alive until the awaited work is done.
  auto work = [this] { return load_cloud_auth(); };
  co_return co_await async::run_blocking(std::move(work));
}

async::Task<Status> AuthManager::save_cloud_auth_async(CloudAuth auth) const {
  // The work owns its own copy of the login, so the caller may change or move its object
  // meanwhile.
  auto work = [this, auth = std::move(auth)] { return save_cloud_auth(auth); };
  co_return co_await async::run_blocking(std::move(work));
}

Status AuthManager::save_cloud_auth(const CloudAuth& auth) const {
  std::string json;
  try {
    json = cloud_auth_to_json(auth);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to serialize cloud auth: {}", e.what()));
  }
  // Tokens are never stored in clear: without the master key nothing is written.
  if (!secure_storage_) return fail("Failed to encrypt cloud auth: master key unavailable");
  auto sealed = storage::encrypt_string(*secure_storage_, json);
  if (!sealed) return fail("Failed to encrypt cloud auth: " + sealed.error().full_text());
  if (auto st = global_store_->set("cloud_auth", *sealed); !st)
    return fail("Failed to persist cloud auth: " + st.error().full_text());
  return {};
}

// Removes the entry unless the disk holds a login with another refresh_token; an empty disk counts
// as a match. It takes no lock itself, so comparison and removal belong together only while the
// caller holds the credential lock. True means that no other token was found, and a failed removal
// is just logged.
bool AuthManager::clear_persisted_auth_if_current(std::string_view refresh_token) const {
  auto stored = load_cloud_auth();
  if (!stored) {
    TLOG_WARN(
        kTarget, "{}",
        tagged("conditional clear: disk read failed, keeping credentials: " + stored.error().full_text()));
    return false;
  }
  if (*stored && (*stored)->refresh_token != refresh_token) {
    TLOG_INFO(kTarget, "{}", tagged("conditional clear skipped: disk already holds a newer refresh_token"));
    return false;
  }
  if (auto st = global_store_->remove("cloud_auth"); !st)
    TLOG_WARN(kTarget, "Failed to clear persisted cloud auth: {}", st.error().full_text());
  return true;
}

void AuthManager::remove_persisted_auth(storage::GlobalConfigStore& store) {
  if (auto st = store.remove("cloud_auth"); !st)
    TLOG_WARN(kTarget, "Failed to clear persisted cloud auth: {}", st.error().full_text());
}

// ---- start and queries ----

async::Task<void> AuthManager::set_login(std::optional<CloudAuth> auth) {
  // Done before state_ changes, so readers do not see a login that has not been through this step.
  // The caller must not hold state_lock_, which is taken next for writing.
  if (auth) remember_cloud_auth_secrets(*auth);
  auto w = co_await state_lock_.write();
  state_ = std::move(auth);
}

// Returns a copy, so the caller can work on it across network calls without holding the lock; it
// may be out of date by then.
async::Task<std::optional<CloudAuth>> AuthManager::current_login() {
  auto r = co_await state_lock_.read();
  co_return state_;
}

// Three outcomes: no entry leaves memory empty, a readable entry is taken over even if its tokens
// have expired, and an unreadable one is removed. Expiry is judged later, when refresh_auth_info
// picks a token. The load runs directly on the calling thread.
async::Task<void> AuthManager::restore_cloud_auth() {
  auto stored = load_cloud_auth();
  if (stored && !*stored) {
    TLOG_DEBUG(kTarget, "No persisted cloud auth found");
    co_return;
  }
  if (stored) {
    const CloudAuth& auth = **stored;
    TLOG_INFO(kTarget,
              "Restored cloud auth for user '{}' (access_expires_at={}, refresh_expires_at={}, "
              "session_key_expires_at={})",
              auth.user.username, log_time(auth.access_expires_at.at), log_time(auth.refresh_expires_at.at),
              log_time(auth.session_key_expires_at.at));
    co_await set_login(std::move(*stored));
    co_return;
  }
  TLOG_WARN(kTarget, "Failed to restore cloud auth, clearing persisted file (will force re-login): {}",
            stored.error().full_text());
  co_await clear_persisted_auth();
}

async::Task<void> AuthManager::clear_persisted_auth() {
  if (!credential_lock_) {
    TLOG_ERROR(
        kTarget, "{}",
        tagged(
            "clear_persisted_auth: credential lock unavailable, NOT deleting persisted auth (fail-closed)"));
    co_return;
  }
  auto guard = co_await credential_lock_->acquire();
  if (!guard) {
    TLOG_WARN(kTarget, "Failed to acquire credential lock for clear_persisted_auth");
    co_return;
  }
  // Holds the store rather than this, which is why remove_persisted_auth takes the store as a
  // parameter.
  auto remove = [store = global_store_] { remove_persisted_auth(*store); };
  (void)co_await async::run_blocking(std::move(remove));  // a failure was logged as the warning it is
}

// The models list is not filled, since state_ holds none. It must not be awaited while state_lock_
// is held for writing.
async::Task<AccountState> AuthManager::current_account_info() {
  auto r = co_await state_lock_.read();
  AccountState out;
  if (state_) {
    out.logged_in = true;
    out.user = state_->user;
    out.tenant = state_->tenant;
  }
  co_return out;
}

// Both ids come from one locked read, so they belong to the same login.
async::Task<std::optional<std::pair<std::int64_t, std::int64_t>>> AuthManager::current_account_ids() {
  auto r = co_await state_lock_.read();
  if (!state_) co_return std::nullopt;
  co_return std::make_pair(state_->tenant.id, state_->user.id);
}

// Handlers are held by shared_ptr, so the copy made when firing shares them instead of copying the
// callables.
async::Task<void> AuthManager::add_revoked_handler(RevokedHandler handler) {
  auto w = co_await revoked_lock_.write();
  revoked_handlers_.push_back(std::make_shared<RevokedHandler>(std::move(handler)));
}

async::Task<void> AuthManager::add_deactivation_handler(DeactivationHandler handler) {
  auto w = co_await deactivation_lock_.write();
  deactivation_handlers_.push_back(std::make_shared<DeactivationHandler>(std::move(handler)));
}

async::Task<void> AuthManager::fire_deactivation_handlers() {
  std::vector<std::shared_ptr<DeactivationHandler>> handlers;
  {
    auto r = co_await deactivation_lock_.read();
    // The list is copied and the lock released before the first call, so a handler may register
    // another without waiting on itself; the new one is called from the next firing on.
    handlers = deactivation_handlers_;
  }
  TLOG_INFO(kTarget, "{}", tagged(fmt::format("fire_deactivation_handlers count={}", handlers.size())));
  for (const auto& h : handlers) co_await (*h)();
}

async::Task<void> AuthManager::fire_revoked_handlers(std::string message) {
  std::vector<std::shared_ptr<RevokedHandler>> handlers;
  {
    auto r = co_await revoked_lock_.read();
    handlers = revoked_handlers_;
  }
  TLOG_INFO(kTarget, "{}",
            tagged(fmt::format("fire_revoked_handlers count={} message={}", handlers.size(), message)));
  // Awaited one after another in the order of registration, so a slow handler delays those behind
  // it.
  for (const auto& h : handlers) co_await (*h)(message);
}

}  // namespace tarvo::auth
