// The local preview, open and clipboard routes of the real web API server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "../file_routes_fixture.h"
#include "web_api/settings/profile_avatar.h"

namespace tarvo::web_api::test {
namespace {

using nlohmann::json;

class LocalPreviewOpenRoutes : public FileRoutesTest {
 protected:
  net::HttpResponse post(const std::string& route, const json& body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send("POST", "/api/v1/local-files/" + route, body.dump(), std::move(headers));
  }
  // Set while the fixture is constructed, before SetUp runs, so root() must already be usable
  // then.
  fs::path dir_ = root() / "local";
};

TEST_F(LocalPreviewOpenRoutes, PreviewResolvesTheLocalPathFirst) {
  write_file(dir_ / "notes.md", "# 标题\n");
  fs::create_directories(dir_ / "docs");
  // Blanks on both sides of the path are dropped before it is resolved, and fileName below shows
  // none of them.
  auto markdown = post("preview", {{"path", "  " + dir_.string() + "/notes.md "}});
  ASSERT_EQ(markdown.status(), 200) << markdown.text();
  // Whole objects are compared, so an extra key in the answer fails as well as a missing one.
  EXPECT_EQ(json::parse(markdown.text()), (json{{"kind", "markdown"},
                                                {"fileName", "notes.md"},
                                                {"mimeType", "text/markdown"},
                                                {"content", "# 标题\n"}}));
  struct Row {
    std::string path;
    std::string error;
  };
  // The blank path trims to nothing and gets the same text as a relative one. The folder and the
  // missing file are absolute, so they pass that check and fail at the next.
  const Row rows[] = {
      {"docs/a.pdf", "本机预览需要绝对文件路径"},
      {"   ", "本机预览需要绝对文件路径"},
      {(dir_ / "docs").string(), "本机预览目标不是常规文件"},
      {(dir_ / "none.md").string(), "无法读取本机文件: No such file or directory (os error 2)"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto refused = post("preview", {{"path", r.path}});
    EXPECT_EQ(refused.status(), 422);
    EXPECT_EQ(json::parse(refused.text()), error_body(r.error));
  }
  // The body is read before anything else.
  EXPECT_EQ(post("preview", json::object()).status(), 422);
  // A path of the wrong JSON type is refused with the same status as a missing one.
  EXPECT_EQ(send("POST", "/api/v1/local-files/preview", "{\"path\": 3}").status(), 422);
}

TEST_F(LocalPreviewOpenRoutes, OpenHandsFilesAndFoldersToTheOpener) {
  write_file(dir_ / "a.txt", "x");
  auto folder = post("open", {{"path", dir_.string()}});
  EXPECT_EQ(folder.status(), 200);
  EXPECT_EQ(folder.text(), "null");
  EXPECT_EQ(post("open", {{"path", (dir_ / "a.txt").string()}}).text(), "null");
  // The opener's log holds one line per call, a verb and the path, in the order of the requests.
  EXPECT_EQ(opener_calls(), "open " + dir_.string() + "\nopen " + (dir_ / "a.txt").string() + "\n");

  auto relative = post("open", {{"path", "x"}});
  EXPECT_EQ(relative.status(), 422);
  EXPECT_EQ(json::parse(relative.text()), error_body("文件路径必须是绝对路径：x"));
  auto missing = post("open", {{"path", (dir_ / "none").string()}});
  // Only the start of the text is fixed; what follows the colon is left open.
  EXPECT_TRUE(json::parse(missing.text())["error"].get<std::string>().starts_with("路径不可用："))
      << missing.text();
  // The log is the same as before the two refusals, so neither path reached the opener.
  EXPECT_EQ(opener_calls(), "open " + dir_.string() + "\nopen " + (dir_ / "a.txt").string() + "\n");
}

TEST_F(LocalPreviewOpenRoutes, AnUntrustedOriginTouchesNothing) {
  write_file(dir_ / "a.txt", "x");
  const std::vector<std::pair<std::string, std::string>> evil = {{"Origin", "http://evil.example"}};
  // The file exists and the path is absolute, so the origin alone explains the refusal. The same
  // body is sent to the clipboard route, which has no use for a path.
  for (const char* route : {"preview", "open", "clipboard"}) {
    SCOPED_TRACE(route);
    auto refused = post(route, {{"path", (dir_ / "a.txt").string()}}, evil);
    EXPECT_EQ(refused.status(), 403);
    EXPECT_EQ(json::parse(refused.text()), error_body("origin forbidden"));
  }
  EXPECT_EQ(opener_calls(), "");
}

TEST_F(LocalPreviewOpenRoutes, ClipboardWithoutADisplayIsEmpty) {
  // With a display the answer would depend on whatever the desktop's clipboard holds at that
  // moment.
  if (std::getenv("DISPLAY") != nullptr)
    GTEST_SKIP() << "a display is set: its clipboard is not ours to read";
  // The body is not even JSON: this route must answer without parsing it.
  auto empty = send("POST", "/api/v1/local-files/clipboard", "ignored body");
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.text(), R"({"kind":"empty"})");
}

// ---- the chat image, reveal and save-as routes ----

class LocalFileRoutes : public LocalPreviewOpenRoutes {};

TEST_F(LocalFileRoutes, PrepareChatImageResolvesThePathAndAlwaysAnswersTheNineKeys) {
  // The 8-byte PNG signature plus the 10 characters of "not really" make the 18 bytes expected
  // below as fileSize and originalSize. The signature is right and the rest is no image, so
  // compression starts and then fails.
  write_file(dir_ / "pic.png", "\x89PNG\r\n\x1a\nnot really");
  fs::create_directories(dir_ / "folder.png");
  const std::string canonical = fs::canonical(dir_ / "pic.png").string();
  auto skipped =
      post("prepare-chat-image", {{"filePath", "  " + dir_.string() + "/pic.png "}, {"compress", false}});
  ASSERT_EQ(skipped.status(), 200) << skipped.text();
  // Compared as raw text, not as parsed JSON, so the order of the keys is held too. This works as
  // long as the canonical path has no character that JSON would escape.
  EXPECT_EQ(skipped.text(),
            R"({"fileName":"pic.png","path":")" + canonical + R"(","originalPath":")" + canonical +
                R"(","fileSize":18,"originalSize":18,"mimeType":"image/png","compressed":false,)"
                R"("compressionState":"skipped","compressionSkipReason":"compression_disabled"})");
  // compress absent means true: the bytes are read, and they are no PNG.
  auto failed = json::parse(post("prepare-chat-image", {{"filePath", canonical}}).text());
  // Written with backslashes, the path resolves through its third form.
  std::string backslashed = canonical;
  // On Linux a backslash is an ordinary character in a name, so this string is not even an
  // absolute path until the server turns the separators back.
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  EXPECT_EQ(json::parse(post("prepare-chat-image", {{"filePath", backslashed}, {"compress", false}}).text())["path"],
            canonical);
  // A failed compression is still an answer with a record, and path stays on the untouched
  // original.
  EXPECT_EQ(failed["compressionState"], "failed");
  EXPECT_EQ(failed["compressionSkipReason"], "compression_failed");
  EXPECT_EQ(failed["path"], canonical);

