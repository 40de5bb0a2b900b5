// The output reader runs on the I/O threads: it reads whatever the pipes hold without blocking, and only
// when both are empty waits for one to become readable. It yields after every round, so a command that
// floods its output never holds an I/O thread, and an abort is seen at once.
#include "runtime/tools/builtin/shell_output.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/clock.h"
#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/uuid.h"
#include "runtime/run/console_output.h"
#include "runtime/tools/builtin/shell_exit_codes.h"

namespace tarvo::runtime::tools::builtin {

namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::string_view kTransferLabel = "shell foreground->background";
constexpr std::string_view kFinalFlushLabel = "shell foreground->background final flush";

struct Pipe {
  std::optional<Descriptor> descriptor;
  std::array<char, kShellReadChunk> chunk;
};
struct Pipes {
  Pipe p[2];
};

// Writes the buffer beyond the flushed count, then the part of `chunk` the buffer could not hold.
void feed_transcript(TranscriptSlot& slot, const std::string& buffer, std::string_view overflow,
                     std::string_view label) {
  std::lock_guard lock(slot.mutex);
  if (!slot.append) return;
  if (slot.flushed < buffer.size()) {
    if (slot.append(std::string_view(buffer).substr(slot.flushed), label)) slot.flushed = buffer.size();
  }
  if (!overflow.empty()) (void)slot.append(overflow, label);
}

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The longest head of `bytes` that fits in `room` and does not end inside a UTF-8 sequence.
std::string_view fitting_head(std::string_view bytes, std::uint64_t room) {
  if (bytes.size() <= room) return bytes;
  std::size_t end = static_cast<std::size_t>(room);
  while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
  return bytes.substr(0, end);
}

void spool_write(OutputSpool& spool, std::string_view bytes) {
  if (spool.fd < 0 || spool.capped || bytes.empty()) return;
  const std::string_view head = fitting_head(bytes, kSavedOutputCap - spool.written);
  if (!write_fully(spool.fd, head)) {
    spool.failed = true;
    ::close(spool.fd);
    spool.fd = -1;
    return;
  }
  spool.written += head.size();
  if (head.size() < bytes.size()) spool.capped = true;
}

// Counts a chunk; once the buffer is full, the file gets the buffer and then every byte it could not hold.
void feed_spool(OutputSpool* spool, std::string_view buffer, std::string_view chunk, std::string_view overflow) {
  if (spool == nullptr) return;
  std::lock_guard lock(spool->mutex);
  if (spool->finished) return;
  spool->seen += chunk.size();
  if (overflow.empty() || !spool->folder || spool->failed) return;
  if (spool->fd < 0 && spool->written == 0) {
    std::error_code ec;
    std::filesystem::create_directories(*spool->folder, ec);
    spool->path = *spool->folder / ("shell-output-" + new_uuid_v4_text() + ".partial");
    spool->fd = ::open(spool->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (spool->fd < 0) {
      spool->failed = true;
      return;
    }
    spool_write(*spool, buffer);
  }
  spool_write(*spool, overflow);
}

// The capacity a buffer of at most kShellOutputCap bytes grows to: doubling while small, then the cap at
// once, so a long output does not leave a trail of freed half-size blocks behind.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
  constexpr std::size_t kGrowWhole = 64 * 1024;
  if (needed > kGrowWhole) return std::max(needed, kShellOutputCap);
  return std::min(kShellOutputCap, std::max(needed, capacity * 2));
}

async::Task<void> wait_readable(Descriptor& d) {
  co_await d.async_wait(Descriptor::wait_read, asio::use_awaitable);
}

async::Task<Result<ReaderOutcome>> read_both(Pipes& both, ReaderSnapshot& snapshot, TranscriptSlot& slot,
                                             OutputSpool* spool, CancelToken token) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  auto& pipes = both.p;
  ReaderOutcome outcome;
  const auto executor = co_await asio::this_coro::executor;
  while (pipes[0].descriptor || pipes[1].descriptor) {
    if (token.is_cancelled()) async::throw_aborted();
    bool progressed = false;
    const int first = static_cast<int>(rng() & 1u);
    for (int k = 0; k < 2; ++k) {
      Pipe& p = pipes[(first + k) % 2];
      if (!p.descriptor) continue;
      ssize_t n = ::read(p.descriptor->native_handle(), p.chunk.data(), p.chunk.size());
      if (n == 0) {
        p.descriptor.reset();
        progressed = true;
        continue;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        co_return fail(std::string(std::strerror(errno)));
      }
      progressed = true;
      const std::string_view chunk(p.chunk.data(), static_cast<std::size_t>(n));
      std::size_t stored = 0;
      if (outcome.buffer.size() >= kShellOutputCap) {
        outcome.truncated = true;
      } else {
        stored = std::min(chunk.size(), kShellOutputCap - outcome.buffer.size());
        if (outcome.buffer.capacity() < outcome.buffer.size() + stored)
          outcome.buffer.reserve(grown_capacity(outcome.buffer.capacity(), outcome.buffer.size() + stored));
        outcome.buffer.append(chunk.substr(0, stored));
        if (stored < chunk.size()) outcome.truncated = true;
      }
      // A chunk that stored nothing leaves the snapshot as it is: copying the full buffer again for every
      // dropped chunk would cost 512 KiB per 8 KiB read.
      if (stored > 0) update_reader_snapshot(snapshot, outcome.buffer);
      feed_spool(spool, outcome.buffer, chunk, chunk.substr(stored));
      feed_transcript(slot, outcome.buffer, chunk.substr(stored), kTransferLabel);
    }
    if (progressed) {
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    if (pipes[0].descriptor && pipes[1].descriptor) {
      (void)co_await async::select_random(wait_readable(*pipes[0].descriptor),
                                          wait_readable(*pipes[1].descriptor));
    } else {
      co_await wait_readable(pipes[0].descriptor ? *pipes[0].descriptor : *pipes[1].descriptor);
    }
  }
  feed_transcript(slot, outcome.buffer, {}, kFinalFlushLabel);
  co_return outcome;
}

}  // namespace

