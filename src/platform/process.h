#pragma once
// Child processes: started without a shell from a program and an argument vector, each in its own process
// group so the whole tree can be killed at once, with the standard streams piped, inherited or discarded.
// A Child that is dropped while its process still runs kills the group and reaps it; detach() hands the
// process over to a background reaper instead. No zombie is left either way.
//
//   auto child = Command("python3").arg("-c").arg(script).set_stdout(Stdio::pipe).spawn();
//   auto line = child->stdout_pipe()->read_line();       // one line, at most 8192 bytes
//   auto out = child->communicate("input", {.deadline = 5s});  // feeds stdin, drains stdout + stderr
//   auto st = child->wait_for(2s);                       // nullopt while still running
//   child->kill_tree();                                  // SIGKILL to the whole tree
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"

namespace tarvo::platform {

// An operating-system handle (a file descriptor here) for callers that register it with an event loop.
// Ownership stays with the object that handed it out.
struct NativeHandle {
  std::intptr_t value = -1;
  bool valid() const { return value >= 0; }
};

enum class Stdio {
  inherit,  // the child shares this program's stream
  pipe,     // a new pipe, reachable through the Child
  discard,  // the null device
};

inline constexpr std::size_t kDefaultLineLimit = 8192;

// How a child ended. `code` is the exit code, or 128 + the signal number when a signal ended it.
struct ExitStatus {
  int code = 0;
  std::optional<int> signal;  // the signal that ended the process, if one did
  bool success() const { return code == 0 && !signal; }
  bool operator==(const ExitStatus&) const = default;
};

// The read end of a pipe from the child (its stdout or stderr). Not thread-safe: one reader at a time.
class PipeReader {
 public:
  PipeReader() = default;
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  bool is_open() const { return fd_ >= 0; }

  // One line without its "\n" (and without a "\r" before it); the last line may lack the "\n".
  // nullopt at the end of the stream. A line longer than `max_bytes` fails with "line exceeds N bytes";
  // the rest of that line is skipped, so the next call starts on the following line.
  Result<std::optional<std::string>> read_line(std::size_t max_bytes = kDefaultLineLimit);
  // Up to `max` bytes as they arrive (buffered bytes first); an empty answer means the end of the stream.
  Result<std::string> read_some(std::size_t max = 65536);
  // Everything up to the end of the stream; fails when more than `max_bytes` arrive.
  Result<std::string> read_to_end(std::size_t max_bytes = SIZE_MAX);

  void close();
  // Hands the descriptor over to the caller (an event loop that reads it from now on), who must close it.
  // Bytes that read_line buffered are not part of it: take them first (has_buffered()).
  NativeHandle release();
  // The descriptor, for polling. Bytes already buffered by read_line are not visible through it:
  // check has_buffered() first.
  NativeHandle native_handle() const { return {fd_}; }
  bool has_buffered() const { return pos_ < buf_.size(); }

 private:
  friend struct PipeAccess;
  explicit PipeReader(int fd) : fd_(fd) {}
  Result<std::size_t> fill();
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

// The write end of the child's stdin. Writing after the child closed its end fails with a clear error
// ("broken pipe"), never with a signal.
class PipeWriter {
 public:
  PipeWriter() = default;
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  bool is_open() const { return fd_ >= 0; }
  Status write_all(std::string_view data);
  // Writes what the pipe takes without waiting and answers how many bytes that was (fewer than given,
  // possibly 0, when the pipe is full). The descriptor stays in non-blocking mode afterwards; write_all
  // still waits as before. Errors as write_all.
  Result<std::size_t> try_write(std::string_view data);
  // Closing tells the child that its input is complete.
  void close();
  NativeHandle native_handle() const { return {fd_}; }

 private:
  friend struct PipeAccess;
  explicit PipeWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool non_blocking_ = false;
};

struct CommunicateOptions {
  // How long to wait for both output streams to end; nullopt waits without a limit. A child whose
  // grandchildren keep the pipes open only ends this way.
  std::optional<std::chrono::milliseconds> deadline = std::nullopt;
  // Per stream; more output fails the call with "child stdout exceeds N bytes" (or stderr).
  std::size_t max_bytes = SIZE_MAX;
  // Cancelling ends the call with "cancelled".
  std::optional<CancelToken> cancel = std::nullopt;
};

struct Output {
  std::string out;  // everything the child wrote to stdout (empty when stdout was not piped)
  std::string err;  // the same for stderr
};

struct CompletedOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Kills the group and reaps the child if it still runs (unless detached); reaps it if it has exited.
  ~Child();