  struct Row {
    json body;
    int status;
    std::string error;  // empty: the body reader's own answer
  };
  // The last two rows never get as far as a path check. "compress": null is refused although
  // leaving the key out is allowed, and "path" is not the key this route reads, so filePath counts
  // as missing.
  const Row rows[] = {{{{"filePath", "a.png"}}, 422, "本机预览需要绝对文件路径"},
                      {{{"filePath", ""}}, 422, "本机预览需要绝对文件路径"},
                      {{{"filePath", (dir_ / "folder.png").string()}}, 422, "本机预览目标不是常规文件"},
                      {{{"filePath", (dir_ / "none.png").string()}},
                       422,
                       "无法读取本机文件: No such file or directory (os error 2)"},
                      {{{"filePath", "x"}, {"compress", nullptr}}, 422, ""},
                      {{{"path", canonical}}, 422, ""}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body.dump());
    auto refused = post("prepare-chat-image", r.body);
    EXPECT_EQ(refused.status(), r.status);
    if (!r.error.empty()) {
      EXPECT_EQ(json::parse(refused.text()), error_body(r.error));
    } else {
      EXPECT_TRUE(refused.text().starts_with("Failed to deserialize the JSON body")) << refused.text();
    }
  }
  // Neither the skipped, the failed nor the refused requests may leave a stored copy behind.
  EXPECT_FALSE(fs::exists(data_home_ / "chat_attachments"));
}