std::string read_reader_snapshot(const ReaderSnapshot& snapshot) {
  std::lock_guard lock(const_cast<std::mutex&>(snapshot.mutex));
  return snapshot.bytes;
}

void update_reader_snapshot(ReaderSnapshot& snapshot, std::string_view bytes) {
  std::lock_guard lock(snapshot.mutex);
  if (snapshot.bytes.capacity() < bytes.size())
    snapshot.bytes.reserve(grown_capacity(snapshot.bytes.capacity(), bytes.size()));
  snapshot.bytes.assign(bytes);
}

OutputSpool::~OutputSpool() {
  if (fd >= 0) ::close(fd);
  if (!path.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // never handed on: nobody will read it
  }
}

std::shared_ptr<const SavedOutputFile> finish_output_spool(OutputSpool& spool) {
  std::lock_guard lock(spool.mutex);
  spool.finished = true;
  if (spool.fd >= 0) {
    if (::close(spool.fd) != 0) spool.failed = true;
    spool.fd = -1;
  }
  if (spool.path.empty()) return nullptr;
  std::filesystem::path path = std::move(spool.path);
  spool.path.clear();
  if (spool.failed) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return nullptr;
  }
  return std::make_shared<const SavedOutputFile>(std::move(path), spool.written, spool.seen);
}

std::string truncation_notice(std::uint64_t shown_bytes, std::uint64_t total_bytes) {
  return fmt::format(
      "[系统提示] 输出已截断：上面只显示了前 {} 字节，命令共输出 {} 字节，其余部分没有显示。"
      "如需查看其余部分，请把输出重定向到文件后分段读取，或先过滤输出再打印。",
      shown_bytes, total_bytes);
}

