/*
 * Runs one conversion by talking to a child process over its three standard streams. The request
 * goes to stdin as JSON, two threads collect stdout and stderr from the moment the child runs, and
 * the calling thread polls for the child's end until the limit. A child that ends in time is
 * judged by the JSON on stdout and by the PDF it left on disk. On a time-out or a failed poll the
 * process group is killed, and what the threads collected is dropped.
 */
#include "documents/office_child.h"

#include <exception>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/unicode.h"
#include "platform/process.h"
#include "documents/preview_cache.h"

namespace tarvo::documents {

namespace fs = std::filesystem;

namespace {

// The child's answer: "warnings" once, "error" absent or null or a text; or the two as an array.
struct ChildAnswer {
  std::vector<std::string> warnings;
  std::optional<std::string> error;
};

// Accepts {"warnings":["x"],"error":null} and equally [["x"],null]. Anything else, such as an
// array of three or a number as the error, gives nullopt, which the caller reports as an invalid
// response or by the child's stderr.
std::optional<ChildAnswer> parse_answer(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  const auto strings = [](const nlohmann::json& value) { return json_string_list(value); };
  const auto error_of = [](const nlohmann::json& value, std::optional<std::string>& out) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
  };
  ChildAnswer answer;
  const nlohmann::json* warnings = nullptr;
  const nlohmann::json* error = nullptr;
  if (parsed->is_object()) {
    auto w = parsed->find("warnings");
    // "warnings" is required but "error" is not: {"warnings":[]} is a success, {} is no answer.
    if (w == parsed->end()) return std::nullopt;
    warnings = &*w;
    auto e = parsed->find("error");
    if (e != parsed->end()) error = &*e;
  } else if (parsed->is_array() && parsed->size() == 2) {
    warnings = &(*parsed)[0];
    error = &(*parsed)[1];
  } else {
    return std::nullopt;
  }
  auto list = strings(*warnings);
  if (!list) return std::nullopt;
  answer.warnings = std::move(*list);
  if (error && !error_of(*error, answer.error)) return std::nullopt;
  return answer;
}

// One output stream of the child, drained on a thread of its own.
class StreamDrain {
 public:
  // The thread writes data_ and failure_ through `this`, so the object must stay at its address;
  // deleting the copy operations rules out moves as well. Neither member may be read before
  // join().
  StreamDrain(platform::PipeReader pipe, std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this, p = std::move(pipe)]() mutable {
      try {
        auto bytes = p.read_to_end();
        if (bytes)
          data_ = std::move(*bytes);
        else
          failure_ = "Cannot read preview child " + name_ + ": " + bytes.error().full_text();
      } catch (...) {
        // An exception leaving a thread function would end the whole process through
        // std::terminate, so it is turned into a failure text for take().
        failure_ = "Preview child " + name_ + " reader panicked";
      }
    });
  }
  StreamDrain(const StreamDrain&) = delete;
  StreamDrain& operator=(const StreamDrain&) = delete;
  ~StreamDrain() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After join(): the bytes, or the reader's failure.
  Result<std::string> take() {
    if (failure_) return fail(*failure_);
    return std::move(data_);
  }

 private:
  std::string name_;
  std::string data_;
  std::optional<std::string> failure_;
  std::thread thread_;
};

// Kills the whole group (the office suite the child started belongs to it) and reaps the child.
void stop_child(platform::Child& child) {
  (void)child.kill_tree();
  (void)child.wait();
}

}  // namespace

Result<std::vector<std::string>> convert_office_in_child(const fs::path& input_path,
                                                         const fs::path& output_path) {
  auto program = platform::current_executable();
  if (!program) return fail("Cannot locate preview converter: " + program.error().full_text());
  return convert_office_in_child(input_path, output_path, *program, kOfficeConverterArgument,
                                 kOfficeConversionLimit);
}