// Unlike preview, reveal does not trim: a leading blank makes the path relative and it is refused,
// with the blank kept in the error text.
TEST_F(LocalFileRoutes, RevealTakesThePathAsSent) {
  write_file(dir_ / "a.txt", "x");
  EXPECT_EQ(post("reveal", {{"path", (dir_ / "a.txt").string()}}).text(), "null");
  EXPECT_EQ(opener_calls(), "reveal " + (dir_ / "a.txt").string() + "\n");
  const std::string blank = " " + (dir_ / "a.txt").string();
  struct Row {
    std::string path, error;
  };
  // A folder is refused here although the open route accepts one.
  const Row rows[] = {{blank, "文件路径必须是绝对路径：" + blank},
                      {dir_.string(), "目标不是普通文件：" + dir_.string()}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto refused = post("reveal", {{"path", r.path}});
    EXPECT_EQ(refused.status(), 422);
    EXPECT_EQ(json::parse(refused.text()), error_body(r.error));
  }
  EXPECT_EQ(opener_calls(), "reveal " + (dir_ / "a.txt").string() + "\n");
}

TEST_F(LocalFileRoutes, SaveAsAnswersTheDestinationAsSent) {
  // The literal is split because \x01 followed by "b" would be read as one longer hex escape. The
  // length, 2 + 5 = 7, is given because the leading NUL would otherwise end the string at once.
  write_file(dir_ / "a.bin", std::string("\0\x01" "bytes", 7));
  write_file(dir_ / "old.bin", "old");
  // The first destination lies in a folder that does not exist yet, so the route has to create it;
  // the second is an existing regular file, which is replaced.
  for (const fs::path& destination : {dir_ / "new" / "b.bin", dir_ / "old.bin"}) {
    SCOPED_TRACE(destination.string());
    auto saved =
        post("save-as", {{"path", (dir_ / "a.bin").string()}, {"destinationPath", destination.string()}});
    EXPECT_EQ(saved.status(), 200);
    // The answer is a bare JSON string, not an object.
    EXPECT_EQ(json::parse(saved.text()), destination.string());
    EXPECT_EQ(read_file(destination), read_file(dir_ / "a.bin"));
  }
  // An existing folder is refused with its own text, before anything is copied over or into it.
  auto folder = post("save-as", {{"path", (dir_ / "a.bin").string()}, {"destinationPath", dir_.string()}});
  EXPECT_EQ(json::parse(folder.text()), error_body("保存目标是目录，不能覆盖：" + dir_.string()));
  auto relative = post("save-as", {{"path", (dir_ / "a.bin").string()}, {"destinationPath", "out.bin"}});
  EXPECT_EQ(json::parse(relative.text()), error_body("保存目标必须是绝对路径：out.bin"));
}

// ---- a chat image that is not compressed: always 200, the reason in the record ----

class ChatImageSkip : public LocalPreviewOpenRoutes {};

