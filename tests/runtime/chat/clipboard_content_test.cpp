/*
 * Checks what read_clipboard_content reports for a clipboard holding files, a picture or neither.
 * Tests that call start_x run against a private X server: it publishes the display in DISPLAY,
 * then xclip or a SilentOwner takes the selection, and the reader is called with only a target
 * folder. The remaining tests pass a fake ClipboardSource or call parse_uri_list directly, so they
 * need no server. DISPLAY is process-wide state, so start_x must come before any clipboard owner
 * is created, and TearDown puts the earlier value back.
 */
#include "runtime/chat/clipboard_content.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "png_test_bytes.h"
#include "runtime/chat/image_compression.h"
#include "runtime/chat/image_decode.h"
#include "support/test_home.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (None, Status, Bool) that would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tarvo::runtime::chat {
namespace {

namespace fs = std::filesystem;
using platform::ClipboardFileList;
using platform::ClipboardPicture;
using namespace std::chrono_literals;

// Both lambdas hold their own copies, so the returned source stays valid after the arguments are
// gone and gives the same answer however often it is called.
ClipboardSource fake(ClipboardFileList list, Result<ClipboardPicture> picture) {
  ClipboardSource source;
  source.file_list = [list] { return list; };
  source.picture = [picture] { return picture; };
  return source;
}

// The byte count is separate from the dimensions so that a test can build a picture whose buffer
// does not match its size.
ClipboardPicture rgba(std::uint64_t w, std::uint64_t h, std::size_t bytes) {
  return ClipboardPicture{w, h, std::vector<std::uint8_t>(bytes, 0x7f)};
}

bool have(const char* program) { return platform::find_program(program, std::nullopt).has_value(); }

class ClipboardContent : public ::testing::Test {
 protected:
  // A real X server on a display of its own for this test, named in DISPLAY until the test ends; fails the
  // test when none can be started (scripts/install-deps.sh installs both programs).
  void start_x() {
    // FAIL returns from start_x only, not from the calling test, which is why each caller checks
    // HasFatalFailure before going on.
    if (!have("Xvfb") || !have("xclip")) FAIL() << "Xvfb or xclip is not installed";
    // Servers started at the same moment by other programs can race for one display number, and the loser
    // goes away after naming it: a server is only taken once a client has connected to it. Without
    // -noreset the server starts over each time its last client leaves (the probe, an owner of one case),
    // and a client connecting meanwhile is refused.
    for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) {
      // With -displayfd 1 the server picks a free display number itself and writes it to stdout
      // once it is ready, so reading that line also waits for startup.
      auto server = platform::Command("Xvfb")
                        .args({"-displayfd", "1", "-nolisten", "tcp", "-noreset"})
                        .set_stdout(platform::Stdio::pipe)
                        .set_stderr(platform::Stdio::discard)
                        .spawn();
      if (!server) FAIL() << "no X server could be started: " << server.error().message();
      auto line = server->stdout_pipe()->read_line();
      // Two separate checks: the read may fail, or it may succeed without yielding a line. A line
      // of 99 gives the display name ":99".
      if (line && *line) {
        const std::string name = ":" + **line;
        if (Display* probe = XOpenDisplay(name.c_str())) {
          XCloseDisplay(probe);
          // The child moves into the fixture only after the probe has connected; the break then
          // skips the cleanup below, which is for rejected servers.
          xvfb_.emplace(std::move(*server));
          display_ = name;
          break;
        }
      }
      (void)tarvo::testing::end_session_tree(*server);
      (void)server->wait();
    }
    ASSERT_FALSE(display_.empty()) << "no X server accepted a connection in three starts";
    // The value is copied into a string because the pointer from getenv may not survive the change
    // of DISPLAY on the next line.
    previous_ = std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
    tarvo::testing::set_env_single_threaded("DISPLAY", display_);
  }
  void TearDown() override {
    // Tests that never started a server, or failed to, leave DISPLAY untouched, so there is
    // nothing to restore.
    if (!xvfb_) return;
    tarvo::testing::set_env_single_threaded("DISPLAY", previous_);
    (void)tarvo::testing::end_session_tree(*xvfb_);
    (void)xvfb_->wait();
  }
  // xclip reads the bytes, then stays in the background as the selection's owner.
  void offer(const std::string& type, const std::string& bytes) {
    auto xclip = platform::Command("xclip")
                     .args({"-selection", "clipboard", "-t", type, "-i"})
                     .env("DISPLAY", display_)
                     .set_stdin(platform::Stdio::pipe)
                     .spawn();
    ASSERT_TRUE(xclip) << xclip.error().message();
    ASSERT_TRUE(xclip->communicate(bytes));
    // This returns although xclip still serves the selection, because the process started here
    // exits once its background copy has taken over.
    auto status = xclip->wait();
    ASSERT_TRUE(status && status->success());
    // xclip goes to the background before it takes the selection: wait until it owns it.
    Display* display = XOpenDisplay(display_.c_str());
    ASSERT_NE(display, nullptr);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Any owner ends this wait, so it proves that xclip took over only if nobody owned the
    // clipboard before. Each test therefore calls offer at most once per server.
    while (XGetSelectionOwner(display, clipboard) == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      ::poll(&fd, 1, 10);  // re-asks the server; ownership changes send no event to others
    }
    const bool owned = XGetSelectionOwner(display, clipboard) != 0;
    XCloseDisplay(display);
    ASSERT_TRUE(owned) << "xclip did not take the clipboard within 10 s";
  }
  // Nothing in the fixture creates this directory; a test that finds a saved picture there also
  // shows that the reader made it.
  fs::path folder() const { return dir_.path() / "tmp" / "clipboard"; }

