// What a user attaches is kept: every kind of file that reaches a conversation from the page (a file sent
// in pieces through POST /api/file, a pasted picture, a chat image's smaller copy, a file picked in the
// workspace) is recorded once in the conversation's file index when its run is accepted; the share dialog
// offers it as an upload, unselected; and the next start's clean-up of orphaned uploads, after a real
// restart of the server, keeps what a conversation refers to and takes what none does. A home written
// before attachments were recorded keeps what its messages name.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../live_web_server.h"
#include "runtime/chat/image_compression.h"
#include "runtime/pending/pending_file.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::web_api::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A picture of a smooth gradient: large enough that the chat-image route makes a smaller copy of it.
std::string gradient(std::uint32_t width, std::uint32_t height, bool jpeg) {
  runtime::chat::DecodedImage image;
  image.width = width;
  image.height = height;
  image.layout = runtime::chat::PixelLayout::Rgba;
  image.pixels.resize(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &image.pixels[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x / 37.0));
      p[3] = 255;
    }
  auto encoded = jpeg ? runtime::chat::encode_jpeg_image(image, 100) : runtime::chat::encode_rgba_png(image);
  EXPECT_TRUE(encoded) << "the test picture";
  return encoded ? bytes_of(*encoded) : std::string();
}

// One kind of attachment, as the page makes it.
enum class Kind { PieceUpload, PastedPicture, ChatImageCopy, WorkspaceFile };

struct Attached {
  fs::path path;                   // the file the message names
  std::optional<fs::path> upload;  // the upload it was made from, when that is another file
  json attachment;                 // as the page sends it with the run
  std::string expected_stored;     // the stored path the file index holds
};

class AttachmentRoad : public tarvo::testing::FreshHomeTest {
 protected:
  AttachmentRoad() : s(root()) {
    s.sign_in();
    user_root_ = s.user_root();
    data_home_ = state_data_home(*s.api_);
    EXPECT_TRUE(tarvo::test::wait_until([&] { return core(*s.api_).boot.after_ready_done->load(); }));
  }

  const fs::path& data_home() const { return data_home_; }

  // The page's upload: pieces of at most `piece` bytes, each from where the last one ended.
  fs::path upload(const std::string& name, const std::string& bytes, std::size_t piece = 1 << 20) {
    static int count = 0;
    char id[33];
    std::snprintf(id, sizeof id, "%032x", ++count);
    std::size_t offset = 0;
    for (;;) {
      const std::size_t end = std::min(bytes.size(), offset + piece);
      const bool last = end == bytes.size();
      net::HttpRequest request = net::HttpRequest::post(
          s.server_->url("/api/file?upload=" + std::string(id) + "&name=" + percent(name) +
                         "&offset=" + std::to_string(offset) + (last ? "&last=1" : "")));
      request.bytes(bytes.substr(offset, end - offset), "application/octet-stream");
      auto answer = s.server_->send(std::move(request));
      EXPECT_EQ(answer.head.status, 200) << answer.body;
      offset = end;
      if (last) return fs::path(json::parse(answer.body).value("path", ""));
    }
  }