TEST_F(ChatImageSkip, EveryFileIsAnsweredWithItsSkipReasonNeverRefused) {
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  // The explicit 16 keeps the NUL bytes inside the header; with the ten zeros after it the file is
  // 26 bytes.
  const std::string webp = std::string("RIFF\x1a\x00\x00\x00WEBPVP8 ", 16) + std::string(10, '\0');
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  write_file(dir_ / "notes.txt", "plain words, no picture");
  write_file(dir_ / "a.gif", gif);
  write_file(dir_ / "a.bin", gif);
  write_file(dir_ / "a.webp", webp);
  write_file(dir_ / "a.svg", svg);
  // Files that are no picture, mostly holes: 40 MB is judged by its first bytes, 2 GB by its size alone.
  write_file(dir_ / "movie.png", "not a picture at all");
  // resize_file fills the added length with zeros, so the file grows without 40 MB being written.
  fs::resize_file(dir_ / "movie.png", std::uintmax_t{40} << 20);
  write_file(dir_ / "big.png", "not a picture at all");
  // 2 << 30 is 2147483648, one more than a 32-bit int holds, so the operand is widened before the
  // shift.
  fs::resize_file(dir_ / "big.png", std::uintmax_t{2} << 30);
  struct Row {
    const char* name;
    bool compress;
    const char* reason;
    json mime;
    std::uint64_t size;
  };
  // The MIME type follows the extension, not the bytes: a.gif and a.bin have the same content, yet
  // a.bin gets null, and movie.png is image/png although it holds text. For big.png the reason
  // depends on compress: switched off, that is reported before the size is looked at.
  const Row rows[] = {
      {"notes.txt", true, "unsupported_format", nullptr, 23},
      {"notes.txt", false, "compression_disabled", nullptr, 23},
      {"a.gif", true, "unsupported_format", "image/gif", gif.size()},
      {"a.bin", true, "unsupported_format", nullptr, gif.size()},
      {"a.webp", true, "unsupported_format", "image/webp", webp.size()},
      {"a.svg", true, "unsupported_format", "image/svg+xml", svg.size()},
      {"movie.png", true, "unsupported_format", "image/png", std::uint64_t{40} << 20},
      {"big.png", true, "input_file_too_large", "image/png", std::uint64_t{2} << 30},
      {"big.png", false, "compression_disabled", "image/png", std::uint64_t{2} << 30},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + (r.compress ? " compress" : " as is"));
    // The answer gives resolved paths, so the request uses the canonical form to make path and
    // originalPath comparable even if the test folder lies behind a symlink.
    const std::string path = fs::canonical(dir_ / r.name).string();
    auto answer = post("prepare-chat-image", {{"filePath", path}, {"compress", r.compress}});
    ASSERT_EQ(answer.status(), 200) << answer.text();
    // Nothing was compressed, so both sizes are the source's size and both paths are the source
    // itself.
    const json expected = {{"fileName", r.name},        {"path", path},
                           {"originalPath", path},      {"fileSize", r.size},
                           {"originalSize", r.size},    {"mimeType", r.mime},
                           {"compressed", false},       {"compressionState", "skipped"},
                           {"compressionSkipReason", r.reason}};
    EXPECT_EQ(json::parse(answer.text()), expected);
  }
  EXPECT_FALSE(fs::exists(data_home_ / "chat_attachments"));
}

// A destination that exists and is no regular file (a FIFO, a socket, a device) is refused with its reason
// and left as it is; it is never replaced by a copy.
class SaveAsSpecialTargets : public LocalPreviewOpenRoutes {};