  int pid() const;
  // The process group of the child (its own pid unless the Command asked to stay in ours).
  int process_group() const;

  // The pipes that were requested; nullptr for a stream that was not piped or was taken.
  PipeWriter* stdin_pipe();
  PipeReader* stdout_pipe();
  PipeReader* stderr_pipe();
  // Moves a pipe out, for a reader or writer that lives on another thread or task.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Writes `input` to stdin (then closes it; stdin must be piped unless `input` is empty) while reading
  // stdout and stderr to their ends, all at once, so a child that floods both never blocks on us.
  // Does not wait for the exit status. A child that stops reading its input does not fail the call.
  Result<Output> communicate(std::string_view input = {}, const CommunicateOptions& options = {});

  // The exit status if the child has ended (reaping it), nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  // nullopt when the child still runs after `limit`; a cancelled token also answers nullopt at once.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit,
                                             const CancelToken* cancel = nullptr);

  // SIGKILL to the child alone (the counterpart of terminating one process). Fine after the exit. With
  // contain_descendants, its whole tree goes with it (never this program's group).
  Status kill();
  // SIGKILL to the whole tree while the child is not yet reaped: its process group, every descendant
  // found through the parent links of /proc (so one that started a session of its own is caught too), then
  // the child itself. The tree is stopped first so that nothing forks past the walk. After the child was
  // reaped nothing is signalled: its pid and group id may belong to strangers by then. Does not reap;
  // call wait() after.
  Status kill_tree();

  // Gives up ownership: the process keeps running and a background thread reaps it when it ends.
  // The Child is empty afterwards (pipes not taken are closed).
  void detach();

  // Readable when the child has ended (a pidfd), for an event loop; invalid when unavailable.
  NativeHandle exit_handle() const;