  tarvo::testing::TempDir dir_;
  // Empty until start_x has accepted a server; TearDown uses that to decide whether there is
  // anything to undo.
  std::optional<platform::Child> xvfb_;
  std::string display_;
  // Empty when DISPLAY was not set before the test, as distinct from set to an empty string.
  std::optional<std::string> previous_;
};

// Owns CLIPBOARD and answers TARGETS with `targets` (when given) and nothing else, until stopped.
class SilentOwner {
 public:
  // Connects to whatever DISPLAY names, so start_x must have run first. Passing nullopt ignores
  // even TARGETS; passing a list announces those types but never delivers their data.
  explicit SilentOwner(std::optional<std::vector<std::string>> targets) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) throw std::runtime_error("the test's X server refused the selection owner");
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
    // The round trip makes the server process the ownership request before the constructor
    // returns, so a reader called right afterwards already finds this owner.
    XSync(display_, False);
    // From here until the join in the destructor only this thread uses display_, so the connection
    // needs no locking.
    thread_ = std::thread([this, targets = std::move(targets)] {
      const Atom targets_atom = XInternAtom(display_, "TARGETS", False);
      while (!stop_) {
        // Xlib may already have moved events from the socket into its own queue, where poll cannot
        // see them, so the queue is drained before each wait.
        while (XPending(display_) > 0) {
          XEvent e;
          XNextEvent(display_, &e);
          // A dropped request gets no refusal either, so the requestor hears nothing and has to
          // rely on its own time limit.
          if (e.type != SelectionRequest || !targets || e.xselectionrequest.target != targets_atom) continue;
          std::vector<Atom> atoms{targets_atom};
          for (const auto& t : *targets) atoms.push_back(XInternAtom(display_, t.c_str(), False));
          const auto& r = e.xselectionrequest;
          // Format 32 means an array of C longs to Xlib, even where a long has 64 bits. Atom has
          // that width, so the vector can be passed as it is.
          XChangeProperty(display_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
          XEvent reply{};
          // The property must be stored before this notice goes out, since the notice tells the
          // requestor to go and read it. Echoing r.property signals success; None there would mean
          // refusal.
          reply.xselection = {SelectionNotify, 0,        True,       display_, r.requestor,
                              r.selection,     r.target, r.property, r.time};
          XSendEvent(display_, r.requestor, False, 0, &reply);
          XFlush(display_);
        }
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, 50);  // wakes for the next request, or to see the stop flag
      }
    });
  }
  ~SilentOwner() {
    // The order matters: the thread sees the flag within about 50 ms, and only after the join may
    // the window and connection be destroyed.
    stop_ = true;
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A picture that compresses poorly, so its PNG is far larger than one X request (an INCR transfer).
std::string noisy_png(std::uint32_t w, std::uint32_t h) {
  // Widening w first keeps the product out of 32-bit arithmetic. 1920 by 1080 gives 8,294,400
  // bytes.
  DecodedImage img{w, h, PixelLayout::Rgba, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  // The fixed seed yields the same picture on every run.
  std::mt19937 rng(3);
  for (auto& p : img.pixels) p = static_cast<std::uint8_t>(rng());
  auto png = encode_rgba_png(img).value();
  return std::string(png.begin(), png.end());
}

TEST_F(ClipboardContent, XFilesFromAUriList) {
  start_x();
  if (IsSkipped() || HasFatalFailure()) return;
  offer("text/uri-list", "file:///tmp/a.txt\r\nrel/b.txt\r\nhttp://example.com/x\r\n");
  auto content = read_clipboard_content(folder());
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(clipboard_content_json(*content).dump(), R"({"kind":"files","filePaths":["/tmp/a.txt"]})");
}

TEST_F(ClipboardContent, XAScreenshotArrivesWholeAsAPng) {
  start_x();
  if (IsSkipped() || HasFatalFailure()) return;
  offer("image/png", noisy_png(1920, 1080));
  auto content = read_clipboard_content(folder());
  ASSERT_TRUE(content) << content.error().message();
  const auto json = clipboard_content_json(*content);
  ASSERT_EQ(json["kind"], "image") << json;
  const fs::path saved = json["filePath"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), folder());
  EXPECT_EQ(fs::file_size(saved), json["fileSize"].get<std::uint64_t>());
  std::ifstream in(saved, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), {});
  const auto dims = read_image_dimensions(png).value();
  EXPECT_EQ(dims.width, 1920u);
  EXPECT_EQ(dims.height, 1080u);
}