TEST_F(SaveAsSpecialTargets, AFifoASocketOrADeviceIsNeverReplaced) {
  write_file(dir_ / "a.bin", "bytes");
  const fs::path fifo = dir_ / "pipe";
  // Opening a FIFO for writing blocks until a reader comes, and none does here, so the route has
  // to look at the kind of the target before it opens it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = dir_ / "sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so the terminating NUL fits too; a longer path would be cut by strncpy and the
  // socket would appear under another name.
  ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  // bind creates the socket's file; no listen is needed, since only the kind of the file matters.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The link is followed: its row expects the FIFO's kind, so a link to a special file is refused
  // like the file itself, and the error names the link as it was sent.
  fs::create_symlink(fifo, dir_ / "link-to-pipe");
  struct Row {
    fs::path destination;
    fs::file_type kind;
  };
  const Row rows[] = {{fifo, fs::file_type::fifo},
                      {socket_path, fs::file_type::socket},
                      {dir_ / "link-to-pipe", fs::file_type::fifo},
                      {"/dev/null", fs::file_type::character}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.destination.string());
    auto refused =
        post("save-as", {{"path", (dir_ / "a.bin").string()}, {"destinationPath", r.destination.string()}});
    EXPECT_EQ(refused.status(), 422);
    EXPECT_EQ(json::parse(refused.text()), error_body("保存目标不是普通文件，不能覆盖：" + r.destination.string()));
    // Read again after the refusal: a copy put in place of the target would show up as a regular
    // file.
    EXPECT_EQ(fs::status(r.destination).type(), r.kind);
  }
  ::close(listener);
  // Only a.bin has an extension among the files made here, so a half-written copy with an
  // extension of its own is caught.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().extension(), entry.path() == dir_ / "a.bin" ? ".bin" : "") << entry.path();
}

// ---- what the local-file routes refuse before touching anything ----

class LocalOpenRefusals : public LocalPreviewOpenRoutes {};

TEST_F(LocalOpenRefusals, ExecutablesAndNulPathsAreRefused) {
  write_file(dir_ / "tool", "#!/bin/sh\n");
  // The name has no extension, so the refusal cannot come from the list of kinds tested below.
  fs::permissions(dir_ / "tool", fs::perms::owner_all);
  auto program = post("open", {{"path", (dir_ / "tool").string()}});
  EXPECT_EQ(program.status(), 422);
  EXPECT_EQ(json::parse(program.text()),
            error_body("为了安全，不会直接打开可执行文件或脚本：" + (dir_ / "tool").string() +
                       "。如确需运行，请点“在文件夹中显示”后自行处理。"));
  // A character device is neither a file nor a folder and gets a text of its own, not the one for
  // programs.
  auto device = post("open", {{"path", "/dev/zero"}});
  EXPECT_EQ(json::parse(device.text()), error_body("目标不是普通文件或文件夹，无法打开：/dev/zero"));

  // A NUL would cut the path short at the system: another file than the one named.
  write_file(dir_ / "a.txt", "x");
  // a.txt exists, so a path cut at the NUL would succeed on the wrong file, while the whole string
  // ends in .png. The length 5 keeps the NUL, which a plain literal would lose.
  const std::string cut = (dir_ / "a.txt").string() + std::string("\0.png", 5);
  // Both paths of save-as are covered: the first such row has the NUL in the source, the second in
  // the destination.
  const std::pair<const char*, json> rows[] = {
      {"preview", {{"path", cut}}},
      {"open", {{"path", cut}}},
      {"reveal", {{"path", cut}}},
      {"prepare-chat-image", {{"filePath", cut}}},
      {"save-as", {{"path", cut}, {"destinationPath", (dir_ / "b.txt").string()}}},
      {"save-as", {{"path", (dir_ / "a.txt").string()}, {"destinationPath", (dir_ / "b.txt").string() + std::string("\0x", 2)}}},
  };
  for (const auto& [route, body] : rows) {
    SCOPED_TRACE(std::string(route) + " " + body.dump());
    auto refused = post(route, body);
    EXPECT_EQ(refused.status(), 422);
    EXPECT_EQ(json::parse(refused.text()), error_body("路径中含有空字符（NUL），已拒绝。"));
  }
  // b.txt is the clean destination of one row and the cut form of the other's, so its absence
  // covers both.
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
  EXPECT_EQ(opener_calls(), "");
}

