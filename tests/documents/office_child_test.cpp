/*
 * Runs the conversion of an office document in a child process and checks how the parent judges
 * the outcome. The parent sends a JSON request on stdin, then weighs the child's answer on stdout,
 * its stderr text and the file at the output path. Most tests replace the converter with a shell
 * script run by /bin/sh, so that each kind of bad child can be produced at will; the last one
 * starts the real program. A timeout must end the child together with the processes it started.
 */
#include "documents/office_child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "documents/office_fixtures.h"
#include "support/child_process.h"
#include "support/test_home.h"

namespace tarvo::documents {
namespace {

namespace fs = std::filesystem;

// Makes one shell word of any path. Inside single quotes only the quote itself is special, so it
// is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

class OfficeChildConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = dir_ / "deck.docx";
    output_ = dir_ / "entry" / "preview.pdf";
    // The scripts write with a plain redirection, which does not create missing folders.
    fs::create_directories(output_.parent_path());
    std::ofstream(input_) << "document";
  }
  // A stand-in converter child: a shell script that reads its request, then does what `body` says
  // (OUT names the output path).
  Result<std::vector<std::string>> run_fake(const std::string& body,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const fs::path script = dir_ / "child.sh";
    // The script first copies stdin to "request" until end of file, so the body starts only after
    // the parent has closed the pipe. It is passed to /bin/sh as an argument and needs no execute
    // permission. Each run overwrites both files.
    std::ofstream(script) << "OUT=" << shell_quote(output_.string()) << "\ncat > "
                          << shell_quote((dir_ / "request").string()) << "\n"
                          << body << "\n";
    return convert_office_in_child(input_, output_, "/bin/sh", script.string(), limit);
  }
  test::TempFolder temp_{"tarvo-office-child"};
  // Initialised from temp_, so temp_ must stay declared before it.
  const fs::path dir_ = temp_.path();
  fs::path input_, output_;
};

TEST_F(OfficeChildConversion, ChildOutcomes) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // empty: success
    std::vector<std::string> warnings{};
  };
  const std::string ok = R"(printf '{"warnings":[],"error":null}')";
  // Stdout must hold the answer and nothing else but whitespace. Stderr text becomes the error
  // when there is no answer; with neither, the response is invalid. The exit status does not
  // matter once the answer and the PDF are there, as the "exit 3" row shows. A missing "error" key
  // means success, unknown keys are ignored, and a repeated key is refused. In printf, %% prints a
  // single percent sign.
  const Case cases[] = {
      {"boom on stderr", "echo boom >&2", "Preview conversion failed: boom"},
      {"a log line before the answer", "echo starting; " + ok,
       "Preview converter returned an invalid response"},
      {"nothing at all", "true", "Preview converter returned an invalid response"},
      {"exit 3 with an answer and a PDF", R"(printf '%%PDF-1.4' > "$OUT"; )" + ok + "; exit 3", ""},
      {"a directory at the output path", R"(mkdir "$OUT"; )" + ok, "Preview converter did not produce a PDF"},
      {"no file", ok, "Preview converter did not produce a PDF"},
      {"an answer with an error", R"(printf '{"warnings":["w"],"error":"render error: x"}')",
       "Preview conversion failed: render error: x"},
      {"no error key, two warnings",
       R"(printf x > "$OUT"; printf ' {"extra":1,"warnings":["[a] skipped: b","[c] fallback: d rendered as e"]}  ')",
       "",
       {"[a] skipped: b", "[c] fallback: d rendered as e"}},
      {"the array form", R"(printf x > "$OUT"; printf '[["w"],null]')", "", {"w"}},
      {"warnings twice", R"(printf x > "$OUT"; printf '{"warnings":[],"warnings":[]}')",
       "Preview converter returned an invalid response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Clears what the previous case left: a leftover PDF would make the later mkdir fail, and
    // would let the "no file" case succeed.
    fs::remove_all(output_, ec);
    auto result = run_fake(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.warnings);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  // The child got exactly the compact request.
  EXPECT_EQ(test::read_file(dir_ / "request"),
            R"({"inputPath":")" + input_.string() + R"(","outputPath":")" + output_.string() + R"("})");
}

bool process_gone(const std::string& pid_text) {
  const int pid = std::stoi(pid_text);
  // A killed process may stay a zombie until its new parent reaps it; it is gone once /proc says so.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No stat entry means that the process has been reaped.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The line reads like "123 (sh) Z 1", with the state two characters after the parenthesis that
  // closes the name. The last one is searched because a process name may itself contain
  // parentheses. An empty line gives false, and the caller simply asks again.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(OfficeChildConversion, ChildThatNeverEndsIsKilledWithItsWholeGroup) {
  const fs::path pids = dir_ / "pids";
  // The shell records its own id, then that of a background sleep, and waits, so two processes are
  // alive when the one-second limit expires. The message names 60 seconds whatever limit is
  // passed.
  auto result = run_fake("echo $$ > " + shell_quote(pids.string()) + "; sleep 1000 & echo $! >> " +
                             shell_quote(pids.string()) + "; wait",
                         std::chrono::seconds(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Office preview conversion timed out after 60 seconds");
  std::istringstream lines(test::read_file(pids));
  std::vector<std::string> started;
  for (std::string line; std::getline(lines, line);) started.push_back(line);
  // Without two ids the loop below could pass without having checked the grandchild.
  ASSERT_EQ(started.size(), 2u) << "the child and its grandchild";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const auto& pid : started) {
    // Polls because a killed process may take a moment to disappear; both share one deadline of
    // ten seconds.
    while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(process_gone(pid)) << "process " << pid << " survived";
  }
}

TEST_F(OfficeChildConversion, ProgramThatCannotStart) {
  auto result = convert_office_in_child(input_, output_, dir_ / "missing-program", kOfficeConverterArgument,
                                        std::chrono::seconds(5));
  ASSERT_FALSE(result);
  // Compares the start only, since the rest is the system's reason.
  EXPECT_EQ(result.error().message().rfind("Cannot start preview converter: ", 0), 0u)
      << result.error().message();
}

TEST_F(OfficeChildConversion, RealConverterModeTurnsADocumentIntoAPdf) {
  const std::string docx = test::make_docx("Hello preview");
  std::ofstream(input_, std::ios::binary) << docx;
  auto result = convert_office_in_child(input_, output_, testing::built_program("tarvo_web_api"),
                                        kOfficeConverterArgument, std::chrono::seconds(120));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->empty());
  // Finding "%PDF-" shows that a real PDF was written; the loop below then checks that no working
  // file stays beside it.
  EXPECT_EQ(test::read_file(output_).substr(0, 5), "%PDF-");
  for (const auto& e : fs::directory_iterator(output_.parent_path()))
    EXPECT_EQ(e.path().filename(), "preview.pdf") << "left behind: " << e.path();
}

}  // namespace
}  // namespace tarvo::documents