TEST_F(ClipboardContent, XTextOnlyAndNoOwnerAreEmpty) {
  start_x();
  if (IsSkipped() || HasFatalFailure()) return;
  // Nothing has been offered yet, so this covers a clipboard without an owner.
  auto none = read_clipboard_content(folder());
  ASSERT_TRUE(none);
  EXPECT_EQ(clipboard_content_json(*none).dump(), R"({"kind":"empty"})");
  offer("UTF8_STRING", "just text");
  auto text = read_clipboard_content(folder());
  ASSERT_TRUE(text);
  EXPECT_EQ(clipboard_content_json(*text).dump(), R"({"kind":"empty"})");
}

TEST_F(ClipboardContent, XAPictureClaimingAHugeSizeIsNotRead) {
  start_x();
  if (IsSkipped() || HasFatalFailure()) return;
  // Taken at its word, this header describes 10,000,000,000 pixels, or 40 GB at four bytes each.
  // The expected outcome is an empty clipboard, not an error.
  offer("image/png", png_header(100'000, 100'000));
  auto content = read_clipboard_content(folder());
  ASSERT_TRUE(content);
  EXPECT_EQ(clipboard_content_json(*content).dump(), R"({"kind":"empty"})");
}

TEST_F(ClipboardContent, XAnOwnerThatNeverAnswersGivesUpAtTheDeadline) {
  start_x();
  if (IsSkipped() || HasFatalFailure()) return;
  {
    // With TARGETS unanswered the reader never learns of any content, so it reports empty. The
    // block ends this owner before the next one claims the selection.
    SilentOwner owner(std::nullopt);
    auto content = read_clipboard_content(folder());
    ASSERT_TRUE(content);
    EXPECT_EQ(clipboard_content_json(*content).dump(), R"({"kind":"empty"})");
  }
  {
    // A file list is announced but never handed over: the clipboard is held.
    SilentOwner owner(std::vector<std::string>{"text/uri-list"});
    auto content = read_clipboard_content(folder());
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().message(), "无法打开 Windows 剪贴板");
  }
}