// The kinds a desktop shell runs or mounts although they carry no execute bit, refused with the text for
// programs whatever the letter case; documents next to them still open.
TEST_F(LocalOpenRefusals, KindsTheShellRunsAreRefusedLikeExecutables) {
  struct Row {
    const char* name;
    bool refused;
  };
  // The name is judged by its last extension after trailing dots and blanks are dropped:
  // "trailing.vbs." counts as .vbs, while "script.js.txt" is a text file. ".hta" is refused
  // although the whole name is the extension, and "vhd" without a dot has none. For streams, the
  // part before the first colon decides: "x.hta. :s:$DATA" becomes "x.hta. ", then "x.hta", and is
  // refused, but "a:b.txt" leaves "a" and opens.
  const Row rows[] = {
      {"a.vbs", true},
      {"a.JS", true},
      {"a.jse", true},
      {"a.Wsf", true},
      {"a.wsh", true},
      {"a.HTA", true},
      {"a.reg", true},
      {"a.url", true},
      {"a.scf", true},
      {"a.msc", true},
      {"a.INF", true},
      {"a.application", true},
      {"a.appref-ms", true},
      {"a.SettingContent-ms", true},
      {"a.chm", true},
      {"a.library-ms", true},
      {"a.iso", true},
      {"a.VHD", true},
      {"a.exe", true},
      {"a.Bat", true},
      {"a.cmd", true},
      {"a.msi", true},
      {"a.lnk", true},
      {"a.desktop", true},
      {"a.jar", true},
      {"a.AppImage", true},
      {".hta", true},
      {"trailing.vbs.", true},
      {"spaced.js ", true},
      {"notes.txt", false},
      {"report.pdf", false},
      {"page.json", false},
      {"script.js.txt", false},
      {"vhd", false},
      // Update and app packages, web start, sandbox, add-in, search, theme, component, remote-desktop and
      // internet settings files, disk images and browser applications.
      {"a.img", true},
      {"a.msu", true},
      {"a.diagcab", true},
      {"a.appx", true},
      {"a.MSIX", true},
      {"a.appinstaller", true},
      {"a.jnlp", true},
      {"a.wsb", true},
      {"a.xll", true},
      {"a.search-ms", true},
      {"a.searchConnector-ms", true},
      {"a.theme", true},
      {"a.themepack", true},
      {"a.website", true},
      {"a.sct", true},
      {"a.wsc", true},
      {"a.ws", true},
      {"a.rdp", true},
      {"a.ins", true},
      {"a.isp", true},
      {"a.xbap", true},
      {"a.wsx", false},
      // A stream of the file named before the colon: its main stream, or another one of it.
      {"x.hta::$DATA", true},
      {"x.HTA::$data", true},
      {"x.vbs:alt", true},
      {"x.hta. :s:$DATA", true},
      {"notes.txt::$DATA", false},
      {"a:b.txt", false},
  };
  std::string opened;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path file = dir_ / r.name;
    write_file(file, "x");
    // With the execute bits gone, the mode cannot be the reason for a refusal; only the name is
    // left.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);  // no execute bit anywhere
    auto answer = post("open", {{"path", file.string()}});
    if (r.refused) {
      EXPECT_EQ(answer.status(), 422);
      EXPECT_EQ(json::parse(answer.text()),
                error_body("为了安全，不会直接打开可执行文件或脚本：" + file.string() +
                           "。如确需运行，请点“在文件夹中显示”后自行处理。"));
    } else {
      EXPECT_EQ(answer.status(), 200) << answer.text();
      // Collected in row order, because the opener's log is compared as one text at the end.
      opened += "open " + file.string() + "\n";
    }
  }
  // A refused file that still reached the opener would add a line here, even if its answer looked
  // right.
  EXPECT_EQ(opener_calls(), opened);
}

// ---- the profile avatar ----

class ProfileAvatar : public LocalPreviewOpenRoutes {
 protected:
  // Returns the parsed body whatever the status: a string with the stored path on success,
  // otherwise the error object.
  json avatar(const std::string& path) {
    return json::parse(
        send("POST", "/api/v1/settings/profile-avatar", json{{"filePath", path}}.dump()).text());
  }
};

