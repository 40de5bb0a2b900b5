#include "server/cloud_storage/cloud_download.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <limits>
#include <optional>

#include "auth/cloud_endpoints.h"
#include "common/async/clock.h"
#include "common/async/oneshot.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/program_version.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "net/download/answer_head.h"
#include "net/download/connection_ahead.h"
#include "net/http_client_async.h"
#include "net/transfer_thread.h"
#include "platform/files.h"
#include "server/cloud_sync/sync_item_kind.h"

namespace tarvo::server::cloud_storage {

namespace fs = std::filesystem;

namespace {

// Bytes gathered before one hand-over to the blocking pool (hashed and written side by side).
constexpr std::size_t kWriteBatch = 1u << 20;

CloudError text_error(std::string_view text) { return CloudError::message(std::string(text)); }

bool is_cancelled(const std::optional<CancelToken>& cancel) { return cancel && cancel->is_cancelled(); }

// The rest of an error answer's body, for its envelope (at most 1 MiB is kept).
async::Task<std::string> read_error_body(net::HttpStream& stream) {
  std::string body;
  for (;;) {
    auto chunk = co_await net::async_next_chunk(stream);
    if (!chunk || !*chunk) break;
    if (body.size() < (1u << 20)) body += **chunk;
  }
  co_return body;
}

// The temporary file being written: its handle, the running digest and the count. The digest is touched
// only by one hashing job at a time, the rest only by one writing job at a time.
struct PartFile {
  platform::File file;
  Sha256 hash;
  std::uint64_t count = 0;
  platform::WriteBehind write_behind;
};

// Removes the temporary file when the download ends any way but a commit, a dropped task included.
struct PartGuard {
  fs::path path;
  bool armed = false;
  PartGuard() = default;
  PartGuard(const PartGuard&) = delete;
  PartGuard& operator=(const PartGuard&) = delete;
  ~PartGuard() {
    if (!armed) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

// Tests the account every kAccountRecheckInterval while a download runs, and breaks the transfer off when
// it is no longer current, so that a read waiting for the next buffer ends then, not when the buffer or the
// idle deadline comes.
class AccountWatch {
 public:
  AccountWatch(const async::Executor& executor, AccountCheck check, net::HttpAbortHandle transfer)
      : AccountWatch(executor, std::move(check), [transfer = std::move(transfer)] { transfer.abort(); }) {}
  AccountWatch(const async::Executor& executor, AccountCheck check, std::function<void()> break_off) {
    auto changed = changed_;
    auto watch = [check = std::move(check), break_off = std::move(break_off), changed]() -> async::Task<void> {
      for (;;) {
        co_await async::sleep_for(kAccountRecheckInterval);
        if (check()) continue;
        changed->store(true);
        break_off();
        co_return;
      }
    };
    task_ = async::spawn(executor, std::move(watch));
  }
  ~AccountWatch() { task_.abort(); }
  AccountWatch(const AccountWatch&) = delete;
  AccountWatch& operator=(const AccountWatch&) = delete;

  // Whether the watch found the account changed (and broke the transfer off).
  bool changed() const { return changed_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> changed_ = std::make_shared<std::atomic<bool>>(false);
  async::TaskHandle task_;
};

std::string item_content_path(std::string_view item_id) {
  return "items/" + std::string(item_id) + "/content";
}

std::shared_ptr<net::ConnectionAhead> connect_to_cloud_ahead() {
  return net::ConnectionAhead::start(auth::resolve_cloud_base_urls(is_beta_version()).tenant);
}

std::shared_ptr<net::ConnectionAhead> prepare_cloud_connection_ahead() {
  return net::ConnectionAhead::prepare(auth::resolve_cloud_base_urls(is_beta_version()).tenant);
}

std::shared_ptr<net::ConnectionAhead> open_cloud_connection_ahead() {
  return net::ConnectionAhead::open(auth::resolve_cloud_base_urls(is_beta_version()).tenant);
}

class CloudDownloadOpening {
 public:
  CloudDownloadOpening(CloudStorageSession session, std::string path, std::optional<CancelToken> cancel,
                       CloudDownloadLimits limits, boost::asio::io_context* driver)
      : session(std::move(session)),
        path(std::move(path)),
        cancel(std::move(cancel)),
        limits(limits),
        driver(driver) {}
  ~CloudDownloadOpening() {
    if (!answered) exchange.abort();
  }
  CloudDownloadOpening(const CloudDownloadOpening&) = delete;
  CloudDownloadOpening& operator=(const CloudDownloadOpening&) = delete;

  CloudStorageSession session;
  std::string path;
  std::optional<CancelToken> cancel;
  CloudDownloadLimits limits;
  boost::asio::io_context* driver;
  bool key_renewed = false;  // the one renewal after a 401 is spent
  std::shared_ptr<net::HttpClient> client;
  std::optional<async::OneshotReceiver<net::HttpResult<net::HttpStream>>> answer;
  net::HttpAbortHandle exchange;
  bool answered = false;
};

namespace {
// The cloud's answer to GET `path` came with a head that is not well-formed: the cloud's fault, not the
// network's, told with what was wrong behind it.
CloudError malformed_answer(std::string_view path, const Error& what) {
  return CloudError::unreadable_answer("answer of GET " + std::string(path) + ": " + what.full_text());
}

// A download's request, prepared once its session is found unchanged, under its deadlines.
async::Task<CloudResult<PreparedCloudRequest>> prepare_download(CloudStorageSession session, std::string path,
                                                                CloudDownloadLimits limits) {
  auto same = co_await ensure_session_account_unchanged(session);
  if (!same) co_return tl::unexpected(same.error());
  const std::string key = co_await session_key(session);
  auto prepared = prepare_cloud_storage_request(key, session.device_id, net::HttpMethod::get, path, true);
  if (!prepared) co_return tl::unexpected(CloudError::from(prepared.error()));
  prepared->request.head_timeout = limits.head;
  prepared->request.idle_timeout = limits.chunk;
  co_return std::move(*prepared);
}
}  // namespace

async::Task<CloudResult<std::shared_ptr<CloudDownloadOpening>>> start_cloud_storage_download(
    CloudStorageSession session, std::string path, std::optional<CancelToken> cancel,
    CloudDownloadLimits limits, boost::asio::io_context* driver, std::shared_ptr<net::ConnectionAhead> ahead,
    bool key_renewed, std::optional<net::HttpRequest> instead) {
  // The cloud's connection is made while the session is checked and the request prepared; the exchange
  // takes it once made, and sends nothing on it before these checks pass.
  if (!ahead && !instead) ahead = connect_to_cloud_ahead();
  auto prepared = co_await prepare_download(session, path, limits);
  if (!prepared) co_return tl::unexpected(prepared.error());
  if (instead) prepared->request = std::move(*instead);
  if (cancel) prepared->request.cancel = *cancel;
  auto opening =
      std::make_shared<CloudDownloadOpening>(std::move(session), std::move(path), std::move(cancel), limits, driver);
  opening->client = prepared->client;
  opening->key_renewed = key_renewed;
  auto [sender, receiver] = async::make_oneshot<net::HttpResult<net::HttpStream>>();
  opening->answer.emplace(std::move(receiver));
  // The transfer thread hands the answer over; one nobody waits for any more is dropped there, which ends
  // its exchange.
  auto deliver = std::make_shared<async::OneshotSender<net::HttpResult<net::HttpStream>>>(std::move(sender));
  const net::detail::StreamDriverScope driven(driver);
  const net::ConnectionAheadScope connection(ahead);
  opening->exchange = prepared->client->open_stream_async(
      std::move(prepared->request),
      [deliver](net::HttpResult<net::HttpStream> answer) { (void)deliver->send(std::move(answer)); });
  co_return opening;
}

async::Task<CloudResult<CloudAheadOutcome>> cloud_storage_download_ahead(
    CloudStorageSession session, std::string path, std::shared_ptr<net::ConnectionAhead> ahead,
    CloudDownloadLimits limits) {
  using Out = CloudResult<CloudAheadOutcome>;
  bool renewed = false;
  for (;;) {
    // Checked before anything is sent on the connection, as on the other road.
    auto prepared = co_await prepare_download(session, path, limits);
    if (!prepared) co_return tl::unexpected(prepared.error());
    auto answer = co_await net::get_on_connection_ahead(*prepared->client, std::move(prepared->request),
                                                        std::move(ahead));
    if (!answer && answer.error().is_malformed()) co_return tl::unexpected(malformed_answer(path, answer.error()));
    // A cloud that does not answer in time is one that cannot be reached; the wait's own text is kept.
    if (!answer && answer.error().is_timeout())
      co_return tl::unexpected(CloudError::from_transport(Error(std::string(kHeadTimeoutText))));
    if (!answer) co_return tl::unexpected(CloudError::from_http(answer.error()));
    if (!*answer) co_return Out(CloudAheadOutcome{std::nullopt, renewed, std::nullopt});
    if ((*answer)->elsewhere) co_return Out(CloudAheadOutcome{std::nullopt, renewed, std::move((*answer)->elsewhere)});
    const net::HttpResponseHead& head = (*answer)->head;
    if (auto fault = net::answer_head_fault(head, kLargestItemLength))
      co_return tl::unexpected(malformed_answer(path, Error(*fault)));
    if (head.is_success())
      co_return Out(CloudAheadOutcome{CloudAheadDownload{std::move(**answer), limits.chunk}, renewed, std::nullopt});
    // An error answer came whole. A first 401 renews the key, and the request goes once more, on a
    // connection of its own.
    if (head.status == 401 && !renewed) {
      { auto dropped = std::move(**answer); }
      auto refreshed = co_await refresh_cloud_storage_session_key(session);
      if (!refreshed) co_return tl::unexpected(refreshed.error());
      renewed = true;
      ahead = open_cloud_connection_ahead();
      continue;
    }
    std::string body;
    for (const std::string& piece : (*answer)->body.before) body += piece;
    co_return tl::unexpected(CloudError::from(read_cloud_storage_error(head, body)));
  }
}

async::Task<CloudResult<CloudDownloadResponse>> finish_cloud_storage_download(
    std::shared_ptr<CloudDownloadOpening> opening) {
  for (int attempt = 0;; ++attempt) {
    auto received = co_await opening->answer->receive();
    opening->answered = true;
    net::HttpResult<net::HttpStream> opened =
        received ? std::move(*received)
                 : net::HttpResult<net::HttpStream>(tl::unexpected(net::HttpError::cancelled()));
    const auto& cancel = opening->cancel;
    if (!opened) {
      if (is_cancelled(cancel)) co_return tl::unexpected(text_error(kDownloadCancelledText));
      if (opened.error().is_malformed()) co_return tl::unexpected(malformed_answer(opening->path, opened.error()));
      // A cloud that does not answer in time is one that cannot be reached; the wait's own text is kept.
      if (opened.error().is_timeout())
        co_return tl::unexpected(CloudError::from_transport(Error(std::string(kHeadTimeoutText))));
      co_return tl::unexpected(CloudError::from_http(opened.error()));
    }
    if (auto fault = net::answer_head_fault(opened->head(), kLargestItemLength))
      co_return tl::unexpected(malformed_answer(opening->path, Error(*fault)));
    if (opened->head().is_success()) {
      co_return CloudDownloadResponse{opening->client, std::move(*opened), opening->limits.chunk};
    }
    if (opened->status() == 401 && attempt == 0 && !opening->key_renewed) {
      { auto dropped = std::move(*opened); }
      auto renewed = co_await refresh_cloud_storage_session_key(opening->session);
      if (!renewed) co_return tl::unexpected(renewed.error());
      auto again =
          co_await start_cloud_storage_download(opening->session, opening->path, cancel, opening->limits,
                                                opening->driver);
      if (!again) co_return tl::unexpected(again.error());
      opening = std::move(*again);
      continue;
    }
    const std::string body = co_await read_error_body(*opened);
    co_return tl::unexpected(CloudError::from(read_cloud_storage_error(opened->head(), body)));
  }
}

async::Task<CloudResult<CloudDownloadResponse>> cloud_storage_download_request(
    CloudStorageSession session, std::string path, std::optional<CancelToken> cancel,
    CloudDownloadLimits limits) {
  auto opening =
      co_await start_cloud_storage_download(std::move(session), std::move(path), std::move(cancel), limits);
  if (!opening) co_return tl::unexpected(opening.error());
  co_return co_await finish_cloud_storage_download(std::move(*opening));
}

async::Task<BodyItem> CloudDownloadBodyStream::next() {
  assert(!ended_ && "a cloud download body is not polled after its end");
  auto chunk = co_await net::async_next_chunk(response_.stream);
  if (!chunk) {
    broke_off_ = chunk.error().is_unreachable();
    if (chunk.error().is_timeout()) co_return Error(std::string(kChunkTimeoutText));
    co_return Error(chunk.error());
  }
  if (!*chunk) {
    ended_ = true;
    co_return BodyEnd{};
  }
  co_return std::move(**chunk);
}

CloudDownloadBodyStream cloud_download_body_stream(CloudDownloadResponse response) {
  return CloudDownloadBodyStream(std::move(response));
}

fs::path temporary_download_path(const fs::path& target) {
  const std::string name = unicode::to_valid_utf8_lossy(target.filename().string());
  return target.parent_path() / ("." + name + ".cloud-download-" + new_uuid_v4_text() + ".part");
}

CloudResult<void> replace_download_target(const fs::path& temporary, const fs::path& target) {
  auto moved = platform::replace_file(temporary, target);
  if (moved) return {};
  std::error_code ec;
  fs::remove(temporary, ec);
  return tl::unexpected(CloudError::message("替换下载目标失败：" + moved.error().message()));
}

namespace {

// Steps 7 to 13 of the verified download, over an open temporary file.
async::Task<CloudResult<DownloadedFile>> stream_into(CloudDownloadBodyStream body,
                                                     std::shared_ptr<PartFile> part,
                                                     std::optional<std::uint64_t> expected_length,
                                                     std::optional<std::string> expected_digest,
                                                     std::optional<CancelToken> cancel,
                                                     AccountCheck account_check) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<AccountWatch> watch;
  if (account_check) watch.emplace(executor, account_check, body.abort_handle());
  auto account_ok = [&account_check, &watch] {
    return !account_check || (!watch->changed() && account_check());
  };
  std::string batch;
  auto write = [part](const std::string& bytes) -> Status {
    part->count = saturating_add(part->count, bytes.size());
    auto written = part->file.write_all(bytes);
    if (written) part->write_behind.wrote(part->file.native_handle(), part->count);
    return written;
  };
  // One batch is hashed and written on the blocking pool, the two side by side, while the next one arrives:
  // done in turn, the hashing and the disk would each hold the transfer to their own pace added together.
  // Both jobs of the batch in flight are always waited for before the file or the digest is used again,
  // on every way out of the loop.
  std::array<std::optional<async::TaskHandle>, 2> jobs;  // writing, hashing
  // The batch those jobs read: once both are done, its buffer goes back to the stream to be filled again.
  std::shared_ptr<std::string> in_flight;
  auto written = std::make_shared<Status>();
  std::optional<CloudError> failed;
  for (;;) {
    if (is_cancelled(cancel)) {
      failed = text_error(kDownloadCancelledText);
      break;
    }
    BodyItem item = co_await body.next();
    if (!account_ok()) {
      failed = text_error(kDownloadAccountChangedText);
      break;
    }
    if (auto* error = std::get_if<Error>(&item)) {
      failed = is_cancelled(cancel)  ? text_error(kDownloadCancelledText)
               : body.broke_off() ? CloudError::from_transport(*error)
                                  : CloudError::from(*error);
      break;
    }
    if (std::holds_alternative<BodyEnd>(item)) break;
    auto& chunk = std::get<std::string>(item);
    if (batch.empty()) {
      batch = std::move(chunk);  // a chunk the stream already joined is taken over, not copied
    } else {
      batch += chunk;
    }
    if (batch.size() < kWriteBatch) continue;
    for (auto& job : jobs) {
      if (job) (void)co_await job->join();
      job.reset();
    }
    if (in_flight && in_flight.use_count() == 1) body.give_back(std::move(*in_flight));
    in_flight.reset();
    if (!*written) {
      failed = CloudError::from(written->error());
      break;
    }
    auto bytes = std::make_shared<std::string>(std::move(batch));
    in_flight = bytes;
    // The jobs are named locals, not temporaries inside the co_await: g++ 12 destroys those twice.
    jobs[0] = async::spawn(executor, [write, written, bytes]() -> async::Task<void> {
      auto job = [write, bytes] { return write(*bytes); };
      *written = co_await async::run_blocking(std::move(job));
    });
    jobs[1] = async::spawn(executor, [part, bytes]() -> async::Task<void> {
      auto job = [part, bytes] { part->hash.update(*bytes); };
      (void)co_await async::run_blocking(std::move(job));
    });
    batch = std::string();
  }
  for (auto& job : jobs) {
    if (job) (void)co_await job->join();
    job.reset();
  }
  if (!failed && !*written) failed = CloudError::from(written->error());
  if (failed) co_return tl::unexpected(std::move(*failed));
  if (is_cancelled(cancel)) co_return tl::unexpected(text_error(kDownloadCancelledText));
  if (!account_ok()) co_return tl::unexpected(text_error(kDownloadAccountChangedText));
  auto finish = [write, part, bytes = std::move(batch)]() mutable -> Result<DownloadedFile> {
    if (!bytes.empty()) {
      part->hash.update(bytes);
      auto written = write(bytes);
      if (!written) return fail(written.error());
    }
    if (auto flushed = part->write_behind.settle(); !flushed) return fail(flushed.error());
    auto synced = part->file.sync();
    if (!synced) return fail(synced.error());
    part->file.close();
    return DownloadedFile{part->count, part->hash.finish_hex()};
  };
  auto done = co_await async::run_blocking(std::move(finish));
  if (!done) co_return tl::unexpected(CloudError::from(done.error()));
  if (expected_length && *expected_length != done->bytes)
    co_return tl::unexpected(text_error(kSizeMismatchText));
  if (expected_digest && *expected_digest != done->sha256)
    co_return tl::unexpected(text_error(kDigestMismatchText));
  if (!account_ok()) co_return tl::unexpected(text_error(kDownloadAccountChangedText));
  if (is_cancelled(cancel)) co_return tl::unexpected(text_error(kDownloadCancelledText));
  co_return std::move(*done);
}

}  // namespace

async::Task<CloudResult<DownloadedFile>> download_response_to_file(CloudDownloadResponse response,
                                                                   fs::path target,
                                                                   std::optional<CancelToken> cancel,
                                                                   AccountCheck account_check,
                                                                   DownloadCommit commit) {
  if (is_cancelled(cancel)) co_return tl::unexpected(text_error(kDownloadCancelledText));
  if (account_check && !account_check()) co_return tl::unexpected(text_error(kDownloadAccountChangedText));
  const auto& head = response.stream.head();
  const std::optional<std::uint64_t> expected_length = head.content_length();
  std::optional<std::string> expected_digest;
  if (auto digest = head.headers.get(kDigestHeader); digest && unicode::visible_ascii_or_tab(*digest))
    expected_digest = std::string(*digest);

  auto guard = std::make_shared<PartGuard>();
  auto part = std::make_shared<PartFile>();
  auto open = [target, guard, part]() -> Status {
    std::error_code ec;
    if (target.has_parent_path()) {
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail(ec.message());
    }
    if (!target.has_filename()) return fail(std::string(kNoFileNameText));
    guard->path = temporary_download_path(target);
    auto file = platform::File::create_truncate(guard->path);
    if (!file) return fail(file.error());
    guard->armed = true;
    part->file = std::move(*file);
    return {};
  };
  auto opened = co_await async::run_blocking(std::move(open));
  if (!opened) co_return tl::unexpected(CloudError::from(opened.error()));

  auto streamed = co_await stream_into(cloud_download_body_stream(std::move(response)), part, expected_length,
                                       std::move(expected_digest), cancel, account_check);
  auto settle = [guard, part, streamed, commit, target]() -> CloudResult<DownloadedFile> {
    (void)part->write_behind.settle();  // its flush may not outlive the handle; a failure was judged before
    part->file.close();
    if (!streamed) return tl::unexpected(streamed.error());
    auto committed = commit(guard->path, target);
    if (!committed) return tl::unexpected(committed.error());
    guard->armed = false;
    return *streamed;
  };
  auto settled = co_await async::run_blocking(std::move(settle));
  if (!settled) co_return tl::unexpected(CloudError::from(settled.error()));
  // The guard removes the temporary file on every failure; here, off the I/O thread.
  auto drop = [guard] {
    if (!guard->armed) return;
    std::error_code ec;
    fs::remove(guard->path, ec);
    guard->armed = false;
  };
  (void)co_await async::run_blocking(std::move(drop));  // a failed removal is judged by the guard again
  co_return std::move(*settled);
}

fs::path sync_download_dir(const fs::path& sync_root) { return sync_root / "cloud-storage" / "downloads"; }

namespace {

CloudError staged(std::string_view stage, const CloudError& inner) {
  CloudError out = inner;
  out.error = Error(std::string(stage), inner.error);
  return out;
}

constexpr std::string_view kStageContent = "cloud_sync_stage=download_content";
constexpr std::string_view kStageVerify = "cloud_sync_stage=download_verify";

}  // namespace

async::Task<CloudResult<DownloadedItemContent>> download_item_content(server::cloud_sync::RemoteItem item,
                                                                      CloudStorageSession session,
                                                                      fs::path sync_root,
                                                                      CloudDownloadLimits limits) {
  if (auto size = server::cloud_sync::check_sync_content_size(item.category, item.size_bytes); !size)
    co_return tl::unexpected(CloudError::from(size.error()));
  const cloud_sync::SyncItemKind* kind = cloud_sync::find_sync_item_kind(item.category);
  // A top-level archive above its kind's limit is refused before any request (exactly the limit passes).
  if (kind != nullptr && kind->archive_limit && item.logical_key.find('/') == std::string::npos &&
      !is_conflict_or_restore_copy(item) && item.size_bytes > *kind->archive_limit)
    co_return tl::unexpected(text_error(item.category + " 云同步压缩包超过 " +
                                        std::to_string(*kind->archive_limit >> 20) + " MiB 限制"));
  // Bytes that are not the listed item (a portal page, a body cut short) are no content of it.
  auto verify_failed = [&item](std::uint64_t got, std::string_view digest) {
    CloudError error = CloudError::unreadable_answer(
        "answer of GET items/" + item.id + "/content (" + item.display_name + "): " + std::to_string(got) +
        " bytes with sha256 " + std::string(digest) + ", the listing names " +
        std::to_string(item.size_bytes) + " bytes with sha256 " + item.content_sha256);
    return staged(kStageVerify, error);
  };
  // An item that is a file here comes down into a file; any other into memory.
  const bool file_mode = kind != nullptr && kind->file_target != nullptr;

  auto response =
      co_await cloud_storage_download_request(session, item_content_path(item.id), std::nullopt, limits);
  if (file_mode) {
    const fs::path target = sync_download_dir(sync_root) / (new_uuid_v4_text() + ".part");
    auto remove_target = [target] {
      std::error_code ec;
      fs::remove(target, ec);
    };
    if (!response) {
      (void)co_await async::run_blocking(remove_target);  // nothing may be there; a failure changes nothing
      co_return tl::unexpected(staged(kStageContent, response.error()));
    }
    auto downloaded = co_await download_response_to_file(std::move(*response), target, std::nullopt, nullptr,
                                                         replace_download_target);
    if (!downloaded) {
      (void)co_await async::run_blocking(remove_target);
      co_return tl::unexpected(staged(kStageContent, downloaded.error()));
    }
    if (downloaded->bytes != item.size_bytes || downloaded->sha256 != item.content_sha256) {
      (void)co_await async::run_blocking(remove_target);
      co_return tl::unexpected(verify_failed(downloaded->bytes, downloaded->sha256));
    }
    co_return DownloadedPath{target};
  }
  if (!response) co_return tl::unexpected(staged(kStageContent, response.error()));
  CloudDownloadBodyStream body = cloud_download_body_stream(std::move(*response));
  std::string bytes;
  for (;;) {
    BodyItem next = co_await body.next();
    if (auto* error = std::get_if<Error>(&next))
      co_return tl::unexpected(staged(
          kStageContent, body.broke_off() ? CloudError::from_transport(*error) : CloudError::from(*error)));
    if (std::holds_alternative<BodyEnd>(next)) break;
    bytes += std::get<std::string>(next);
  }
  // The job owns the bytes while it hashes them: a dropped download may not wait for it.
  auto owned = std::make_shared<std::string>(std::move(bytes));
  auto hash = [owned] { return sha256_hex(*owned); };
  auto digest = co_await async::run_blocking(std::move(hash));
  if (!digest || owned->size() != item.size_bytes || *digest != item.content_sha256)
    co_return tl::unexpected(verify_failed(owned->size(), digest ? *digest : std::string("unknown")));
  co_return DownloadedBytes{std::move(*owned)};
}

AccountGuardedDownloadBody::AccountGuardedDownloadBody(CloudDownloadResponse response,
                                                       AccountCheck account_check)
    : chunks_(std::move(response)), check_(std::move(account_check)) {}
AccountGuardedDownloadBody::~AccountGuardedDownloadBody() = default;

async::Task<BodyItem> AccountGuardedDownloadBody::next() {
  if (done_) co_return BodyEnd{};
  if (check_ && !watch_)
    watch_ = std::make_unique<AccountWatch>(co_await boost::asio::this_coro::executor, check_,
                                            chunks_.abort_handle());
  BodyItem item = co_await chunks_.next();
  if (std::holds_alternative<BodyEnd>(item)) {
    done_ = true;
    co_return item;
  }
  if (check_ && (watch_->changed() || !check_())) {
    done_ = true;
    chunks_.abort_handle().abort();
    co_return Error(std::string(kPassThroughAccountText));
  }
  if (std::holds_alternative<Error>(item)) done_ = true;
  co_return item;
}

AccountGuardedAheadBody::AccountGuardedAheadBody(CloudAheadDownload download, AccountCheck account_check)
    : download_(std::move(download)), check_(std::move(account_check)) {}
AccountGuardedAheadBody::~AccountGuardedAheadBody() = default;

void AccountGuardedAheadBody::watch_account(const async::Executor& executor) {
  watch_ = std::make_unique<AccountWatch>(executor, check_, [link = download_.answer.link] { link->abort(); });
}

std::optional<std::uint64_t> AccountGuardedAheadBody::length() const {
  const net::HttpAheadAnswer& answer = download_.answer;
  if (answer.framing != net::HttpAheadFraming::length) return std::nullopt;
  std::uint64_t length = answer.body.remaining;
  for (const std::string& piece : answer.body.before) length += piece.size();
  return length;
}

async::Task<std::optional<net::HttpSocketBody>> AccountGuardedAheadBody::take_socket() {
  if (done_ || !reader_.untouched() || download_.answer.framing != net::HttpAheadFraming::length ||
      download_.answer.link->tls() || (check_ && !check_()))
    co_return std::nullopt;  // next() tells why, or reads the body
  done_ = true;
  net::HttpSocketBody rest = std::move(download_.answer.body);
  if (check_) {
    watch_account(co_await boost::asio::this_coro::executor);
    // Tested before each buffer as before each chunk: the watch alone would let a tenth of a second of
    // bytes through after a sign-out.
    rest.still_allowed = [check = check_, link = download_.answer.link] {
      if (check()) return true;
      link->abort();
      return false;
    };
  }
  co_return std::optional<net::HttpSocketBody>(std::move(rest));
}

async::Task<BodyItem> AccountGuardedAheadBody::next() {
  if (done_) co_return BodyEnd{};
  if (check_ && !watch_) watch_account(co_await boost::asio::this_coro::executor);
  if (check_ && (watch_->changed() || !check_())) {
    done_ = true;
    download_.answer.link->abort();
    co_return Error(std::string(kPassThroughAccountText));
  }
  auto piece = co_await reader_.next(download_.chunk_deadline);
  // Tested again once the bytes came: the account may have changed while they were awaited.
  if (piece && *piece && check_ && (watch_->changed() || !check_())) {
    done_ = true;
    download_.answer.link->abort();
    co_return Error(std::string(kPassThroughAccountText));
  }
  if (piece && *piece) co_return std::move(**piece);
  done_ = true;
  if (piece) co_return BodyEnd{};
  if (piece.error().is_timeout()) co_return Error(std::string(kChunkTimeoutText));
  co_return Error(piece.error());
}

}  // namespace tarvo::server::cloud_storage
