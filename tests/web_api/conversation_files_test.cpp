/*
 * Checks how a conversation's file id is turned into a path on disk, and the download, open,
 * reveal, preview and save-as steps that build on that path. The tests put real files in a
 * temporary home first and then write an index naming them, since resolution needs both. Some call
 * the resolver or the copying function directly, to compare exact paths and messages; the others
 * send HTTP requests and look at status, headers and body. Conversation c2 often plays the
 * stranger that asks for a file of c1 and must be refused before anything happens.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/file_store/store_bundle.h"
#include "server/save_file_as.h"
#include "storage/file_store/workspace_binding.h"
#include "web_api/files/conversation_file_resolution.h"
#include "file_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using nlohmann::json;
using storage::file_store::FileEntry;
using storage::file_store::FileStorageRoot;

// Builds an index record in which a test states just what steers resolution: id, source, stored
// path, scope and root.
FileEntry entry(std::string id, std::string source, std::string stored, std::string scope = "conversation",
                std::optional<FileStorageRoot> root = std::nullopt) {
  FileEntry e;
  e.id = std::move(id);
  e.source = std::move(source);
  // This name differs from every stored path used here, so an expected download name such as
  // report.txt can only come from the path.
  e.file_name = "f";
  e.stored_path = std::move(stored);
  e.file_type = "txt";
  e.storage_scope = std::move(scope);
  e.storage_root = std::move(root);
  e.created_at = "2025-01-01T00:00:00Z";
  return e;
}

class ConversationFiles : public FileRoutesTest {
 protected:
  ConversationFiles() {
    conversation("c1");
    conversation("c2");
  }
  fs::path conv_dir(const std::string& id) { return data_home_ / "conversations" / id; }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test would go on
  // without its index.
  void index(const std::string& conversation_id, std::vector<FileEntry> entries) {
    ASSERT_TRUE(storage::file_store::FileStore::write_file_index(data_home_, conversation_id, entries));
  }
  // Ties a folder to the conversation. A record of workspace scope without a usable root of its
  // own is then looked for there, as the case "bound" shows.
  void bind(const std::string& conversation_id, const fs::path& folder) {
    ASSERT_TRUE(storage::file_store::set_conversation_workspace(
        data_home_, conversation_id,
        storage::file_store::PersistedAuthorizedWorkspace{"w", folder.string(), "W", "2025-01-01T00:00:00Z"}, false));
  }
  // Calls the resolver without HTTP, so that a test sees the plain path or error text.
  Result<fs::path> resolve(const std::string& file_id, const std::string& conversation_id = "c1") {
    const auto bundle = storage::file_store::build_store_bundle(store_);
    return resolve_conversation_file(bundle, *file_manager_, file_id, conversation_id);
  }
};

// Files of the same name lie in several folders, so the path that comes back tells which folder
// was chosen, and an error tells which folder was asked last.
TEST_F(ConversationFiles, ResolutionOrderAndTheLastFolderTriedDecides) {
  const fs::path ws = root() / "ws";
  const fs::path storage_root = root() / "generated-root";
  const fs::path outside = root() / "outside";
  write_file(conv_dir("c1") / "up.txt", "upload");
  write_file(conv_dir("c1") / "gen.txt", "generated");
  write_file(conv_dir("c1") / "same.txt", "conversation copy");
  write_file(manager_root_ / "same.txt", "manager copy");
  write_file(manager_root_ / "only-manager.txt", "m");
  write_file(ws / "bound.txt", "bound");
  write_file(outside / "secret.txt", "s");
  // The root exists but stays empty, so "gen-root-deleted" fails for want of the file and not of
  // the folder.
  fs::create_directories(storage_root);
  // This link leads out of c1's folder and the link "in" below leads to a folder within it. The
  // pair shows that the check follows links to where they end and does not judge by the text of
  // the path.
  fs::create_directory_symlink(outside, conv_dir("c1") / "out");
  write_file(conv_dir("c1") / "real" / "t.txt", "through link");
  fs::create_directory_symlink(conv_dir("c1") / "real", conv_dir("c1") / "in");
  bind("c2", ws);

  // The first root names a real folder. The second holds two spaces and counts as no root, so its
  // records go on to the bound folder or to the manager's.
  const FileStorageRoot root_of_generated{"authorizedWorkspace", storage_root.string(), std::nullopt};
  const FileStorageRoot blank_root{"authorizedWorkspace", "  ", std::nullopt};
  // Two records share the id "dup" and the generated one stands first. Both files exist, yet
  // up.txt is expected: an upload wins over a generated file whatever their order.
  index("c1", {entry("dup", "generated", "gen.txt"), entry("dup", "upload", "up.txt"),
               entry("up-manager", "upload", "only-manager.txt"), entry("up-missing", "upload", "none.txt"),
               entry("up-escape", "upload", "../c2/x.txt"), entry("up-link-out", "upload", "out/secret.txt"),
               entry("up-link-in", "upload", "in/t.txt"), entry("up-empty", "upload", ""),
               entry("up-folder", "upload", "real"),
               entry("gen-root-deleted", "generated", "same.txt", "workspace", root_of_generated),
               entry("gen-case", "generated", "same.txt", "Workspace", root_of_generated),
               entry("gen-no-binding", "generated", "only-manager.txt", "workspace", blank_root)});
  index("c2", {entry("bound", "generated", "bound.txt", "workspace", blank_root),
               entry("bound-missing", "generated", "same.txt", "workspace")});

  // When path is set the case must succeed and error is not read; otherwise error is the exact
  // message.
  struct Case {
    const char* file_id;
    const char* conversation;
    std::optional<fs::path> path;
    const char* error;
  };
  // "../c2/x.txt" leaves either folder, so the last refusal is the traversal one. "gen-case"
  // spells its scope "Workspace", which does not match, so its root is ignored and the
  // conversation's copy is found. "c1/../c1" would lead back to c1 if joined as a path, but is
  // refused as an id.
  const Case cases[] = {
      {"dup", "c1", conv_dir("c1") / "up.txt", nullptr},
      {"up-manager", "c1", manager_root_ / "only-manager.txt", nullptr},
      {"up-missing", "c1", std::nullopt, "Stored file does not exist: none.txt"},
      {"up-escape", "c1", std::nullopt, "Path traversal rejected: '../c2/x.txt' resolves outside storage root"},
      // Refused in the conversation folder (the link leads out), then missing under the manager's root.
      {"up-link-out", "c1", std::nullopt, "Stored file does not exist: out/secret.txt"},
      {"up-link-in", "c1", conv_dir("c1") / "real" / "t.txt", nullptr},
      {"up-empty", "c1", std::nullopt, "Stored file does not exist: "},
      {"up-folder", "c1", std::nullopt, "Stored file does not exist: real"},
      // The storage root alone is tried: copies elsewhere do not stand in for a deleted file.
      {"gen-root-deleted", "c1", std::nullopt, "Stored file does not exist: same.txt"},
      {"gen-case", "c1", conv_dir("c1") / "same.txt", nullptr},
      {"gen-no-binding", "c1", manager_root_ / "only-manager.txt", nullptr},
      {"bound", "c2", ws / "bound.txt", nullptr},
      {"bound-missing", "c2", manager_root_ / "same.txt", nullptr},
      {"dup", "c2", std::nullopt, "File not found or does not belong to this conversation"},
      {"dup", "..", std::nullopt, "缺少或无效的 conversationId 参数"},
      {"dup", "c1/../c1", std::nullopt, "缺少或无效的 conversationId 参数"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file_id) + " in " + c.conversation);
    auto got = resolve(c.file_id, c.conversation);
    if (c.path) {
      ASSERT_TRUE(got) << got.error().message();
      // The resolver answers with links followed, so the expectation must be made canonical too;
      // otherwise a temporary folder that itself lies behind a link would fail the comparison.
      EXPECT_EQ(*got, fs::canonical(*c.path));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Looking a file up must not create it, not even when the lookup fails.
  EXPECT_FALSE(fs::exists(conv_dir("c2") / "x.txt"));
  EXPECT_FALSE(fs::exists(storage_root / "same.txt"));
}

TEST_F(ConversationFiles, ACorruptIndexOrRecordIsTheAnswer) {
  // The text breaks off inside the array and cannot be parsed. It is written by hand because
  // index() would produce a valid index.
  write_file(conv_dir("c1") / "file_index.json", "{\"files\": [");
  auto corrupt = resolve("x");
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(corrupt.error().message().empty());
  // A damaged index must not pass for one that merely lacks the file, or the damage would go
  // unnoticed.
  EXPECT_NE(corrupt.error().message(), "File not found or does not belong to this conversation");
}

TEST_F(ConversationFiles, DownloadOffersTheCleanedNameAndEchoesTheRequestId) {
  // The length is given because the text holds a zero byte: 5 + 1 + 4 = 10. Without it the string
  // would end after "bytes".
  write_file(conv_dir("c1") / "report.txt", std::string("bytes\0here", 10));
  index("c1", {entry("f1", "upload", "report.txt")});
  struct Case {
    std::string query;
    std::optional<std::string> disposition;
  };
  // A blank name or ".." falls back to the stored file's name. The fourth query decodes to
  // dir/sub\na"me.txt: both kinds of slash cut off folders, and the quote, which would end the
  // quoted header value, becomes an underscore. A line feed is replaced too, a tab is kept, and
  // with the byte 1 the download still succeeds but carries no disposition header.
  const Case cases[] = {
      {"", "attachment; filename=\"report.txt\""},
      {"?fileName=%20%20", "attachment; filename=\"report.txt\""},
      {"?fileName=..", "attachment; filename=\"report.txt\""},
      {"?fileName=dir%2Fsub%5Cna%22me.txt", "attachment; filename=\"na_me.txt\""},
      {"?fileName=a%0Ab.txt", "attachment; filename=\"a_b.txt\""},
      {"?fileName=a%09b.txt", "attachment; filename=\"a\tb.txt\""},
      {"?fileName=a%01b.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = send("GET", "/api/v1/conversations/c1/files/f1/download" + c.query, "",
                       {{"x-tarvo-api-request-id", "req-1"}});
    ASSERT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.body, std::string("bytes\0here", 10));
    EXPECT_EQ(answer.headers().get("content-type"), "application/octet-stream");
    EXPECT_EQ(answer.headers().get("content-disposition"), c.disposition);
    EXPECT_EQ(answer.headers().get("x-tarvo-api-request-id"), "req-1");
    EXPECT_EQ(answer.headers().get("vary"), "Origin");
  }

  // An error answer must echo the request id just as a success does.
  auto other = send("GET", "/api/v1/conversations/c2/files/f1/download", "", {{"x-tarvo-api-request-id", "req-2"}});
  EXPECT_EQ(other.status(), 422);
  EXPECT_EQ(json::parse(other.text()), error_body("File not found or does not belong to this conversation"));
  EXPECT_EQ(other.headers().get("x-tarvo-api-request-id"), "req-2");
  // A parameter given twice is an error; neither value is picked.
  auto twice = send("GET", "/api/v1/conversations/c1/files/f1/download?fileName=a&fileName=b");
  EXPECT_EQ(twice.status(), 400);
  auto forbidden = send("GET", "/api/v1/conversations/c1/files/f1/download", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(forbidden.status(), 403);
  EXPECT_EQ(json::parse(forbidden.text()), error_body("origin forbidden"));
}

TEST_F(ConversationFiles, OneByteOverTheDownloadCapIsRefused) {
  const fs::path big = conv_dir("c1") / "big.bin";
  fs::create_directories(big.parent_path());
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 512 * 1024 * 1024 is 536870912, so this length is the first one past the cap.
    ASSERT_EQ(::ftruncate(fd, 536'870'913), 0);  // sparse: no disk taken
    ::close(fd);
  }
  index("c1", {entry("big", "upload", "big.bin")});
  auto answer = send("GET", "/api/v1/conversations/c1/files/big/download");
  EXPECT_EQ(answer.status(), 422);
  EXPECT_EQ(json::parse(answer.text()), error_body("文件超过 Web 下载上限（512 MB）"));
}

TEST_F(ConversationFiles, OpenRevealAndPreviewOnlyAfterTheFileResolved) {
  write_file(conv_dir("c1") / "a.md", "# a");
  write_file(conv_dir("c1") / "noapp.xyz", "x");
  index("c1", {entry("md", "upload", "a.md"), entry("noapp", "upload", "noapp.xyz")});
  const std::string md = fs::canonical(conv_dir("c1") / "a.md").string();

  // The refusals come first because the opener's record grows with each call: it must still be
  // empty here, and further down it must hold exactly the two permitted calls in order.
  EXPECT_EQ(send("POST", "/api/v1/conversations/c2/files/md/open").status(), 422);
  EXPECT_EQ(send("POST", "/api/v1/conversations/c2/files/md/reveal").status(), 422);
  EXPECT_EQ(opener_calls(), "");

  auto opened = send("POST", "/api/v1/conversations/c1/files/md/open");
  EXPECT_EQ(opened.status(), 200);
  EXPECT_EQ(opened.text(), "null");
  EXPECT_EQ(send("POST", "/api/v1/conversations/c1/files/md/reveal").text(), "null");
  EXPECT_EQ(opener_calls(), "open " + md + "\nreveal " + md + "\n");

  const std::string noapp = fs::canonical(conv_dir("c1") / "noapp.xyz").string();
  // The file does resolve, so this refusal comes from the opening step and names the full path.
  auto refused = send("POST", "/api/v1/conversations/c1/files/noapp/open");
  EXPECT_EQ(refused.status(), 422);
  EXPECT_EQ(json::parse(refused.text()), error_body("系统缺少打开这类文件所需的程序，无法打开：" + noapp +
                                                     "。请先安装桌面环境的默认应用。"));

  auto preview = send_json("GET", "/api/v1/conversations/c1/files/md/preview");
  EXPECT_EQ(preview["fileName"], "a.md");
  EXPECT_EQ(preview["kind"], "markdown");
  EXPECT_EQ(send("GET", "/api/v1/conversations/c2/files/md/preview").status(), 422);
}

// Adds nothing to its base; it gives the save-as tests a suite name of their own with the same
// set-up.
class FileSaveAs : public ConversationFiles {};

TEST_F(FileSaveAs, CopiesOverFilesIntoNewFoldersAndNeverOntoItself) {
  const fs::path source = conv_dir("c1") / "s.txt";
  write_file(source, "source");
  const fs::path existing = root() / "out" / "existing.txt";
  write_file(existing, "old");
  struct Case {
    std::string destination;
    std::optional<std::string> error;
    std::optional<fs::path> written;
  };
  // The third and fourth destinations are the source itself, the latter spelled with an extra dot.
  // A copy that emptied its target before reading would lose the text, so the content is checked
  // afterwards.
  const Case cases[] = {
      {existing.string(), std::nullopt, existing},
      {(root() / "new" / "deep" / "copy.txt").string(), std::nullopt, root() / "new" / "deep" / "copy.txt"},
      {source.string(), std::nullopt, source},
      {(conv_dir("c1") / "." / "s.txt").string(), std::nullopt, source},
      {(root() / "out").string(), "保存目标是目录，不能覆盖：" + (root() / "out").string(), std::nullopt},
      {"relative/copy.txt", "保存目标必须是绝对路径：relative/copy.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto saved = server::save_file_as(source.string(), c.destination);
    if (c.error) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), *c.error);
    } else {
      ASSERT_TRUE(saved) << saved.error().message();
      // The answer is the destination as it was spelled, dot included, not a tidied path.
      EXPECT_EQ(*saved, c.destination);
      EXPECT_EQ(read_file(*c.written), "source");
    }
  }
  // The relative target must be refused before its parent folder is made in the working directory.
  EXPECT_FALSE(fs::exists("relative"));
  // No partial copy is left beside the targets.
  for (const auto& item : fs::directory_iterator(root() / "out")) EXPECT_EQ(item.path().filename(), "existing.txt");
}

TEST_F(FileSaveAs, TheRouteChecksTheBodyFirstAndAnswersTheDestinationAsSent) {
  write_file(conv_dir("c1") / "s.txt", "source");
  index("c1", {entry("s", "upload", "s.txt")});
  const std::string target = (root() / "saved" / "s.txt").string();

  // The id "missing" is not in the index, yet the answer is about the body, which shows that the
  // body is read before the file is looked up.
  auto no_destination = send("POST", "/api/v1/conversations/c1/files/missing/save-as", R"({"path":"/x"})");
  EXPECT_EQ(no_destination.status(), 422);
  EXPECT_TRUE(no_destination.text().starts_with("Failed to deserialize the JSON body")) << no_destination.text();
  auto wrong_type = send("POST", "/api/v1/conversations/c1/files/s/save-as", R"({"destinationPath":1})");
  EXPECT_EQ(wrong_type.status(), 422);
  EXPECT_FALSE(wrong_type.text().starts_with("{"));

  auto other = send("POST", "/api/v1/conversations/c2/files/s/save-as", json{{"destinationPath", target}}.dump());
  EXPECT_EQ(json::parse(other.text()), error_body("File not found or does not belong to this conversation"));
  EXPECT_FALSE(fs::exists(target));

  // The destination may also come as the only element of an array, and its folder does not exist
  // yet.
  auto saved = send("POST", "/api/v1/conversations/c1/files/s/save-as", json::array({target}).dump());
  EXPECT_EQ(saved.status(), 200);
  EXPECT_EQ(json::parse(saved.text()), json(target));
  EXPECT_EQ(read_file(target), "source");
}

}  // namespace
}  // namespace tarvo::web_api::test
