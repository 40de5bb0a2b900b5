/*
 * Obtains a cloud lease for running a resource, keeps it renewed and gives it back.
 * acquire_execution_lease settles from local files whether a lease is wanted, then checks session,
 * consent and cloud preferences before asking for one, and starts run_lease_heartbeat for a
 * granted lease. The heartbeat reports a lost lease through a signal that wait_lease_stop_signal
 * waits on. complete_execution_lease or, failing that, the lease's destructor sends the release.
 * Account identity is checked again after each cloud call of the acquisition, as the user may
 * change while it is suspended.
 */
#include "server/projects/execution_lease.h"
#include "common/not_signed_in.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/async/interval.h"
#include "common/async/notify.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/time_text.h"
#include "logging/log_span.h"
#include "logging/log_span_executor.h"
#include "logging/logging.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_cycle.h"
#include "server/cloud_sync/sync_preferences.h"
#include "storage/current_user_storage.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;
namespace cs = cloud_storage;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "app_lib::server::cloud_sync";

constexpr std::array<std::string_view, 7> kRevokedCodes = {"device_revoked",
                                                           "device_mismatch",
                                                           "device_required",
                                                           "sync_not_enabled",
                                                           "legal_consent_required",
                                                           "legal_requirement_not_accepted",
                                                           "application_legal_requirement_not_satisfied"};

// A failure without a gateway answer, such as a broken connection, does not match, nor does an
// answer without a code.
bool refused_with(const cs::CloudError& error, std::uint16_t status, std::string_view code) {
  return error.gateway && error.gateway->status == status && error.gateway->code == code;
}

// A refusal that means the lease is gone: 409 "execution_lease_held", or 403 with a device or consent code.
bool ends_lease(const cs::CloudError& error) {
  if (refused_with(error, 409, "execution_lease_held")) return true;
  if (!error.gateway || error.gateway->status != 403 || !error.gateway->code) return false;
  return std::find(kRevokedCodes.begin(), kRevokedCodes.end(), *error.gateway->code) != kRevokedCodes.end();
}

// Mode "off" wins over the selected types, which may still be listed.
bool category_synced(const cloud_sync::Preferences& preferences, const std::string& category) {
  return preferences.mode != "off" &&
         std::find(preferences.selected_types.begin(), preferences.selected_types.end(), category) !=
             preferences.selected_types.end();
}

// Present when the metadata of the path can be read (file or folder).
bool marker_present(const fs::path& path) {
  std::error_code ec;
  // Looks at a link itself, so a marker that is a dangling link still counts as present; an
  // unreadable path counts as absent.
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

json lease_body(const std::string& type, const std::string& id, const std::string& token) {
  return json{{"resourceType", type}, {"resourceId", id}, {"leaseToken", token}};
}

// The lease destructor may run on a thread that belongs to no runtime; the global one then carries
// the release request.
async::Executor detached_executor() {
  auto& runtime = async::Runtime::on_io_thread() ? async::Runtime::current() : async::Runtime::global();
  return runtime.executor();
}

// When `local` is set the reading stops there, and the other two fields keep their defaults
// whatever is on disk.
struct LocalLeaseFacts {
  bool local = false;
  bool managed = false;
  std::optional<cloud_sync::Preferences> preferences;
};

}  // namespace

// A kind with execution markers of its own is synced under its own category. Other resource types,
// unknown ones included, use the default lease kind, and the type's own name serves if no kind is
// marked as default.
std::string lease_category(std::string_view resource_type) {
  const cloud_sync::SyncItemKind* named = cloud_sync::find_sync_item_kind(resource_type);
  if (named != nullptr && named->execution_markers && !named->default_lease) return std::string(named->category);
  for (const cloud_sync::SyncItemKind* kind : cloud_sync::sync_item_kinds())
    if (kind->default_lease) return std::string(kind->category);
  return std::string(resource_type);
}

ExecutionLease::ExecutionLease(cs::CloudStorageSession session, std::string resource_type,
                               std::string resource_id, std::string token, async::CancelSignalReceiver lost)
    : session_(std::move(session)),
      resource_type_(std::move(resource_type)),
      resource_id_(std::move(resource_id)),
      token_(std::move(token)),
      lost_(std::move(lost)) {}

void ExecutionLease::abort_heartbeat() { heartbeat_.abort(); }