  static std::string percent(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out +=
          std::isalnum(c) || c == '.' || c == '-' ? std::string(1, static_cast<char>(c)) : std::string(buf);
    }
    return out;
  }

  static json attachment_of(const fs::path& path, const std::string& name, const std::string& kind,
                            const std::string& type, const std::string& mime,
                            std::optional<std::string> compression = std::nullopt) {
    json a{{"id", "att-" + name},
           {"fileName", name},
           {"filePath", path.string()},
           {"kind", kind},
           {"fileSize", fs::file_size(path)},
           {"fileType", type},
           {"mimeType", mime}};
    if (compression) a["compressionState"] = *compression;
    return a;
  }

  // Makes the file of one kind as the page would, up to the moment it is attached.
  Attached attach(Kind kind, const std::string& tag) {
    Attached out;
    switch (kind) {
      case Kind::PieceUpload: {
        std::string text;
        for (int i = 0; i < 3000; ++i) text += "第 " + std::to_string(i) + " 行\n";
        out.path = upload("笔记-" + tag + ".txt", text, 8 * 1024);
        out.attachment = attachment_of(out.path, out.path.filename().string(), "file", "txt", "text/plain");
        out.expected_stored =
            "uploads/" + out.path.parent_path().filename().string() + "/" + out.path.filename().string();
        break;
      }
      case Kind::PastedPicture: {
        out.path = upload("粘贴的图片-20270101-1200" + tag + ".png", gradient(64, 48, false));
        out.attachment =
            attachment_of(out.path, out.path.filename().string(), "image", "png", "image/png", "skipped");
        out.expected_stored =
            "uploads/" + out.path.parent_path().filename().string() + "/" + out.path.filename().string();
        break;
      }
      case Kind::ChatImageCopy: {
        const fs::path original = upload("照片-" + tag + ".jpg", gradient(2400, 1800, true));
        auto prepared = s.post("/api/v1/local-files/prepare-chat-image",
                               json{{"filePath", original.string()}, {"compress", true}}.dump());
        EXPECT_EQ(prepared.head.status, 200) << prepared.body;
        const json answer = json::parse(prepared.body);
        EXPECT_EQ(answer.value("compressionState", ""), "compressed") << prepared.body;
        out.path = fs::path(answer.value("path", ""));
        out.upload = original;
        out.attachment =
            attachment_of(out.path, original.filename().string(), "image", "jpg", "image/jpeg", "compressed");
        out.expected_stored = "chat_attachments/" + out.path.filename().string();
        break;
      }
      case Kind::WorkspaceFile: {
        out.path = data_home() / "defaultFolder" / ("方案-" + tag + ".md");
        fs::create_directories(out.path.parent_path());
        std::ofstream(out.path) << "# 方案\n\n第一步。\n";
        out.attachment = attachment_of(out.path, out.path.filename().string(), "file", "md", "text/markdown");
        out.expected_stored = out.path.string();
        break;
      }
    }
    return out;
  }

  void age_uploads() {
    std::error_code ec;
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto it = fs::recursive_directory_iterator(data_home() / "uploads", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) fs::last_write_time(it->path(), then);
  }

  std::string new_conversation() {
    auto created = s.post("/api/v1/conversations", "{}");
    EXPECT_EQ(created.head.status, 200) << created.body;
    return json::parse(created.body).value("id", "");
  }

  void send(const std::string& conversation, const json& attachments, const std::string& words = "看看附件") {
    auto posted = s.post("/api/v1/conversations/" + conversation + "/runs",
                         json{{"content", words}, {"attachments", attachments}}.dump());
    ASSERT_EQ(posted.head.status, 200) << posted.body;
    ASSERT_TRUE(s.wait_run_end(json::parse(posted.body).at("runId"))) << "the run never ended";
  }

  // The conversation's file index as written.
  std::vector<storage::file_store::FileEntry> uploaded(const std::string& conversation) {
    auto listed = storage::file_store::FileStore::load_file_entries(user_root_, conversation);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().display());
    return listed ? *listed : std::vector<storage::file_store::FileEntry>{};
  }

  // Stops the server and starts it again on the same home, then waits for the start's clean-up to end. The
  // uploads are dated an hour back, as a session that ended a while ago left them: a start leaves what was
  // written in its last seconds alone.
  void restart() {
    s.stop();
    age_uploads();
    s.start();
    ASSERT_TRUE(tarvo::test::wait_until([&] { return core(*s.api_).boot.after_ready_done->load(); }))
        << "the start's housekeeping never ended";
  }

  LiveWebServer s;
  fs::path user_root_;
  fs::path data_home_;
};

const struct {
  const char* what;
  Kind kind;
} kKinds[] = {{"a text file sent in pieces", Kind::PieceUpload},
              {"a pasted picture", Kind::PastedPicture},
              {"a chat image's smaller copy", Kind::ChatImageCopy},
              {"a file picked in the workspace", Kind::WorkspaceFile}};