Result<std::vector<std::string>> convert_office_in_child(const fs::path& input_path,
                                                         const fs::path& output_path, const fs::path& program,
                                                         const std::string& argument,
                                                         std::chrono::milliseconds limit) {
  const std::string input_text = input_path.string();
  const std::string output_text = output_path.string();
  // JSON carries Unicode text only, so a path in another encoding is refused before any child is
  // started. The error shows the path in a lossy form because the message must be valid text
  // itself.
  for (const std::string* text : {&input_text, &output_text}) {
    if (!unicode::is_valid_utf8(*text))
      return fail("Cannot encode preview request: path is not valid Unicode: " +
                  unicode::to_valid_utf8_lossy(*text));
  }
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["inputPath"] = input_text;
  request["outputPath"] = output_text;
  const std::string request_bytes = to_json_text(request);

  auto spawned = platform::Command(program.string())
                     .arg(argument)
                     .set_stdin(platform::Stdio::pipe)
                     .set_stdout(platform::Stdio::pipe)
                     .set_stderr(platform::Stdio::pipe)
                     .spawn();
  if (!spawned) return fail("Cannot start preview converter: " + spawned.error().full_text());
  platform::Child child = std::move(*spawned);
  auto out_pipe = child.take_stdout();
  auto err_pipe = child.take_stderr();
  if (!out_pipe || !err_pipe) {
    stop_child(child);
    return fail(!out_pipe ? "Preview child stdout is unavailable" : "Preview child stderr is unavailable");
  }
  // Declared after the child's streams are taken and destroyed before `child`: a drain's join never waits
  // on a child that still runs, since every way out below ends the child first.
  StreamDrain out(std::move(*out_pipe), "stdout");
  // Each stream needs its own reader: a child that fills the stderr pipe while only stdout is
  // being read would block and never finish. Both readers run before the request is written, so a
  // child that prints first cannot block against write_all.
  StreamDrain err(std::move(*err_pipe), "stderr");

  platform::PipeWriter* in = child.stdin_pipe();
  if (in == nullptr) {
    stop_child(child);
    return fail("Cannot send preview request: stdin is unavailable");
  }
  if (auto sent = in->write_all(request_bytes); !sent) {
    stop_child(child);
    return fail("Cannot send preview request: " + sent.error().full_text());
  }
  // The converter mode reads stdin until its end or its size limit, so without this close it would
  // wait for more input until the time-out.
  in->close();

  const auto start = std::chrono::steady_clock::now();
  std::string error;
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) {
      error = "Preview converter failed: " + ended.error().full_text();
      break;
    }
    if (*ended) {
      // The join waits for the end of the stream, so the answer is complete even if the child
      // ended with output still in the pipe.
      out.join();
      auto stdout_bytes = out.take();
      if (!stdout_bytes) return fail(stdout_bytes.error());
      err.join();
      auto stderr_bytes = err.take();
      if (!stderr_bytes) return fail(stderr_bytes.error());
      // The exit status is not consulted: the converter mode ends with 1 on a failed conversion,
      // yet its JSON holds the reason the user should read. Stderr counts only when stdout holds
      // no valid answer.
      auto answer = parse_answer(*stdout_bytes);
      if (!answer) {
        const std::string said(unicode::trim(unicode::to_valid_utf8_lossy(*stderr_bytes)));
        if (!said.empty()) return fail("Preview conversion failed: " + said);
        return fail("Preview converter returned an invalid response");
      }
      if (answer->error) return fail("Preview conversion failed: " + *answer->error);
      // A success answer is checked against the disk. With `ec` given the test does not throw, and
      // a path that cannot be examined counts as no PDF.
      std::error_code ec;
      if (!fs::is_regular_file(output_path, ec)) return fail("Preview converter did not produce a PDF");
      return std::move(answer->warnings);
    }
    // Tested after try_wait, so a child found ended is accepted even if the limit has just passed.
    // With 50 ms between polls, 60 seconds allow about 1200 of them.
    if (std::chrono::steady_clock::now() - start >= limit) {
      error = "Office preview conversion timed out after 60 seconds";
      break;
    }
    std::this_thread::sleep_for(kOfficeConversionPoll);
  }
  stop_child(child);
  out.join();
  err.join();
  return fail(error);
}

}  // namespace tarvo::documents
