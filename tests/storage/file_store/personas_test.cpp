// Persona files and the seeding of the built-in personas.
#include <nlohmann/json.hpp>

#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/personas.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

class Personas : public test::StoreTest {
 protected:
  fs::path dir() { return personas_dir(root_); }
  // Splices `version` and `builtin` in as raw JSON, so a caller can pass `1.5` or a quoted
  // `"true"` to get a wrong type. `extra` lands just before the closing brace and must start with
  // its own comma. The two English fields are absent on purpose of the lenient-read test, and
  // `createdAt` is not a date.
  static std::string persona_text(std::string_view version = "1", std::string_view builtin = "true",
                                  std::string_view extra = "") {
    return std::string(R"({"id":"b","version":)") + std::string(version) + R"(,"builtin":)" +
           std::string(builtin) +
           R"(,"name":"n","icon":"i","description":"d","identity":"x","expertise":[],"memoryHints":[],)" +
           R"("linkedCategories":["general"],"createdAt":"not a date","updatedAt":"u")" + std::string(extra) +
           "}";
  }
};

TEST_F(Personas, SeedingWritesTheTableOnceAndNeverTouchesWhatExists) {
  ASSERT_TRUE(seed_builtin_personas(root_));
  const auto table = builtin_personas();
  ASSERT_EQ(table.size(), 8u);
  std::string stamp;
  for (const auto& expected : table) {
    auto p = read_persona_file(dir() / (expected.id + ".json"));
    ASSERT_TRUE(p) << expected.id;
    EXPECT_TRUE(p->builtin);
    EXPECT_EQ(p->version, 1u);
    EXPECT_EQ(p->memory_hints.size(), 5u);
    EXPECT_EQ(p->created_at, p->updated_at);
    // The first row sets the stamp and the other seven must match it, so the time is taken once
    // for the whole seeding and not per file.
    if (stamp.empty()) stamp = p->created_at;
    EXPECT_EQ(p->created_at, stamp) << "one shared time";
  }
  auto legal = read_persona_file(dir() / "legal-advisor.json").value();
  EXPECT_EQ(legal.icon, "\u2696\uFE0F");
  EXPECT_EQ(legal.name, "法务顾问");
  EXPECT_EQ(legal.linked_categories, std::vector<std::string>{"legal"});
  EXPECT_EQ(read_persona_file(dir() / "default.json")->name_en, "General Assistant");
  const std::string written = read_bytes(dir() / "default.json");
  EXPECT_NE(written.find("\n  \"nameEn\": \"General Assistant\",\n"), std::string::npos) << written;
  EXPECT_NE(written.find("通用工作助手"), std::string::npos) << "non-ASCII written as itself";
  EXPECT_FALSE(written.ends_with("\n"));

  // User data survives later seedings; a removed file comes back; the index is left as it is.
  write_bytes(dir() / "hr-expert.json", "not json at all");
  // Only the existence of a file counts: the unparsable `hr-expert.json` stays, while the removed
  // one is written again. The index below lists just `default`, and seeding does not add the
  // restored persona to it.
  fs::remove(dir() / "sales-manager.json");
  write_bytes(dir() / "index.json", R"({"order":["default"],"active":"hr-expert"})");
  ASSERT_TRUE(seed_builtin_personas(root_));
  EXPECT_EQ(read_bytes(dir() / "hr-expert.json"), "not json at all");
  EXPECT_TRUE(read_persona_file(dir() / "sales-manager.json"));
  EXPECT_EQ(read_bytes(dir() / "index.json"), R"({"order":["default"],"active":"hr-expert"})");
  // Replacing an existing file leaves a `.bak` beside it, so its absence shows the index was not
  // rewritten, not even with the same bytes.
  EXPECT_FALSE(exists(dir() / "index.json.bak"));
}