// The last owner letting go is what releases the lease. The heartbeat is stopped first so that it
// does not go on renewing a lease being given back. After a successful complete_execution_lease
// nothing more is sent.
ExecutionLease::~ExecutionLease() {
  abort_heartbeat();
  if (released_) return;
  json body = lease_body(resource_type_, resource_id_, token_);
  // True when a completion request was tried but not confirmed, so this second message still
  // reports the run as completed.
  body["completed"] = completion_attempted_;
  body["release"] = true;
  // Holds copies of the session and the body, not `this`: the request runs on after the lease
  // object is gone.
  auto release = [session = session_, body = std::move(body)]() mutable -> async::Task<void> {
    // Fire and forget: the answer and any failure are dropped.
    (void)co_await cs::send_cloud_storage_request(std::move(session), net::HttpMethod::post,
                                                  "execution-leases", std::move(body));
  };
  auto span = logging::Span::make("cloud_storage.execution_lease.release", logging::Level::info, kTarget);
  async::spawn(logging::with_span(span, detached_executor()), std::move(release));
}

async::Task<void> run_lease_heartbeat(cs::CloudStorageSession session, std::string resource_type,
                                      std::string resource_id, std::string token,
                                      std::shared_ptr<async::CancelSignalSender> lost, LeaseTiming timing) {
  async::Clock& clock = timing.clock ? *timing.clock : async::system_clock();
  async::Interval ticks(timing.period, async::MissedTicks::Skip, clock);
  co_await ticks.tick();  // the immediate first tick: the first renewal goes out one period after the grant
  std::uint8_t failures = 0;
  // Ends at once on a refusal that means the lease is gone, or after three failures in a row. Two
  // failures, a success and another failure leave the count at 1.
  for (;;) {
    co_await ticks.tick();
    json body = lease_body(resource_type, resource_id, token);
    body["ttlSeconds"] = kLeaseTtlSeconds;
    auto answer = co_await async::with_timeout(
        cs::send_cloud_storage_request(session, net::HttpMethod::post, "execution-leases", std::move(body)),
        timing.renewal_limit, clock);
    // The outer result tells whether the time limit was kept, the inner one whether the cloud
    // accepted the renewal; both are needed.
    if (answer && *answer) {
      failures = 0;
      continue;
    }
    if (failures < 255) ++failures;
    if (!answer) {
      TLOG_WARN(kTarget, "[cloud-sync] execution lease heartbeat timed out");
    } else if (ends_lease(answer->error())) {
      break;
    } else {
      TLOG_WARN(kTarget, "[cloud-sync] execution lease heartbeat failed: {}",
                answer->error().error.full_text());
    }
    if (failures > 2) break;
  }
  // Both ways out of the loop arrive here, so giving up after repeated failures looks the same to
  // waiters as an explicit refusal.
  lost->send(true);
}