class UploadsRecorded : public AttachmentRoad {};

TEST_F(UploadsRecorded, EachKindIsRecordedOnceWithTheMembersTheCleanUpReads) {
  int n = 0;
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.what);
    const Attached a = attach(k.kind, std::to_string(++n));
    const std::string conversation = new_conversation();
    send(conversation, json::array({a.attachment}));
    // Sent again, under another attachment id: still one record of the file.
    json again = a.attachment;
    again["id"] = "again";
    send(conversation, json::array({again}), "再看一次");

    const auto entries = uploaded(conversation);
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.source, "upload");
    EXPECT_EQ(e.stored_path, a.expected_stored);
    if (a.expected_stored.front() != '/') {
      EXPECT_TRUE(fs::equivalent(data_home() / a.expected_stored, a.path));
    }
    EXPECT_EQ(e.file_name, a.attachment["fileName"]);
    EXPECT_EQ(e.original_name, a.attachment["fileName"].get<std::string>());
    EXPECT_EQ(e.file_type, a.attachment["fileType"]);
    EXPECT_EQ(e.file_size, fs::file_size(a.path));
    EXPECT_EQ(e.id, a.attachment["id"]);
    EXPECT_EQ(e.storage_scope, "conversation");
    EXPECT_EQ(e.uploaded_at, e.created_at);

    // The conversation's file routes find it by that record.
    auto download = s.get("/api/v1/conversations/" + conversation + "/files/" + e.id + "/download");
    std::ifstream in(a.path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(download.head.status, 200) << download.body.substr(0, 200);
    EXPECT_TRUE(download.body == bytes) << "the download is the attached file";
  }

  // A folder is no file: nothing is recorded for it.
  const fs::path folder = data_home() / "defaultFolder" / "资料";
  fs::create_directories(folder);
  const std::string conversation = new_conversation();
  send(conversation, json::array({json{{"id", "dir"},
                                       {"fileName", "资料"},
                                       {"filePath", folder.string()},
                                       {"kind", "folder"},
                                       {"fileSize", 0},
                                       {"fileType", "folder"}}}));
  EXPECT_TRUE(uploaded(conversation).empty());
}

TEST_F(UploadsRecorded, ARefusedRunTakesBackOnlyWhatItRecorded) {
  const Attached first = attach(Kind::PieceUpload, "r1");
  const Attached second = attach(Kind::PastedPicture, "r2");
  const std::string conversation = new_conversation();
  send(conversation, json::array({first.attachment}));
  // An archived conversation's queue refuses the message once its files are recorded.
  net::HttpRequest archive = net::HttpRequest::patch(s.server_->url("/api/v1/conversations/" + conversation));
  archive.json(R"({"archived":true})");
  auto archived = s.server_->send(std::move(archive));
  ASSERT_EQ(archived.head.status, 200) << archived.body;
  auto refused = s.post("/api/v1/conversations/" + conversation + "/runs",
                        json{{"content", "再发一次"}, {"attachments", {first.attachment, second.attachment}}}.dump());
  EXPECT_EQ(refused.head.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("SessionArchived"), std::string::npos) << refused.body;
  const auto entries = uploaded(conversation);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].stored_path, first.expected_stored) << "the file an accepted run sent stays recorded";
}

TEST_F(UploadsRecorded, TheShareDialogOffersEachUploadUnselected) {
  const std::string conversation = new_conversation();
  json attachments = json::array();
  std::vector<std::string> names;
  for (const auto& k : kKinds) {
    const Attached a = attach(k.kind, "s");
    attachments.push_back(a.attachment);
    names.push_back(a.attachment["fileName"]);
  }
  send(conversation, attachments);
  auto draft = s.get("/api/v1/conversations/" + conversation + "/share-draft");
  ASSERT_EQ(draft.head.status, 200) << draft.body;
  const json candidates = json::parse(draft.body).at("candidates");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto found = std::find_if(candidates.begin(), candidates.end(),
                              [&](const json& c) { return c.value("fileName", "") == name; });
    ASSERT_NE(found, candidates.end()) << candidates.dump();
    EXPECT_EQ(found->value("source", ""), "upload");
    EXPECT_EQ(found->value("selectable", false), true) << found->dump();
    EXPECT_EQ(found->value("selectedByDefault", true), false);
  }
}