TEST_F(Personas, AFailedRowStopsTheSeedingAndTheOpen) {
  // A non-empty directory takes the name of the temporary file, so the write of this one persona
  // cannot succeed. `default` and `hr-expert` come earlier in the table and are already on disk;
  // the index is written after the personas, so it does not exist yet.
  fs::create_directories(dir() / "finance-analyst.json.tmp" / "blocker");
  auto opened = FileStore::open(root_);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(exists(dir() / "default.json"));
  EXPECT_TRUE(exists(dir() / "hr-expert.json"));
  EXPECT_FALSE(exists(dir() / "finance-analyst.json"));
  EXPECT_FALSE(exists(dir() / "index.json"));
}

TEST_F(Personas, ReadersNameTheFileAndTheStep) {
  struct Case {
    const char* name;
    // No value means the file is not written at all.
    std::optional<std::string> text;
    const char* error;
  };
  // Bytes that are not UTF-8 already fail in the read step. The byte order mark is valid UTF-8, so
  // that case gets through the read and fails in the parse, as do wrong types and the second `id`
  // key.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "Failed to read persona file"},
      {"not_utf8", std::string("\xFF\xFE"), "Failed to read persona file"},
      {"negative_version", persona_text("-1"), "Failed to parse persona file"},
      {"fraction_version", persona_text("1.5"), "Failed to parse persona file"},
      {"string_builtin", persona_text("1", "\"true\""), "Failed to parse persona file"},
      {"bom", "\xEF\xBB\xBF" + persona_text(), "Failed to parse persona file"},
      {"duplicate_key", persona_text("1", "true", R"(,"id":"c")"), "Failed to parse persona file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir() / (std::string(c.name) + ".json");
    if (c.text) write_bytes(path, *c.text);
    auto read = read_persona_file(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
    // The message names only the step, so the underlying reason has to be in the causes.
    EXPECT_FALSE(read.error().causes().empty());
  }
  auto index = read_persona_index(root_);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "Failed to read persona index");
  // The index parses as JSON but lacks `active`; the full error text must name that field.
  write_bytes(dir() / "index.json", R"({"order":[]})");
  index = read_persona_index(root_);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "Failed to parse persona index");
  EXPECT_NE(index.error().full_text().find("active"), std::string::npos);
  // The positional form is read too, and `nobody` is returned although it is not in the order: the
  // reader does not check the active id against anything.
  write_bytes(dir() / "index.json", R"([["a","b"],"nobody"])");
  EXPECT_EQ(read_persona_index(root_).value(), (PersonaIndex{{"a", "b"}, "nobody"}));
}

TEST_F(Personas, LenientReadsAndTheWriteDropsUnknownKeys) {
  const fs::path path = dir() / "a.json";
  write_bytes(path, persona_text("1", "false", R"(,"extra":42)"));
  auto p = read_persona_file(path);
  ASSERT_TRUE(p) << p.error().full_text();
  EXPECT_EQ(p->id, "b") << "the id inside wins over the file name";
  EXPECT_EQ(p->name_en, "");
  EXPECT_EQ(p->created_at, "not a date");
  ASSERT_TRUE(write_persona_file(path, *p));
  const std::string written = read_bytes(path);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  // The missing English name was read as empty and is now written out as an empty string, so a
  // rewrite fills in absent fields while it drops unknown ones.
  EXPECT_NE(written.find("\"nameEn\": \"\""), std::string::npos);
  EXPECT_NE(written.find("\"expertise\": []"), std::string::npos);
  // The backup holds the earlier bytes unchanged, so the dropped `extra` key can still be found
  // there.
  EXPECT_EQ(read_bytes(dir() / "a.json.bak"), persona_text("1", "false", R"(,"extra":42)"));
  // The array form has no keys, so position alone decides: 3 is second, after the id, and comes
  // back as the version.
  auto positional =
      nlohmann::json::array({"p", 3, false, "n", "i", "d", "ne", "de", "x", nlohmann::json::array(),
                             nlohmann::json::array(), nlohmann::json::array({"ops"}), "c", "u"});
  write_bytes(path, positional.dump());
  EXPECT_EQ(read_persona_file(path).value().version, 3u);
}

}  // namespace
}  // namespace tarvo::storage::file_store