// Failures are errors, while "held elsewhere", "already completed" and "scheduled too far ahead"
// are outcomes for the caller to act on. A default outcome is returned where no lease is called
// for: a local marker is present, or an unmanaged resource is not synced or lacks consent.
async::Task<Result<ExecutionLeaseOutcome>> acquire_execution_lease(LeaseRequest request) {
  const std::string type = request.resource_type;
  const std::string id = request.resource_id;
  // The id names marker files and goes to the cloud: refused before either.
  if (Status valid = cloud_sync::validate_cloud_record_id(id); !valid) co_return fail(valid.error());
  if (request.account && request.account->left()) co_return fail(std::string(kLeaseAccountChangedText));
  // An account handle brings its own folder; without one the folder is that of the user signed in
  // at this moment.
  auto paths = request.account ? Result<storage::UserPaths>(*request.account->paths()) : request.storage->require_paths();
  if (!paths) co_return fail(paths.error());
  const std::string category = lease_category(type);

  auto read_local = [root = paths->user_root, type, id] {
    LocalLeaseFacts facts;
    facts.local = marker_present(cloud_sync::local_execution_marker_path(root, type, id));
    if (facts.local) return facts;
    facts.managed = marker_present(cloud_sync::managed_execution_marker_path(root, type, id));
    facts.preferences = cloud_sync::parse_sync_preferences(root);
    return facts;
  };
  // The marker and preference files are read on a blocking worker so that disk access does not
  // hold up the executor.
  auto read = co_await async::run_blocking(std::move(read_local));
  if (!read) co_return fail(read.error());
  const LocalLeaseFacts local = std::move(*read);
  if (local.local) co_return ExecutionLeaseOutcome{};
  // A managed resource goes on even if the local preferences are missing or leave its category
  // out: the cloud's preferences decide below, and it then gets an error where an unmanaged one
  // gets the default outcome.
  if (!local.managed && (!local.preferences || !category_synced(*local.preferences, category)))
    co_return ExecutionLeaseOutcome{};

  const auto key = request.account ? std::optional<storage::UserKey>(request.account->key())
                                   : request.storage->current_user_key();
  if (!key) co_return fail(kNotSignedInText);
  // Read from request.storage even when an account handle is given, so the storage must be set in
  // both cases.
  const std::uint64_t generation = request.storage->scope_generation();
  auto storage = request.storage;
  auto account = request.account;
  // The test repeated after each suspension. With a handle it asks whether that account has left,
  // otherwise whether the key and generation taken above are still the current ones.
  auto still_current = [storage, account, key = *key, generation] {
    return account ? !account->left() : storage->is_current(key, generation);
  };

  // The session of the account whose folder was read, not of whoever is signed in by now. Its keys are
  // gone once it has left: that is the cause then, not an expired login.
  auto session = co_await cs::cloud_storage_session_for(request.auth, key->tenant_id, key->user_id);
  if (!session && (session.error().text() == cs::kAccountChangedText || !still_current()))
    co_return fail(std::string(kLeaseAccountChangedText));
  if (!session) co_return fail(session.error().error);
  // Needed after success too: the session may have arrived for an account that changed during the
  // wait.
  if (!still_current()) co_return fail(std::string(kLeaseAccountChangedText));

  auto consent_source =
      request.consent ? request.consent : cloud_sync::legal_consent_status_source(request.auth);
  auto consent = co_await consent_source->consent_status(*session);
  // The account change is tested before the request's own error, which may be just its
  // consequence. The later calls keep the same order.
  if (!consent && !still_current()) co_return fail(std::string(kLeaseAccountChangedText));
  if (!consent) co_return fail(consent.error().error);
  if (!still_current()) co_return fail(std::string(kLeaseAccountChangedText));
  // An answer that is no object, or has no "status", counts as not accepted.
  const bool accepted =
      consent->is_object() && consent->contains("status") && (*consent)["status"] == "accepted";
  if (!accepted) {
    if (local.managed) co_return fail(std::string(kManagedConsentText));
    co_return ExecutionLeaseOutcome{};
  }

  auto remote =
      co_await cs::send_cloud_storage_request(*session, net::HttpMethod::get, "preferences", std::nullopt);
  if (!remote && !still_current()) co_return fail(std::string(kLeaseAccountChangedText));
  if (!remote) co_return fail(remote.error().error);
  // Read before it is stored: preferences that cannot be read never replace the ones kept here.
  auto preferences = cloud_sync::preferences_from_cloud_answer(*remote);
  if (!preferences) co_return fail(Error(std::string(cs::kUnreadableAnswerText), preferences.error()));
  // Stores the cloud's answer as received, not the parsed form. It runs later on a blocking
  // worker, so it checks the account once more right before writing.
  auto store = [storage, account, key = *key, generation, value = *remote]() -> Status {
    // A handle's folder stays its account's: the preferences go there while it has not left.
    if (account) {
      if (account->left()) return fail(std::string(kLeaseAccountChangedText));
      return cloud_sync::save_cloud_sync_preferences(account->user_root(), value);
    }
    // The guard lives until the save returns, so the comparison of key and generation and the
    // write happen under the same lock.
    auto lock = storage->read_guard();
    const storage::UserScope* scope = lock.scope();
    if (scope == nullptr || !lock.is_current(key, generation))
      return fail(std::string(kLeaseAccountChangedText));
    auto scope_paths = storage->require_paths();
    if (!scope_paths) return fail(scope_paths.error());
    return cloud_sync::save_cloud_sync_preferences(scope_paths->user_root, value);
  };
  if (Status stored = co_await async::run_blocking(std::move(store)); !stored) co_return fail(stored.error());
  // Judged by the preferences just fetched; the local ones may be out of date in either direction.
  if (!category_synced(*preferences, category)) {
    if (local.managed) co_return fail(std::string(kManagedCategoryText));
    co_return ExecutionLeaseOutcome{};
  }

  // A scheduled run sends its time and "transfer": false. A run without a scheduled time sends
  // null and "transfer": true.
  json body{
      {"resourceType", type},
      {"resourceId", id},
      {"ttlSeconds", kLeaseTtlSeconds},
      {"scheduledFor", request.scheduled_for ? json(format_rfc3339(*request.scheduled_for)) : json(nullptr)},
      {"transfer", !request.scheduled_for.has_value()}};
  auto answer = co_await cs::send_cloud_storage_request(*session, net::HttpMethod::post, "execution-leases",
                                                        std::move(body));
  if (!answer && !still_current()) co_return fail(std::string(kLeaseAccountChangedText));
  if (!answer) {
    if (refused_with(answer.error(), 409, "execution_lease_held"))
      co_return ExecutionLeaseOutcome{ExecutionLeaseKind::Held, nullptr};
    if (refused_with(answer.error(), 400, "scheduled_time_too_far"))
      co_return ExecutionLeaseOutcome{ExecutionLeaseKind::ScheduledTimeTooFar, nullptr};
    co_return fail(Error(type + " " + id + " 执行租约请求失败", answer.error().error));
  }
  if (answer->is_object()) {
    // Looked at before the token, so an answer that reports completion need not carry one. A value
    // that is not a boolean is ignored.
    auto completed = answer->find("alreadyCompleted");
    if (completed != answer->end() && completed->is_boolean() && completed->get<bool>())
      co_return ExecutionLeaseOutcome{ExecutionLeaseKind::AlreadyCompleted, nullptr};
  }
  // find is called on an object alone; for any other answer the test below stops at is_object and
  // does not compare the iterators.
  auto token = answer->is_object() ? answer->find("leaseToken") : answer->end();
  if (!answer->is_object() || token == answer->end() || !token->is_string())
    co_return fail(std::string(kLeaseMissingTokenText));

  auto sender = std::make_shared<async::CancelSignalSender>(false);
  // The receiver is subscribed before the heartbeat is started, so a loss reported early is not
  // missed.
  auto lease =
      std::make_shared<ExecutionLease>(*session, type, id, token->get<std::string>(), sender->subscribe());
  // Takes the token and the sender but not the lease. A heartbeat that owned the lease would keep
  // it alive, and the destructor that stops the heartbeat and sends the release would not run.
  auto heartbeat = [session = *session, type, id, lease_token = lease->token(), sender = std::move(sender),
                    timing = request.timing]() mutable -> async::Task<void> {
    return run_lease_heartbeat(std::move(session), std::move(type), std::move(id), std::move(lease_token),
                               std::move(sender), timing);
  };
  auto span = logging::Span::make("cloud_storage.execution_lease.heartbeat", logging::Level::info, kTarget);
  // The heartbeat runs on the caller's executor, unlike the release in the destructor, which picks
  // a runtime for itself.
  auto executor = co_await boost::asio::this_coro::executor;
  lease->attach_heartbeat(async::spawn(logging::with_span(span, executor), std::move(heartbeat)));
  co_return ExecutionLeaseOutcome{ExecutionLeaseKind::Acquired, std::move(lease)};
}