TEST_F(ClipboardContent, FilesComeFirstAndOnlyAbsoluteNamesCount) {
  tarvo::testing::TempDir dir;
  const fs::path folder = dir.path() / "tmp" / "clipboard";
  const ClipboardPicture picture = rgba(2, 2, 16);
  struct Row {
    const char* name;
    ClipboardFileList list;
    const char* kind;
  };
  // The first row also covers a blank line, a line ending in a bare newline and %20 decoding. In
  // the second no absolute file name survives, so the reader falls back to the picture.
  const Row rows[] = {
      {"files with a picture",
       {ClipboardFileList::State::Listed, "file:///tmp/a.txt\r\nrel/b.txt\r\n\r\nfile:///x%20y\n"},
       "files"},
      {"only relative names and other schemes",
       {ClipboardFileList::State::Listed, "rel/b.txt\r\nhttp://x/a.txt\r\n"},
       "image"},
      {"no list", {}, "image"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto content = read_clipboard_content(folder, fake(r.list, picture));
    ASSERT_TRUE(content) << content.error().message();
    const auto json = clipboard_content_json(*content);
    EXPECT_EQ(json["kind"], r.kind);
    if (std::string(r.kind) == "files") {
      EXPECT_EQ(json.dump(), R"({"kind":"files","filePaths":["/tmp/a.txt","/x y"]})");
    }
  }
  // A list that exists but cannot be read is an error even though a valid picture is available;
  // falling back would hide the copied files.
  auto unreadable = read_clipboard_content(folder, fake({ClipboardFileList::State::Unreadable, {}}, picture));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "无法打开 Windows 剪贴板");
  // A failing picture source is not passed on as an error when there is no list either.
  auto empty = read_clipboard_content(folder, fake({}, fail("no picture")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(clipboard_content_json(*empty).dump(), R"({"kind":"empty"})");
}

TEST_F(ClipboardContent, APictureIsSavedAsAPngOfItsSize) {
  tarvo::testing::TempDir dir;
  const fs::path folder = dir.path() / "tmp" / "clipboard";
  auto content = read_clipboard_content(folder, fake({}, rgba(7, 3, 7 * 3 * 4)));
  ASSERT_TRUE(content) << content.error().message();
  const auto json = clipboard_content_json(*content);
  ASSERT_EQ(json["kind"], "image");
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // Comparing a vector pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "fileName", "filePath", "fileSize", "mimeType"}));
  const std::string name = json["fileName"];
  EXPECT_TRUE(name.starts_with("clipboard-") && name.ends_with(".png")) << name;
  EXPECT_EQ(json["filePath"], (folder / name).string());
  EXPECT_EQ(json["mimeType"], "image/png");
  EXPECT_EQ(fs::file_size(folder / name), json["fileSize"].get<std::uint64_t>());
  std::ifstream in(folder / name, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), {});
  const auto dims = read_image_dimensions(png).value();
  EXPECT_EQ(dims.width, 7u);
  EXPECT_EQ(dims.height, 3u);
}

TEST_F(ClipboardContent, PictureChecksInOrder) {
  tarvo::testing::TempDir dir;
  const fs::path folder = dir.path() / "clipboard";
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::ofstream(dir.path() / "file") << "x";
  struct Row {
    const char* name;
    fs::path folder;
    ClipboardPicture picture;
    const char* message;
  };
  // Some sizes would pass if arithmetic wrapped: 2^31 by 2^31 is 2^62 pixels, and times four is
  // 2^64, which wraps to 0 and would match the empty buffer. Zero width also needs 0 bytes, yet
  // must be refused. A 2 by 2 picture needs exactly 16 bytes, so 15 and 17 both fail. A width of
  // 2^32 cut to 32 bits would become 0.
  const Row rows[] = {
      {"relative folder", "tmp/clipboard", rgba(1, 1, 4), "剪贴板临时目录必须是绝对路径"},
      {"size overflows", folder, rgba(max / 2, 3, 0), "剪贴板图片尺寸无效"},
      {"times four overflows", folder, rgba(1ull << 31, 1ull << 31, 0), "剪贴板图片尺寸无效"},
      {"zero width", folder, rgba(0, 5, 0), "剪贴板图片像素数据无效"},
      {"short buffer", folder, rgba(2, 2, 15), "剪贴板图片像素数据无效"},
      {"long buffer", folder, rgba(2, 2, 17), "剪贴板图片像素数据无效"},
      {"side beyond 32 bits, its pixels missing", folder, ClipboardPicture{1ull << 32, 1, {}},
       "剪贴板图片像素数据无效"},
      {"folder under a file", dir.path() / "file" / "clipboard", rgba(1, 1, 4), "无法创建剪贴板临时目录: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto content = read_clipboard_content(r.folder, fake({}, r.picture));
    ASSERT_FALSE(content);
    // Only the start is compared, because the message for a folder that cannot be created goes on
    // with further detail.
    EXPECT_TRUE(content.error().message().starts_with(r.message)) << content.error().message();
  }
  // The rows with a bad picture share this folder, so its absence shows that they were refused
  // before any directory was created.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ClipboardContent, UriListNames) {
  // The relative name is kept here; read_clipboard_content is what drops it later. A localhost
  // authority counts as this machine while another host is skipped, and the escapes E2 9C 93 are
  // the UTF-8 bytes of the check mark.
  EXPECT_EQ(parse_uri_list("file:///tmp/a.txt\r\nrel/b.txt\r\n# comment\r\nhttp://x/y\r\n"
                           "file://localhost/tmp/my%20file%E2%9C%93\r\nfile://other/z\r\n\r\n"),
            (std::vector<std::string>{"/tmp/a.txt", "rel/b.txt", "/tmp/my file✓"}));
}

}  // namespace
}  // namespace tarvo::runtime::chat