class OrphanUploadsKeepReferenced : public AttachmentRoad {};

TEST_F(OrphanUploadsKeepReferenced, SentFilesStayADeletedConversationsAndUnsentUploadsGo) {
  enum class Fate { Sent, SentThenDeleted, NeverSent };
  const struct {
    const char* what;
    Fate fate;
  } fates[] = {{"sent", Fate::Sent},
               {"sent, then its conversation deleted", Fate::SentThenDeleted},
               {"uploaded and never sent", Fate::NeverSent}};
  int n = 0;
  for (const auto& k : kKinds) {
    for (const auto& f : fates) {
      SCOPED_TRACE(std::string(k.what) + ", " + f.what);
      const Attached a = attach(k.kind, "o" + std::to_string(++n));
      const std::string conversation = new_conversation();
      if (f.fate != Fate::NeverSent) send(conversation, json::array({a.attachment}));
      if (f.fate == Fate::SentThenDeleted) {
        auto deleted =
            s.server_->send(net::HttpRequest::del(s.server_->url("/api/v1/conversations/" + conversation)));
        ASSERT_EQ(deleted.head.status, 200) << deleted.body;
      }
      restart();
      // The deletion takes the files the page put into the data home with the conversation; the start's
      // clean-up takes the uploads no conversation names; a chat image's copy that was never sent is not
      // the clean-up's to take, and a file picked in the workspace is the user's own.
      const bool kept =
          k.kind == Kind::WorkspaceFile ||
          (k.kind == Kind::ChatImageCopy ? f.fate != Fate::SentThenDeleted : f.fate == Fate::Sent);
      EXPECT_EQ(fs::exists(a.path), kept) << a.path;
      // The upload a chat image's copy was made from was never sent itself.
      if (a.upload) {
        EXPECT_FALSE(fs::exists(*a.upload)) << *a.upload;
      }
      if (f.fate == Fate::Sent) {
        EXPECT_EQ(uploaded(conversation).size(), 1u);
      }
    }
  }
}

TEST_F(OrphanUploadsKeepReferenced, AHomeWhoseUploadsWereNeverRecordedKeepsWhatItsMessagesName) {
  const Attached file = attach(Kind::PieceUpload, "legacy");
  const Attached picture = attach(Kind::PastedPicture, "legacy");
  const fs::path unsent = upload("草稿.txt", "没有发出");
  const std::string conversation = new_conversation();
  send(conversation, json::array({file.attachment, picture.attachment}));
  // As an older version left the home: the messages name the uploads, no file index records them, and no
  // start has recorded them yet.
  const fs::path folder = user_root_ / "conversations" / conversation;
  s.stop();
  fs::remove(folder / "file_index.json");
  fs::remove(folder / "file_index.json.bak");
  const fs::path state = data_home() / "global" / "state.json";
  if (fs::exists(state)) {
    std::ifstream in(state);
    json doc = json::parse(in);
    doc["migrations"].erase("namedUploadsRecorded");
    std::ofstream(state) << doc.dump(2);
  }
  age_uploads();
  s.start();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return core(*s.api_).boot.after_ready_done->load(); }));
  EXPECT_TRUE(fs::exists(file.path));
  EXPECT_TRUE(fs::exists(picture.path));
  EXPECT_FALSE(fs::exists(unsent)) << "an upload no message names still goes";
  std::vector<std::string> stored;
  for (const auto& e : uploaded(conversation)) stored.push_back(e.stored_path);
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> expected{file.expected_stored, picture.expected_stored};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected) << "the start recorded them";
  {
    std::ifstream in(state);
    EXPECT_EQ(json::parse(in)["migrations"].value("namedUploadsRecorded", false), true)
        << "the starts after it read the file indexes alone";
  }
  // And the starts after it keep them too.
  restart();
  EXPECT_TRUE(fs::exists(file.path));
  EXPECT_TRUE(fs::exists(picture.path));
}