// Reports the run as completed and gives the lease back in one request. A lease already lost
// returns success without sending anything here, and its destructor then sends a release with
// "completed" false.
async::Task<Status> complete_execution_lease(std::shared_ptr<ExecutionLease> lease) {
  if (lease->lost()) co_return Status{};
  // Stopped before the request goes out, so that a renewal does not cross the release.
  lease->abort_heartbeat();
  // Set before the request, with released_ set only after its success: if the request fails or is
  // cut short, the destructor sends the release again and still says completed.
  lease->completion_attempted_ = true;
  json body = lease_body(lease->resource_type_, lease->resource_id_, lease->token_);
  body["completed"] = true;
  body["release"] = true;
  auto answer = co_await cs::send_cloud_storage_request(lease->session_, net::HttpMethod::post,
                                                        "execution-leases", std::move(body));
  if (!answer) co_return fail(answer.error().error);
  lease->released_ = true;
  co_return Status{};
}

// Returns when the lease is lost. Without a lease there is nothing to lose, so it waits on a local
// Notify that no one else can reach, and the caller has to end the wait by other means.
async::Task<void> wait_lease_stop_signal(std::shared_ptr<ExecutionLease> lease) {
  if (!lease) {
    async::Notify never;
    co_await never.notified();
    co_return;
  }
  async::CancelSignalReceiver lost = lease->lost_signal();
  lease.reset();  // the waiter must not keep the lease (and so its release) alive
  for (;;) {
    // The current value is read before waiting, because the loss may have been signalled before
    // this function was called.
    if (lost.current()) co_return;
    // A false answer from changed() also ends the wait, so returning from here does not prove that
    // a loss was sent.
    if (!co_await lost.changed()) co_return;
  }
}

}  // namespace tarvo::server::projects
