#pragma once
// One exchange of the HTTP client as its transfer loop, its curl callbacks and its reader share it: what is
// set up before it starts, what only the transfer thread touches, and what the reader takes under its lock.
// Internal to net/: http_client.cpp drives it, http_receive_batching.cpp and http_stream_handoff.cpp each
// own one part of its receiving.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/download/connection_ahead.h"
#include "net/http_client.h"

namespace tarvo::net::detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Loop;

// Gives a finished easy handle back for the next transfer.
void recycle_easy(CURL* e);

// The sockets curl opened on this thread and has not closed: a loop's sockets are opened and closed by
// the thread that drives it, where a transfer looks its own up.
extern thread_local std::vector<curl_socket_t> t_open_sockets;

struct Transfer {
  // ---- set up before the transfer starts, then only touched by the transfer thread ----
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string url;
  std::string request_body;
  std::FILE* upload = nullptr;
  std::uint64_t upload_total = 0;
  std::uint64_t upload_done = 0;
  ProgressFn on_upload_chunk;
  // A request body handed to curl through on_read_bytes, its last byte held until the gate lets it go.
  std::uint64_t body_sent = 0;
  LastByteGate before_last_byte;
  bool gate_called = false;
  std::atomic<bool> last_byte_free{false};
  std::weak_ptr<Transfer> self;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool streaming = false;
  bool follow_redirects = true;
  std::vector<std::shared_ptr<HttpLayer>> layers;
  std::optional<milliseconds> head_timeout, idle_timeout;
  std::optional<std::uint64_t> max_body;
  std::size_t high_water = 1u << 20;
  bool join_chunks = false;
  bool batch_receives = false;
  // A connection the caller opened ahead (ConnectionAhead), taken when curl connects to its address.
  std::shared_ptr<ConnectionAhead> ahead;
  curl_socket_t ahead_fd = CURL_SOCKET_BAD;  // the descriptor curl took from it
  std::optional<std::uint64_t> body_end;  // `received` once the declared body is in
  // The socket whose receive low mark this transfer raised (tune_batching), else CURL_SOCKET_BAD.
  curl_socket_t batch_socket = CURL_SOCKET_BAD;
  std::uint64_t received = 0;
  std::uint64_t body_start = 0;  // `received` when the final head came
  Clock::time_point started{}, last_data{};
  HttpResponseHead pending;  // the head being received
  bool pending_started = false;
  std::optional<HttpError> abort_error;  // why a callback stopped the transfer
  bool wake_due = false;                 // received bytes its reader has not been woken for yet
  int held_rounds = 0;                   // curl calls its reader's wake was held for more bytes
  std::size_t last_receive = 0;          // bytes of the last receive
  std::uint64_t owner = 0;               // the Engine (client) that started it
  std::shared_ptr<Loop> loop;            // the loop that drives it (set before it is submitted)
  std::shared_ptr<std::atomic<int>> owner_unfinished;  // that Engine's count of undelivered transfers
  std::string body;                      // the whole answer (send())
  std::optional<CancelToken> cancel;
  CancelToken::Registration cancel_registration;

  // ---- shared with the reader, under `mutex` ----
  std::mutex mutex;
  std::condition_variable cv;
  bool head_ready = false;
  HttpResponseHead head;
  std::deque<std::string> chunks;
  // Bulk buffers the reader gave back once their bytes were used: the next bulk receives fill these
  // instead of fresh allocations, whose pages a large body would otherwise fault in (and return) per MiB.
  std::vector<std::string> spare;
  std::size_t buffered = 0;
  bool paused = false;
  bool pause_due = false;  // paused by the reader's lag, the transfer's receiving not yet stopped
  bool finished = false;
  std::optional<HttpError> error;
  std::function<void()> chunk_waiter;

  // ---- completion callbacks, run once on the transfer thread ----
  std::function<void(HttpResult<HttpResponse>)> on_done;      // send()
  std::function<void(HttpResult<HttpResponseHead>)> on_head;  // open_stream()

  ~Transfer() { release(); }

  void release() {
    if (easy) recycle_easy(easy);
    easy = nullptr;
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
    if (mime) curl_mime_free(mime);
    mime = nullptr;
    if (upload) std::fclose(upload);
    upload = nullptr;
  }
};

}  // namespace tarvo::net::detail
