#pragma once
// Downloads of cloud-storage item content: the request with its head deadline and one renewal after a 401,
// the body read chunk by chunk under an idle deadline, the verified download to a file (temporary sibling,
// SHA-256 and length on the fly, fsync, commit step), the sync download of one remote item, and the body
// handed on to the front end that stops when the account changes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "net/download/http_ahead_exchange.h"
#include "net/http_client.h"
#include "net/download/socket_body.h"
#include "server/cloud_storage/cloud_storage_client.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/sync_item_rules.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvo::net {
class ConnectionAhead;
}  // namespace tarvo::net

namespace tarvo::server::cloud_storage {

inline constexpr std::string_view kHeadTimeoutText = "等待云端下载响应超时，请稍后重试";
inline constexpr std::string_view kChunkTimeoutText = "云端下载响应体读取超时";
inline constexpr std::string_view kDownloadCancelledText = "云端下载已取消";
inline constexpr std::string_view kDownloadAccountChangedText = "账号已切换，已取消旧账号的云端下载";
inline constexpr std::string_view kNoFileNameText = "云端下载目标缺少文件名";
inline constexpr std::string_view kSizeMismatchText = "云端下载大小校验失败";
inline constexpr std::string_view kDigestMismatchText = "云端下载内容校验失败";
inline constexpr std::string_view kPassThroughAccountText = "账号已切换，已终止旧账号的云端下载";
inline constexpr std::string_view kDigestHeader = "X-Tarvo-Content-SHA256";

// The longest body an item's answer may declare: the listing gives sizes as JSON numbers, exact only to
// 2^53 - 1; a longer declared length is the cloud's fault, never passed on to the page.
inline constexpr std::uint64_t kLargestItemLength = (1ull << 53) - 1;

// The two deadlines of a download; tests inject shorter ones.
struct CloudDownloadLimits {
  std::chrono::milliseconds head{std::chrono::seconds(1800)};
  std::chrono::milliseconds chunk{std::chrono::seconds(120)};
};

// An answer of status 2xx whose body is still to be read, with the chunk deadline it is read under.
struct CloudDownloadResponse {
  std::shared_ptr<net::HttpClient> client;  // kept while the body is read
  net::HttpStream stream;
  std::chrono::milliseconds chunk_deadline{std::chrono::seconds(120)};
};

// "items/" + id + "/content" as the service wants it.
std::string item_content_path(std::string_view item_id);

async::Task<CloudResult<CloudDownloadResponse>> cloud_storage_download_request(
    CloudStorageSession session, std::string path, std::optional<CancelToken> cancel = std::nullopt,
    CloudDownloadLimits limits = {});

// The same in two steps: the request sent from the calling thread, its answer awaited wherever
// finish_cloud_storage_download runs (which renews the key and asks again after a first 401 as above). A
// route that streams the body from a thread of its own sends the request at once and lets that thread take
// the head, so that nothing waits for a hop between the two before the request leaves. An opening dropped
// unfinished breaks its exchange off. With `driver` (a context run by exactly one thread, the one that
// takes the head and the body), the exchange is driven by that thread itself, its renewal's too: the head
// and the body's chunks come to the reader with no other thread woken between.
// With `ahead` (a connection to the cloud opened earlier by connect_to_cloud_ahead), the exchange takes it
// once the session is checked; without, one is opened here. With `instead`, that request is sent in place
// of the one made for `path` (a redirect the connection opened ahead could not follow).
class CloudDownloadOpening;
async::Task<CloudResult<std::shared_ptr<CloudDownloadOpening>>> start_cloud_storage_download(
    CloudStorageSession session, std::string path, std::optional<CancelToken> cancel = std::nullopt,
    CloudDownloadLimits limits = {}, boost::asio::io_context* driver = nullptr,
    std::shared_ptr<net::ConnectionAhead> ahead = nullptr, bool key_renewed = false,
    std::optional<net::HttpRequest> instead = std::nullopt);
// The item's content on the connection opened ahead (connect_to_cloud_ahead, or one named: see
// net::ConnectionAhead::prepare), its request written and its head read on the calling thread with no
// transfer between. Every answer once the request went is this road's, so the cloud is asked once: a 2xx
// comes with its body on the connection (a relay takes one of a declared length by its socket; chunks and
// a body that ends with the connection are read by AccountGuardedAheadBody); redirects are followed; an
// error answer's envelope is the failure, and a first 401 renews the key and asks once more on a new
// connection. No download where the exchange is curl's: nothing was sent (no connection could be made, or
// the request does not fit), or a redirect leads where this road does not go (`elsewhere`, the request to
// send there): ask with start_cloud_storage_download, passing key_renewed and elsewhere. A head that does
// not come within the head deadline fails as the other road's does; a malformed one as an answer the cloud
// got wrong.
struct CloudAheadDownload {
  net::HttpAheadAnswer answer;  // its link keeps the connection while the body is read
  std::chrono::milliseconds chunk_deadline{std::chrono::seconds(120)};
};
struct CloudAheadOutcome {
  std::optional<CloudAheadDownload> download;
  bool key_renewed = false;
  std::optional<net::HttpRequest> elsewhere;
};
async::Task<CloudResult<CloudAheadOutcome>> cloud_storage_download_ahead(
    CloudStorageSession session, std::string path, std::shared_ptr<net::ConnectionAhead> ahead,
    CloudDownloadLimits limits = {});
// A connection to the cloud's tenant base, opening now for an exchange yet to be prepared (curl's road): none
// where the cloud is reached by name or over TLS (the exchange connects as always). Nothing is sent on it here.
std::shared_ptr<net::ConnectionAhead> connect_to_cloud_ahead();
// A connection for cloud_storage_download_ahead, http or https (its TLS comes with the exchange), its
// connect left for the caller to start (ConnectionAhead::connect); for a cloud reached by name, one the
// exchange resolves and connects (ConnectionAhead::named).
std::shared_ptr<net::ConnectionAhead> prepare_cloud_connection_ahead();
// The same, its connect started.
std::shared_ptr<net::ConnectionAhead> open_cloud_connection_ahead();
async::Task<CloudResult<CloudDownloadResponse>> finish_cloud_storage_download(
    std::shared_ptr<CloudDownloadOpening> opening);

// The body item by item: a chunk, an error (the read's text, or the idle deadline's text), or the end.
struct BodyEnd {};
using BodyItem = std::variant<std::string, Error, BodyEnd>;
class CloudDownloadBodyStream {
 public:
  explicit CloudDownloadBodyStream(CloudDownloadResponse response) : response_(std::move(response)) {}
  // Asking again after the end is a programming error.
  async::Task<BodyItem> next();
  const net::HttpResponseHead& head() const { return response_.stream.head(); }
  // Breaks the transfer off; a waiting read ends with an error. Safe to call after the stream is gone.
  net::HttpAbortHandle abort_handle() const { return response_.stream.abort_handle(); }
  // A chunk whose bytes are used, for the transfer to fill again.
  void give_back(std::string chunk) { response_.stream.give_back(std::move(chunk)); }
  // Whether the last error was the connection breaking off or stalling (the cloud out of reach), not
  // a fault of the answer itself.
  bool broke_off() const { return broke_off_; }

