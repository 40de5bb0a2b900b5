// The stored content of a user message, written as its JSON text so the key order is checked too.
#include "runtime/chat/user_message_record.h"

#include <gtest/gtest.h>

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;

TEST(UserMessageRecord, TextModeAndFilesAsStored) {
  // The JSON library sorts the keys when it writes them, so the expected texts are alphabetical
  // whatever the order here.
  const json full{{"id", "a1"},         {"fileName", "p.png"}, {"filePath", "/u/p.png"},
                  {"kind", "file"},     {"fileType", "image/png"}, {"fileSize", 10},
                  {"mimeType", "image/png"}, {"compressionState", "compressed"}};
  // Lacks the three optional keys, and each is handled in its own way: fileSize becomes 0,
  // mimeType becomes null, and compressionState is left out. Both files gain a status that the
  // input does not have.
  const json bare{{"id", "a2"}, {"fileName", "n"}, {"filePath", "/u/n"}, {"kind", "file"}, {"fileType", "x"}};
  struct Case {
    std::string text;
    std::vector<json> files;
    std::optional<UserReasoningMode> mode;
    std::string expected;
  } cases[] = {
      {"abc", {}, std::nullopt, R"({"text":"abc"})"},
      {" a ", {}, UserReasoningMode::Auto, R"({"reasoningMode":"auto","text":" a "})"},
      {"t", {full}, UserReasoningMode::Deep,
       R"({"files":[{"compressionState":"compressed","fileName":"p.png","filePath":"/u/p.png","fileSize":10,)"
       R"("fileType":"image/png","id":"a1","kind":"file","mimeType":"image/png","status":"uploaded"}],)"
       R"("reasoningMode":"deep","text":"t"})"},
      {"t", {bare}, std::nullopt,
       R"({"files":[{"fileName":"n","filePath":"/u/n","fileSize":0,"fileType":"x","id":"a2","kind":"file",)"
       R"("mimeType":null,"status":"uploaded"}],"text":"t"})"},
  };
  // Without files or a mode the record leaves those keys out instead of writing null, and the text
  // keeps its outer blanks.
  for (const auto& c : cases) EXPECT_EQ(build_user_message_record(c.text, c.files, c.mode).dump(), c.expected);
}

}  // namespace
}  // namespace tarvo::runtime::chat
