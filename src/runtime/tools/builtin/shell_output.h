#pragma once
// Capture of a shell command's output: one task reads standard output and standard error in 8192-byte
// chunks, merges them in arrival order into a buffer of at most 524,288 bytes and mirrors the buffer into
// a shared snapshot after every chunk that stored something. Once a transcript is attached (a command
// moved to the background) the reader also appends what it reads there, beyond the cap too. The caller
// collects the output within a grace period, because a process the command started may hold the pipes
// open long after the command ended.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task_handle.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "platform/process.h"
#include "runtime/tools/saved_output_file.h"

namespace tarvo::runtime::tools::builtin {

inline constexpr std::size_t kShellReadChunk = 8192;
inline constexpr std::chrono::milliseconds kGraceAfterExit{1500};
inline constexpr std::chrono::milliseconds kGraceAfterKill{750};

inline constexpr std::string_view kPipeNotice =
    "[系统提示] 命令主进程已结束，但 stdout/stderr "
    "输出管道在短时间内没有关闭。常见原因是命令启动的子进程继承了输出管道，"
    "例如浏览器、登录进程或后台 helper。系统已停止等待后续输出，以避免当前对话卡住；上面的输出可能不完整。"
    "当前没有注册后台 task_id，因此无法用 TaskOutput 继续追踪。如果你需要持续追踪后续输出，请重新用 "
    "run_in_background=true 启动命令。";

// A copy of the reader's buffer, readable at any time.
struct ReaderSnapshot {
  std::mutex mutex;
  std::string bytes;
};
using SharedReaderSnapshot = std::shared_ptr<ReaderSnapshot>;

std::string read_reader_snapshot(const ReaderSnapshot& snapshot);
void update_reader_snapshot(ReaderSnapshot& snapshot, std::string_view bytes);

// Where the reader also writes once a command runs in the background. `append` answers whether the text
// reached the transcript; `flushed` counts the buffer bytes already written there.
struct TranscriptSlot {
  using Append = std::function<bool(std::string_view bytes, std::string_view label)>;
  std::mutex mutex;
  Append append;  // empty: no transcript attached
  std::size_t flushed = 0;
};
using SharedTranscriptSlot = std::shared_ptr<TranscriptSlot>;

// The whole output, counted always and kept in a file of `folder` once it passes the buffer's cap (the
// buffer's bytes first, then everything after them, at most kSavedOutputCap bytes). No folder: counted
// only. A failed write drops the file; the count goes on.
struct OutputSpool {
  explicit OutputSpool(std::optional<std::filesystem::path> folder) : folder(std::move(folder)) {}
  ~OutputSpool();
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
  std::filesystem::path path;  // set once the file is made
  int fd = -1;
  std::uint64_t seen = 0;     // every byte the command printed
  std::uint64_t written = 0;  // bytes in the file
  bool capped = false;
  bool failed = false;
  bool finished = false;
};
using SharedOutputSpool = std::shared_ptr<OutputSpool>;

// Ends the spool (later writes are dropped) and hands its file on, or nothing when no file was made.
std::shared_ptr<const SavedOutputFile> finish_output_spool(OutputSpool& spool);

// The notice put after an answer that the buffer's cap cut: how much it shows of how much. The saved file
// is not named here: the tool round names it when it keeps the file as the result's artifact.
std::string truncation_notice(std::uint64_t shown_bytes, std::uint64_t total_bytes);
// The content followed by "\n\n" and the notice (the notice alone for blank content).
std::string append_truncation_notice(std::string content, std::uint64_t shown_bytes, std::uint64_t total_bytes);

struct ReaderOutcome {
  std::string buffer;
  bool truncated = false;
};

// The running reader: abort() stops it, join() waits for it; the outcome is kept in `result`.
struct OutputReader {
  struct State {
    std::mutex mutex;
    std::optional<Result<ReaderOutcome>> result;
  };
  async::TaskHandle handle;
  std::shared_ptr<State> state;
};

// Takes both pipes over (either may be closed already). Runs on `executor` until both pipes end, a read
// fails, or it is aborted.
OutputReader spawn_output_reader(async::Executor executor, platform::PipeReader out, platform::PipeReader err,
                                 SharedReaderSnapshot snapshot, SharedTranscriptSlot slot,
                                 SharedOutputSpool spool = nullptr);

struct CollectedOutput {
  std::string text;
  bool truncated = false;
  bool stream_timed_out = false;
  bool reader_aborted = false;
};

// The reader's whole buffer, decoded at once; or, when `grace` passes first, the reader is stopped and
// the snapshot is taken with stream_timed_out and reader_aborted set. Errors: "stream read failed: …",
// "reader task failed: …".
async::Task<Result<CollectedOutput>> await_output_reader(OutputReader reader, SharedReaderSnapshot snapshot,
                                                         std::chrono::milliseconds grace);

// The notice goes after "\n\n" when the content holds something, alone otherwise; nothing when no flag.
std::string append_pipe_notice(std::string content, bool stream_timed_out, bool reader_aborted);

}  // namespace tarvo::runtime::tools::builtin