 private:
  CloudDownloadResponse response_;
  bool ended_ = false;
  bool broke_off_ = false;
};
CloudDownloadBodyStream cloud_download_body_stream(CloudDownloadResponse response);

// The temporary sibling "." + name + ".cloud-download-" + uuid + ".part".
std::filesystem::path temporary_download_path(const std::filesystem::path& target);

struct DownloadedFile {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex
};

using AccountCheck = std::function<bool()>;
// Puts the verified temporary file in place (runs on a blocking worker).
using DownloadCommit = std::function<CloudResult<void>(const std::filesystem::path& temporary,
                                                       const std::filesystem::path& target)>;

async::Task<CloudResult<DownloadedFile>> download_response_to_file(CloudDownloadResponse response,
                                                                   std::filesystem::path target,
                                                                   std::optional<CancelToken> cancel,
                                                                   AccountCheck account_check,
                                                                   DownloadCommit commit);
// Renames over the target; on failure removes the temporary ("替换下载目标失败：" + the system's text).
CloudResult<void> replace_download_target(const std::filesystem::path& temporary,
                                          const std::filesystem::path& target);

// The sync download reads the engine's record of a remote item.

struct DownloadedBytes {
  std::string bytes;
};
struct DownloadedPath {
  std::filesystem::path path;
};
using DownloadedItemContent = std::variant<DownloadedBytes, DownloadedPath>;

// The sync root's cloud-storage/downloads.
std::filesystem::path sync_download_dir(const std::filesystem::path& sync_root);

async::Task<CloudResult<DownloadedItemContent>> download_item_content(server::cloud_sync::RemoteItem item,
                                                                      CloudStorageSession session,
                                                                      std::filesystem::path sync_root,
                                                                      CloudDownloadLimits limits = {});

// The front end's copy of a download: chunks until the end, an error, or the account check failing
// ("账号已切换，已终止旧账号的云端下载").
class AccountWatch;
class AccountGuardedDownloadBody {
 public:
  AccountGuardedDownloadBody(CloudDownloadResponse response, AccountCheck account_check);
  ~AccountGuardedDownloadBody();
  AccountGuardedDownloadBody(const AccountGuardedDownloadBody&) = delete;
  AccountGuardedDownloadBody& operator=(const AccountGuardedDownloadBody&) = delete;
  async::Task<BodyItem> next();
  // A chunk whose bytes have gone out, for the transfer to fill again (any thread).
  void give_back(std::string chunk) { chunks_.give_back(std::move(chunk)); }

