// What a user sends stays what it was: a run posted with an attachment stores its user message with the
// attachment's kind, size and MIME type, and GET .../messages gives them back; a picture also reaches the
// model as an image.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../live_web_server.h"
#include "common/base64.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::web_api::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class StoredImageAttachment : public tarvo::testing::FreshHomeTest {};

// One attachment to send. `what` only labels a failure, `bytes` becomes the file on disk, and the
// remaining fields go into the request and are then expected back unchanged.
struct Sent {
  const char* what;
  std::string name;
  std::string bytes;
  std::string kind;
  std::string file_type;
  std::string mime;
};

TEST_F(StoredImageAttachment, TheStoredUserMessageKeepsKindSizeAndMimeType) {
  // The picture is the 8-byte PNG signature plus 148 filler bytes, so its stored `fileSize` must
  // be 156; the text file must come back as 16.
  const Sent cases[] = {
      {"a picture", "dot.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(148, 'p'), "image", "png",
       "image/png"},
      {"a text file", "notes.txt", "meeting at nine\n", "file", "txt", "text/plain"},
  };
  LiveWebServer s(root());
  s.sign_in();
  tarvo::testing::TempDir files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = files.path() / c.name;
    // The stream is a temporary, so the file is closed and complete before the run is posted.
    // Binary mode keeps the `\r\n` of the signature as it is.
    std::ofstream(path, std::ios::binary) << c.bytes;
    // A conversation per case keeps the user message found below from being the one an earlier
    // case sent.
    auto created = s.post("/api/v1/conversations", "{}");
    ASSERT_EQ(created.head.status, 200) << created.body;
    const std::string conversation = json::parse(created.body).at("id");
    const json attachment = {{"id", "att-" + c.name},      {"fileName", c.name},
                             {"filePath", path.string()},  {"kind", c.kind},
                             {"fileSize", c.bytes.size()}, {"fileType", c.file_type},
                             {"mimeType", c.mime}};
    // Counted before the post, so that `bodies[before]` below is the first model request made
    // after it.
    const std::size_t before = s.cloud_->gateway_bodies().size();
    auto posted = s.post("/api/v1/conversations/" + conversation + "/runs",
                         json{{"content", "看看这个"}, {"attachments", {attachment}}}.dump());
    ASSERT_EQ(posted.head.status, 200) << posted.body;
    const std::string run_id = json::parse(posted.body).at("runId");
    ASSERT_TRUE(s.wait_run_end(run_id)) << "the run never ended";

    auto messages = s.get("/api/v1/conversations/" + conversation + "/messages");
    ASSERT_EQ(messages.head.status, 200) << messages.body;
    // Stays null if no message has the role `user`, which the `is_object` assertion catches before
    // `at` is used on it.
    json user;
    for (const auto& m : json::parse(messages.body))
      if (m.value("role", "") == "user") user = m;
    ASSERT_TRUE(user.is_object()) << messages.body;
    const json& stored = user.at("content").at("files").at(0);
    EXPECT_EQ(stored.at("kind"), c.kind) << stored.dump();
    EXPECT_EQ(stored.at("fileSize"), c.bytes.size()) << stored.dump();
    EXPECT_EQ(stored.at("mimeType"), c.mime) << stored.dump();
    EXPECT_EQ(stored.at("fileName"), c.name) << stored.dump();

    if (c.kind == "image") {
      const auto bodies = s.cloud_->gateway_bodies();
      // Guards the index on the next line: without a new request `bodies[before]` would lie past
      // the end.
      ASSERT_GT(bodies.size(), before);
      // `dump` writes base64 characters unescaped, so a plain search finds the encoded bytes
      // inside the JSON text.
      EXPECT_NE(bodies[before].dump().find(base64_encode(c.bytes)), std::string::npos)
          << "the picture reaches the model as an image";
    }
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