 private:
  friend class Command;
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The only folders beneath which a confined child, and everything it starts, may write, create, rename or
// remove files, or change their metadata (modes, owners, times, attributes): the kernel enforces it,
// whatever program runs. Reading and running programs stay free. The child reaches neither this program
// (no signal, no trace, no connection to a port it serves or to its own local sockets) nor its keeper.
// Where the machine allows, it has a temporary folder, /run and a network of its own: no local service of
// this machine's is there, and its only way out is a user-mode network stack that reaches the internet
// (and, through a relay that refuses every destination on this machine, a proxy on loopback this program
// is set to use) but not this machine's loopback. It holds no capability and opens no raw or packet socket.
struct WriteConfinement {
  std::vector<std::filesystem::path> writable_dirs{};  // missing folders are left out
  // Single files the child may write (not replace, remove or move); each must exist.
  std::vector<std::filesystem::path> writable_files{};
  // Folders from which the child may remove entries, without writing or making anything there.
  std::vector<std::filesystem::path> removable_in{};
  // Writing to the ordinary devices (null, zero, random, the terminals) and a semaphore area of the
  // child's own in /dev/shm stays allowed; nothing else of /dev.
  bool device_writes = true;
  // Folders that stay read-only to the child even inside a writable one (this program's data home), and
  // whose local sockets it cannot reach; a writable folder inside one of them stays writable.
  std::vector<std::filesystem::path> read_only_dirs{};
  // Writable folders shared with every program (the machine's temporary folders): the child writes there but
  // connects to no local socket in them, at any depth, made before or while it runs. It connects only to
  // the sockets beneath its other writable folders and in a temporary folder of its own (its TMPDIR).
  std::vector<std::filesystem::path> shared_dirs{};
  // The network the child runs in: every confined child naming the same key (a conversation's commands)
  // shares one, so a server one of them started answers the others on its loopback; empty: a network of
  // the child's own.
  std::string network_key{};
};

// How the network of a confined child is fenced on this machine.
struct NetworkFence {
  enum class Kind {
    Fenced,        // a network of its own whose only way out is the user-mode stack
    LoopbackOnly,  // a network of its own with only its own loopback: no internet, no local service
    Unfenced,      // the machine's network (no network namespace can be made here)
  };
  Kind kind = Kind::Fenced;
  std::string note;  // one line for the command's result when it is not fenced: why, and what gives it back
};
NetworkFence confined_network_fence();
// Where the user-mode stack's program is looked for ("/usr/bin/pasta"); a test points it at a missing file.
void set_network_stack_program(std::filesystem::path program);

// A TCP port this program serves (its API, its preview server): no confined child started from now on
// connects to it. Each note is taken back by one forget.
void note_served_port(std::uint16_t port);
void forget_served_port(std::uint16_t port);

// Whether this kernel can confine a child's writes (Landlock); answered once per process.
bool write_confinement_available();

// A program to start. Setters return *this so a command reads as one expression.
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  Command& args(std::vector<std::string> more) {
    for (auto& a : more) args_.push_back(std::move(a));
    return *this;
  }
  // Environment changes apply in order over the inherited (or, after clear_env, empty) environment;
  // a later change of a name replaces an earlier one.
  Command& env(std::string name, std::string value) {
    env_.push_back({std::move(name), std::move(value)});
    return *this;
  }
  Command& env_remove(std::string name) {
    env_.push_back({std::move(name), std::nullopt});
    return *this;
  }
  Command& clear_env() {
    clear_env_ = true;
    env_.clear();
    return *this;
  }
  // Working directory of the child; a relative program path with a slash is resolved from it.
  Command& cwd(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  Command& set_stdin(Stdio s) {
    stdin_ = s;
    stdin_set_ = true;
    return *this;
  }
  Command& set_stdout(Stdio s) {
    stdout_ = s;
    stdout_set_ = true;
    return *this;
  }
  Command& set_stderr(Stdio s) {
    stderr_ = s;
    stderr_set_ = true;
    return *this;
  }
  // By default the child leads a new process group; false keeps it in ours (kill_tree then refuses).
  Command& own_process_group(bool on) {
    own_group_ = on;
    return *this;
  }

  // Runs the child under a write confinement (see WriteConfinement); spawn fails when the kernel offers
  // none, so callers check write_confinement_available() first. Implies contain_descendants.
  Command& confine_writes(WriteConfinement confinement) {
    confinement_ = std::move(confinement);
    contain_ = true;
    return *this;
  }
  // Keeps every process the child starts within reach: a small keeper process stands between this
  // program and the child, adopts whatever the child's tree orphans (a process that started its own
  // session, or emptied its environment, included), so kill_tree reaches all of them even after the child
  // itself has ended, and ends them all when this program dies. The Child's status is the child's own.
  // A tree kill leaves the keeper to reap the killed and go, so wait() after it returns once all are gone.
  Command& contain_descendants(bool on) {
    contain_ = on;
    return *this;
  }

  // A program name without "/" is looked up on the child's PATH (the overridden one when set; the
  // system default when the child has none). Fails with "cannot start program \"x\"" and the
  // operating system's reason as the cause (for example "No such file or directory (os error 2)").
  Result<Child> spawn() const;

  // Runs the program to its end: stdin gets `input` (piped only when `input` is not empty, discarded
  // otherwise unless set), stdout and stderr are captured unless set otherwise. On a failure or when the
  // deadline passes, the tree is killed and reaped before the error returns.
  Result<CompletedOutput> output(std::string_view input = {}, const CommunicateOptions& options = {}) const;

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }

 private:
  struct EnvChange {
    std::string name;
    std::optional<std::string> value;  // nullopt removes the variable
  };
  std::string program_;
  std::vector<std::string> args_;
  std::vector<EnvChange> env_;
  bool clear_env_ = false;
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_ = Stdio::inherit;
  Stdio stdout_ = Stdio::inherit;
  Stdio stderr_ = Stdio::inherit;
  bool own_group_ = true;
  std::optional<WriteConfinement> confinement_;
  bool contain_ = false;
  bool stdin_set_ = false;
  bool stdout_set_ = false;
  bool stderr_set_ = false;
};

// A second handle to the same object (close-on-exec), owned by the caller.
Result<NativeHandle> duplicate_native_handle(NativeHandle handle);

// The living descendants of `pid` (children, their children, ...) by the parent links of /proc, parents
// before their children. Processes that a dead parent left to a reaper are no longer descendants.
std::vector<int> process_descendants(int pid);

// This process's id, and whether a process of that id runs now (a process of another user counts as running:
// its id is taken).
int current_process_id();
bool process_is_running(int pid);

// The running program's own executable (for starting itself in a helper mode).
Result<std::filesystem::path> current_executable();

// The full path that spawn() would run for `program` given a PATH value (nullopt: the system default).
// Exposed for callers that report which program they found.
Result<std::filesystem::path> find_program(std::string_view program, std::optional<std::string_view> path,
                                           const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace tarvo::platform