// Calls save_profile_avatar itself with a folder of the test's choosing, so no account has to be
// signed in; the route is tested separately below.
TEST_F(ProfileAvatar, NamesAndSizes) {
  const fs::path user_root = root() / "user";
  write_file(dir_ / "PHOTO.JPG", "jpeg bytes");
  write_file(dir_ / "photo.jpeg", "jpeg bytes");
  write_file(dir_ / "notes.gif", "text, stored as it is");
  write_file(dir_ / ".png", "x");
  write_file(dir_ / "a.tiff", "x");
  // Exactly the limit is still accepted; one byte more, in big.png, is refused.
  write_file(dir_ / "max.png", std::string(kProfileAvatarLimitBytes, 'a'));
  write_file(dir_ / "big.png", std::string(kProfileAvatarLimitBytes + 1, 'a'));
  fs::create_directories(dir_ / "folder.png");
  struct Row {
    const char* name;
    std::string result;  // the stored extension, or the error text
    bool stored;
  };
  // The extension is stored in lower case but not unified: JPG becomes jpg, while jpeg stays jpeg.
  // The content is not examined, as notes.gif shows. ".png" is a name without an extension to
  // std::filesystem and is refused as no image file, not as an unsupported type.
  const Row rows[] = {{"PHOTO.JPG", "jpg", true},
                      {"photo.jpeg", "jpeg", true},
                      {"notes.gif", "gif", true},
                      {"max.png", "png", true},
                      {"big.png", "头像图片不能超过 10 MB", false},
                      {".png", "请选择图片文件", false},
                      {"folder.png", "请选择图片文件", false},
                      {"a.tiff", "仅支持 png、jpg、jpeg、webp、gif、bmp 图片", false},
                      {"none.png", "无法读取图片文件: No such file or directory (os error 2)", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto saved = save_profile_avatar(user_root, (dir_ / r.name).string());
    if (!r.stored) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), r.result);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().message();
    const fs::path stored(*saved);
    EXPECT_EQ(stored.parent_path(), user_root / "profile" / "avatars");
    EXPECT_TRUE(stored.filename().string().starts_with("avatar-"));
    EXPECT_EQ(stored.extension(), "." + r.result);
    // The stem is 7 + 36 = 43 characters whatever the source is called, so nothing of the user's
    // own file name is kept.
    EXPECT_EQ(stored.stem().string().size(), std::string("avatar-").size() + 36);
    EXPECT_EQ(read_file(stored), read_file(dir_ / r.name));
  }
  // Two uploads of one picture are two files; no temporary file stays behind.
  auto again = save_profile_avatar(user_root, (dir_ / "PHOTO.JPG").string());
  ASSERT_TRUE(again);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(user_root / "profile" / "avatars")) {
    // A name with a leading dot is what a temporary file would have here.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    ++files;
  }
  // Four rows are stored and the second upload of PHOTO.JPG adds one; had it replaced the first,
  // there would be four.
  EXPECT_EQ(files, 5u);
}

TEST_F(ProfileAvatar, TheRouteStoresInTheSignedInUsersFolder) {
  write_file(dir_ / "PHOTO.JPG", "jpeg bytes");
  // The picture itself is fine, so the refusal comes from the missing sign-in alone.
  EXPECT_EQ(avatar((dir_ / "PHOTO.JPG").string()), error_body("未登录"));
  ASSERT_TRUE(user_storage_->activate(3, 4));
  const json stored = avatar((dir_ / "PHOTO.JPG").string());
  ASSERT_TRUE(stored.is_string()) << stored;
  const fs::path path = stored.get<std::string>();
  // The expected folder is taken from the storage after activate(3, 4), so the route must use the
  // account active at the time of the request.
  EXPECT_EQ(path.parent_path(), user_storage_->require_paths().value().user_root / "profile" / "avatars");
  EXPECT_EQ(read_file(path), "jpeg bytes");
  // x.txt was never written: the answer is about its type, so the extension is checked before the
  // file is looked for.
  EXPECT_EQ(avatar((dir_ / "x.txt").string()), error_body("仅支持 png、jpg、jpeg、webp、gif、bmp 图片"));
}

}  // namespace
}  // namespace tarvo::web_api::test
