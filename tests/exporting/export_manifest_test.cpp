/*
 * Checks the export manifest in two steps: export_manifest_json turns a filled struct into text,
 * and write_export_manifest lists the staging folder's files and stores the result there as
 * manifest.json. The fixture supplies one sample manifest with an empty file list, so the names
 * and sizes found in the written file must come from the folder itself.
 */
#include "exporting/export_manifest.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_home.h"

namespace tarvo::exporting {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

class ExportManifestFile : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path staging() const { return root() / "staging"; }
  // Holds one missing log, with null size and time and an error text, and one included log with
  // the reverse. The title mixes characters that are special in HTML, of which JSON has to escape
  // only the double quote.
  static ExportManifest manifest() {
    ExportManifest m;
    m.exported_at = "2026-01-02T11:04:05+08:00";
    m.app = {"Tarvel", "1.0.6", "linux", "x86_64"};
    m.conversation = {"c-1", "<T&\"x'>", std::nullopt, std::nullopt, "2026-01-02T03:00:00+00:00"};
    m.logs = {{"raw/vostrand.log", "/l/vostrand.log", std::nullopt, std::nullopt, false, "日志文件不存在。"},
              {"raw/gate.log", "/l/gate.log", 12, "2026-01-02T03:04:05+00:00", true, std::nullopt}};
    return m;
  }
};

TEST_F(ExportManifestFile, ListsEveryStagedFileItselfIncludedWithItsRealSize) {
  // Names of even length get an empty file and the others two bytes, so zero sizes are checked as
  // well: README.txt has 10 characters and stays empty, conversation.html has 17 and gets "x\n".
  for (const char* name :
       {"README.txt", "conversation.html", "diagnostics-summary.html", "raw/messages.jsonl",
        "raw/current-conversation-diagnostics.jsonl", "raw/recent-warn-error.jsonl"})
    write_text_file(staging() / name, std::string(name).size() % 2 == 0 ? "" : "x\n");
  ASSERT_TRUE(write_export_manifest(staging(), manifest()));

  const std::string text = read_text_file(staging() / "manifest.json");
  // The text must stop at the closing brace, without a final line feed.
  EXPECT_NE(text.back(), '\n');
  const json doc = json::parse(text);
  std::vector<std::string> names;
  for (const auto& f : doc.at("files")) {
    names.push_back(f.at("name"));
    // For manifest.json this compares a number stored in the file with the length of that same
    // file. The digits of the size count towards it: going from 999 to 1000 makes the file one
    // byte longer.
    EXPECT_EQ(f.at("sizeBytes").get<std::uint64_t>(),
              fs::file_size(staging() / f.at("name").get<std::string>()))
        << f.at("name");
  }
  // Byte order: upper case before lower case, raw/ after manifest.json.
  EXPECT_EQ(names, (std::vector<std::string>{"README.txt", "conversation.html", "diagnostics-summary.html",
                                             "manifest.json", "raw/current-conversation-diagnostics.jsonl",
                                             "raw/messages.jsonl", "raw/recent-warn-error.jsonl"}));
}

TEST_F(ExportManifestFile, PrettyTextKeepsTheDeclaredOrderAndNulls) {
  ExportManifest m = manifest();
  // Keeps only the missing log, the entry whose size and time must appear as null instead of being
  // left out. The file list stays empty because this function works from the struct alone and
  // reads no folder.
  m.logs.resize(1);
  const std::string text = export_manifest_json(m);
  EXPECT_EQ(text,
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"exportedAt\": \"2026-01-02T11:04:05+08:00\",\n"
            "  \"app\": {\n"
            "    \"name\": \"Tarvel\",\n"
            "    \"version\": \"1.0.6\",\n"
            "    \"platform\": \"linux\",\n"
            "    \"arch\": \"x86_64\"\n"
            "  },\n"
            "  \"conversation\": {\n"
            "    \"id\": \"c-1\",\n"
            "    \"title\": \"<T&\\\"x'>\",\n"
            "    \"workspaceName\": null,\n"
            "    \"workspacePath\": null,\n"
            "    \"updatedAt\": \"2026-01-02T03:00:00+00:00\"\n"
            "  },\n"
            "  \"logs\": [\n"
            "    {\n"
            "      \"name\": \"raw/vostrand.log\",\n"
            "      \"sourcePath\": \"/l/vostrand.log\",\n"
            "      \"sizeBytes\": null,\n"
            "      \"modifiedAt\": null,\n"
            "      \"included\": false,\n"
            "      \"error\": \"日志文件不存在。\"\n"
            "    }\n"
            "  ],\n"
            "  \"files\": []\n"
            "}");
}

TEST_F(ExportManifestFile, AnUnreadableStagingFolderFailsTheWrite) {
  // A regular file stands where the folder should be, so it can neither be listed nor hold a
  // manifest.json.
  write_text_file(root() / "not-a-folder", "x");
  EXPECT_FALSE(write_export_manifest(root() / "not-a-folder", manifest()));
}

}  // namespace
}  // namespace tarvo::exporting