// A file that more than one conversation, or a queued message, names goes only with the last of them: the
// page's delete of one of them and the start's clean-up after it leave it to the others, every kind of
// attachment alike; the last delete takes what the page put into the data home.
class SharedFilesKept : public AttachmentRoad {
 protected:
  net::HttpResponse remove(const std::string& conversation) {
    return s.server_->send(net::HttpRequest::del(s.server_->url("/api/v1/conversations/" + conversation)));
  }
  void expect_served(const std::string& conversation, const Attached& a) {
    const std::string id = a.attachment["id"];
    auto download = s.get("/api/v1/conversations/" + conversation + "/files/" + id + "/download");
    EXPECT_EQ(download.head.status, 200) << download.body.substr(0, 200);
    std::ifstream in(a.path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(!bytes.empty() && download.body == bytes) << "the other conversation's download";
  }
  // A queue on file in `conversation` whose one message names the file.
  void queue_naming(const std::string& conversation, const Attached& a) {
    runtime::events::PendingItem item;
    item.id = "queued-" + conversation;
    item.text = "稍后看看";
    item.received_at = "2027-01-02T08:00:00Z";
    runtime::events::PendingAttachment attached;
    attached.id = a.attachment["id"].get<std::string>();
    attached.file_path = a.path.string();
    item.attachments.push_back(std::move(attached));
    ASSERT_TRUE(runtime::pending::write_pending(
        user_root_ / "conversations" / conversation / runtime::pending::kPendingFileName, {item}));
  }
};

TEST_F(SharedFilesKept, AFileTwoConversationsNameGoesOnlyWithTheLast) {
  int n = 0;
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.what);
    const Attached a = attach(k.kind, "s" + std::to_string(++n));
    const std::string first = new_conversation(), second = new_conversation();
    send(first, json::array({a.attachment}));
    send(second, json::array({a.attachment}), "也看看");

    ASSERT_EQ(remove(first).head.status, 200);
    EXPECT_TRUE(fs::exists(a.path)) << "the delete took a file the other conversation names";
    expect_served(second, a);
    restart();
    EXPECT_TRUE(fs::exists(a.path)) << "the start's clean-up took it";
    expect_served(second, a);

    ASSERT_EQ(remove(second).head.status, 200);
    // The last one takes what the page put into the data home; a file picked in the workspace is the user's.
    EXPECT_EQ(fs::exists(a.path), k.kind == Kind::WorkspaceFile);
  }
}

// What else may name the file: a queued message of a third conversation, or the messages of one whose file
// index was lost on the way.
TEST_F(SharedFilesKept, AQueuedMessageOrTheMessagesOfAnIndexLostKeepTheFile) {
  const struct {
    const char* what;
    bool queued;
  } others[] = {{"a queued message names it", true}, {"messages whose index was lost name it", false}};
  int n = 0;
  for (const auto& k : kKinds) {
    if (k.kind == Kind::WorkspaceFile) continue;  // never taken by a delete
    for (const auto& other : others) {
      SCOPED_TRACE(std::string(k.what) + ", " + other.what);
      const Attached a = attach(k.kind, "q" + std::to_string(++n));
      const std::string first = new_conversation(), second = new_conversation();
      send(first, json::array({a.attachment}));
      if (other.queued) {
        queue_naming(second, a);
      } else {
        send(second, json::array({a.attachment}), "也看看");
        fs::remove(user_root_ / "conversations" / second / "file_index.json");
      }
      ASSERT_EQ(remove(first).head.status, 200);
      EXPECT_TRUE(fs::exists(a.path)) << "the delete took a file another still names";
      ASSERT_EQ(remove(second).head.status, 200);
    }
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