 private:
  CloudDownloadBodyStream chunks_;
  AccountCheck check_;
  std::unique_ptr<AccountWatch> watch_;
  bool done_ = false;
};
// The same for a download that came on the connection opened ahead (cloud_storage_download_ahead).
class AccountGuardedAheadBody {
 public:
  AccountGuardedAheadBody(CloudAheadDownload download, AccountCheck account_check);
  ~AccountGuardedAheadBody();
  AccountGuardedAheadBody(const AccountGuardedAheadBody&) = delete;
  AccountGuardedAheadBody& operator=(const AccountGuardedAheadBody&) = delete;
  // The body's rest on the cloud's socket, once, asked before the first next(), where it has a declared
  // length and came in plain (a TLS body is only read through its session, by next()). The account is tested before each buffer as before each piece (still_allowed), and watched
  // meanwhile: its change shuts the connection down, which ends the socket's bytes early.
  async::Task<std::optional<net::HttpSocketBody>> take_socket();
  // The body piece by piece where its socket is not taken (chunks decoded, a body to the connection's end
  // read to it): the bytes that came with the head, then reads of the socket under the chunk deadline.
  async::Task<BodyItem> next();
  // The body's length, where the cloud declared one.
  std::optional<std::uint64_t> length() const;
  // A piece whose bytes have gone out, for the next to be read into.
  void give_back(std::string piece) { reader_.give_back(std::move(piece)); }

 private:
  // The account watched on `executor` from now on, its change ending the connection.
  void watch_account(const async::Executor& executor);

  CloudAheadDownload download_;
  AccountCheck check_;
  std::unique_ptr<AccountWatch> watch_;
  net::HttpAheadBodyReader reader_{download_.answer};
  bool done_ = false;
};
// How often a running download tests its account between buffers: a large buffer, or a stalled peer, can
// keep the next one from coming for long.
inline constexpr std::chrono::milliseconds kAccountRecheckInterval{100};
using GuardedDownloadBody = AccountGuardedDownloadBody;

}  // namespace tarvo::server::cloud_storage