std::string append_truncation_notice(std::string content, std::uint64_t shown_bytes, std::uint64_t total_bytes) {
  if (has_non_white_space(content)) return content + "\n\n" + truncation_notice(shown_bytes, total_bytes);
  return truncation_notice(shown_bytes, total_bytes);
}

OutputReader spawn_output_reader(async::Executor executor, platform::PipeReader out, platform::PipeReader err,
                                 SharedReaderSnapshot snapshot, SharedTranscriptSlot slot,
                                 SharedOutputSpool spool) {
  auto state = std::make_shared<OutputReader::State>();
  // The descriptors are taken now, so that they are closed even if the task never gets to run.
  auto pipes = std::make_shared<Pipes>();
  platform::PipeReader* sources[2] = {&out, &err};
  std::optional<Error> setup_error;
  for (int i = 0; i < 2; ++i) {
    if (!sources[i]->is_open()) continue;
    auto& d = pipes->p[i].descriptor;
    d.emplace(executor, static_cast<int>(sources[i]->release().value));
    boost::system::error_code ec;
    d->non_blocking(true, ec);
    if (ec && !setup_error) setup_error = Error(ec.message());
  }
  auto body = [state, pipes, snapshot = std::move(snapshot), slot = std::move(slot), spool = std::move(spool),
               setup_error](CancelToken token) -> async::Task<void> {
    std::optional<Result<ReaderOutcome>> r;
    if (setup_error) {
      r.emplace(fail(*setup_error));
    } else {
      r.emplace(co_await read_both(*pipes, *snapshot, *slot, spool.get(), token));
    }
    pipes->p[0].descriptor.reset();
    pipes->p[1].descriptor.reset();
    std::lock_guard lock(state->mutex);
    state->result = std::move(*r);
  };
  return {async::spawn(std::move(executor), std::move(body)), std::move(state)};
}

async::Task<Result<CollectedOutput>> await_output_reader(OutputReader reader, SharedReaderSnapshot snapshot,
                                                         std::chrono::milliseconds grace) {
  auto first = co_await async::select_biased(reader.handle.join(), async::sleep_for(grace));
  if (first.index() == 0) {
    Status ended = std::get<0>(first);
    if (!ended) co_return fail("reader task failed: " + ended.error().message());
    std::optional<Result<ReaderOutcome>> result;
    {
      std::lock_guard lock(reader.state->mutex);
      result = std::move(reader.state->result);
    }
    if (!result) co_return fail("reader task failed: the reader left no outcome");
    if (!*result) co_return fail("stream read failed: " + result->error().full_text());
    // The snapshot is no longer needed: free it before the decoded copy is made.
    {
      std::lock_guard lock(snapshot->mutex);
      std::string().swap(snapshot->bytes);
    }
    CollectedOutput out;
    out.truncated = (*result)->truncated;
    out.text = run::decode_console_output((*result)->buffer);
    co_return out;
  }
  reader.handle.abort();
  // The aborted reader unwinds on the executor: a moment's wait lets it release its buffers and pipes before
  // the answer goes back, rather than leave it suspended if the runtime stops right after.
  (void)co_await async::select_biased(reader.handle.join(), async::sleep_for(std::chrono::seconds(1)));
  std::string bytes = read_reader_snapshot(*snapshot);
  CollectedOutput out;
  out.truncated = bytes.size() >= kShellOutputCap;
  out.text = run::decode_console_output(bytes);
  out.stream_timed_out = true;
  out.reader_aborted = true;
  co_return out;
}

std::string append_pipe_notice(std::string content, bool stream_timed_out, bool reader_aborted) {
  if (!stream_timed_out && !reader_aborted) return content;
  if (has_non_white_space(content)) return content + "\n\n" + std::string(kPipeNotice);
  return std::string(kPipeNotice);
}

}  // namespace tarvo::runtime::tools::builtin
