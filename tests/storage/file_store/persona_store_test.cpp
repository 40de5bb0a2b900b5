/*
 * Exercises a persona store over real files: one JSON document per persona under `personas`, plus
 * an index that holds the listing order and the active id. The fixture opens a `FileStore` with a
 * manual clock, which seeds eight built-in personas, so counts in the tests start from 8. Tests
 * act through the store interface and then check the result on disk, by parsing the index again or
 * by comparing raw bytes where nothing may change. Saves, deletes, activation and imports meet in
 * the index, which the last test also changes from several threads at once.
 */
#include "storage/file_store/persona_store.h"

#include <gtest/gtest.h>

#include "common/async/manual_clock.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/time_text.h"
#include "common/uuid.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

// Builds a non-built-in persona that differs from what the store would fill in itself. Version 3
// tells a saved persona from an imported one, which restarts at 1, and the 2020 stamps show
// whether a save kept or replaced the times. The id is not checked here, so tests can also pass
// unsafe ones.
Persona custom(std::string id) {
  Persona p;
  p.id = std::move(id);
  p.version = 3;
  p.name = "写作助手";
  p.icon = "✍️";
  p.description = "帮你写东西";
  p.name_en = "Writer";
  p.description_en = "Writes";
  p.identity = "你是一位写作助手。";
  p.expertise = {"写作", "校对"};
  p.memory_hints = {"用户偏好：语气"};
  p.linked_categories = {"general"};
  p.created_at = "2020-01-01T00:00:00+00:00";
  p.updated_at = "2020-01-01T00:00:00+00:00";
  return p;
}

class PersonaStore : public test::StoreTest {
 protected:
  // A fatal failure here keeps the test body from running, so tests can use `store_` and
  // `personas_` without a null check. The base set-up runs first because `root_` is needed to open
  // the store.
  void SetUp() override {
    StoreTest::SetUp();
    auto opened = FileStore::open(root_, clock_);
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = *opened;
    personas_ = std::make_shared<FilePersonaStore>(store_);
  }
  // Joins the id without checking it, so it suits only ids the test itself picks.
  fs::path file(std::string_view id) const { return root_ / "personas" / (std::string(id) + ".json"); }
  fs::path index_file() const { return root_ / "personas" / "index.json"; }
  // Parses the index from disk on each call, so it sees what was written and not what a store may
  // hold in memory. A failed read is recorded and yields an empty index, letting the calling test
  // go on to its own checks.
  PersonaIndex index() const {
    auto read = read_persona_index(root_);
    EXPECT_TRUE(read) << read.error().full_text();
    return read.value_or(PersonaIndex{});
  }
  // Goes around the store, which lets a test set up an order that saves would not produce, such as
  // one with repeated or unreadable ids.
  void write_index(const PersonaIndex& index) { ASSERT_TRUE(write_persona_index(root_, index)); }

  // The store's stamps come from this clock: they move only when the test advances it.
  async::ManualClock clock_;
  // Declared after `clock_`, so it is released before the clock it was opened with.
  std::shared_ptr<FileStore> store_;
  // The qualifier is needed: inside the fixture, plain `PersonaStore` names the fixture class and
  // not the store interface.
  std::shared_ptr<file_store::PersonaStore> personas_;
};

// Of six entries three survive: `ghost` has no file, `broken` does not parse, and
// `../personas/default` is refused as an id although the joined path would reach a real file. The
// repeated `default` is listed twice, so listing keeps index order and does not remove duplicates.
TEST_F(PersonaStore, ListingWalksTheIndexAndSkipsWhatCannotBeRead) {
  write_bytes(file("broken"), "{");
  write_index({{"default", "ghost", "broken", "../personas/default", "hr-expert", "default"}, "default"});
  auto listed = personas_->list_personas();
  ASSERT_TRUE(listed) << listed.error().full_text();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "default");
  EXPECT_EQ((*listed)[0].name, "通用工作助手");
  EXPECT_EQ((*listed)[0].name_en, "General Assistant");
  EXPECT_TRUE((*listed)[0].builtin);
  EXPECT_EQ((*listed)[1].id, "hr-expert");
  EXPECT_EQ((*listed)[2].id, "default");
  // The first 20 characters end just inside the second key, which pins `id` as the first key and
  // one starting with `n` right after it.
  EXPECT_EQ(to_json_text(encode((*listed)[1])).substr(0, 20), R"({"id":"hr-expert","n)");

  // One bad persona is skipped, but without an index the whole listing fails; an empty list would
  // look like a store with no personas.
  fs::remove(index_file());
  auto failed = personas_->list_personas();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to read persona index");
}

TEST_F(PersonaStore, SaveAppendsToTheOrderOnceAndStampsTimes) {
  const auto before = clock_.wall_now();
  ASSERT_TRUE(personas_->save_persona(custom("writer")));
  auto first = personas_->get_persona("writer");
  ASSERT_TRUE(first) << first.error().full_text();
  // A new file takes the time of the write for both stamps, whatever the persona carried.
  EXPECT_EQ(first->created_at, first->updated_at);
  auto stamped = parse_rfc3339(first->created_at);
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped + std::chrono::seconds(1), before);
  EXPECT_EQ(first->created_at, format_rfc3339(before)) << "stamped from the store's clock";
  EXPECT_EQ(first->version, 3u);
  EXPECT_FALSE(first->builtin);
  auto order = index().order;
  // Eight seeded personas plus the new one, which goes at the end.
  ASSERT_EQ(order.size(), 9u);
  EXPECT_EQ(order.back(), "writer");

  // Saved again: one entry in the order; the given createdAt is stored as it comes.
  Persona again = custom("writer");
  again.name = "新名字";
  again.created_at = "given";
  // The clock stands still by itself, so without this step both saves would get the same
  // `updated_at` and the inequality below would fail.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(personas_->save_persona(again));
  auto second = personas_->get_persona("writer");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "新名字");
  EXPECT_EQ(second->created_at, "given");
  EXPECT_NE(second->updated_at, first->updated_at);
  EXPECT_EQ(second->updated_at, format_rfc3339(clock_.wall_now()));
  EXPECT_EQ(index().order.size(), 9u);
  EXPECT_EQ(index().active, "default");

  // A built-in persona can be overwritten; it stays built-in and keeps its place.
  Persona hr = *personas_->get_persona("hr-expert");
  hr.identity = "changed";
  ASSERT_TRUE(personas_->save_persona(hr));
  EXPECT_EQ(personas_->get_persona("hr-expert")->identity, "changed");
  EXPECT_EQ(index().order.size(), 9u);
}

TEST_F(PersonaStore, DeleteRefusesBuiltinsAndMovesTheActivePersona) {
  for (const char* builtin : {"default", "hr-expert", "project-manager"}) {
    SCOPED_TRACE(builtin);
    // Raw bytes are kept because a refused delete must not even rewrite the files with equal
    // content in another layout.
    const std::string before_file = read_bytes(file(builtin));
    const std::string before_index = read_bytes(index_file());
    auto deleted = personas_->delete_persona(builtin);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), std::string("Cannot delete builtin persona: ") + builtin);
    EXPECT_EQ(read_bytes(file(builtin)), before_file);
    EXPECT_EQ(read_bytes(index_file()), before_index);
  }

  ASSERT_TRUE(personas_->save_persona(custom("a")));
  ASSERT_TRUE(personas_->save_persona(custom("b")));
  ASSERT_TRUE(personas_->set_active_persona("b"));
  ASSERT_TRUE(personas_->delete_persona("a"));
  EXPECT_FALSE(exists(file("a")));
  // Deleting a persona that is not active leaves the active id alone; only deleting `b`, the
  // active one, moves it to `default`. The order goes from 8 to 10 with the two saves and back to
  // 8.
  EXPECT_EQ(index().active, "b");
  ASSERT_TRUE(personas_->delete_persona("b"));
  EXPECT_EQ(index().active, "default");
  EXPECT_EQ(index().order.size(), 8u);

  const std::string before_index = read_bytes(index_file());
  auto missing = personas_->delete_persona("a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read persona file");
  EXPECT_EQ(read_bytes(index_file()), before_index);
}

TEST_F(PersonaStore, ActivationNeedsAReadableFileButNotAPlaceInTheOrder) {
  auto missing = personas_->set_active_persona("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read persona file");
  // Valid JSON with only an `id` is not enough: activation parses the whole persona, so the
  // missing fields give a parse error and the active id stays `default`.
  write_bytes(file("broken"), R"({"id":"broken"})");
  auto broken = personas_->set_active_persona("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Failed to parse persona file");
  EXPECT_EQ(personas_->active_persona_id().value(), "default");

  // A file that no index lists can become active; the order stays as it was.
  ASSERT_TRUE(write_persona_file(file("loose"), custom("loose")));
  const auto order = index().order;
  ASSERT_TRUE(personas_->set_active_persona("loose"));
  EXPECT_EQ(personas_->active_persona_id().value(), "loose");
  EXPECT_EQ(index().order, order);
  EXPECT_EQ(read_active_persona_id(root_).value(), "loose");
}

TEST_F(PersonaStore, UnsafeIdsAreRefusedBeforeAnyFileIsTouched) {
  // A persona file outside the personas folder that an unchecked id would reach.
  ASSERT_TRUE(write_persona_file(root_ / "outside.json", custom("outside")));
  const std::string index_before = read_bytes(index_file());
  // Each id breaks differently if joined unchecked: `../outside` reaches the file written above,
  // the empty id would give `.json`, and `a/b` would need a folder `a`. The backslash form matters
  // where that character separates paths. The checks after the loop look for exactly these traces.
  for (const char* bad : {"", ".", "..", "../outside", "..\\outside", "a/b"}) {
    SCOPED_TRACE(bad);
    auto got = personas_->get_persona(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind("Invalid persona id: ", 0), 0u) << got.error().message();
    EXPECT_FALSE(load_persona(root_, bad));
    EXPECT_FALSE(personas_->save_persona(custom(bad)));
    EXPECT_FALSE(personas_->delete_persona(bad));
    EXPECT_FALSE(personas_->set_active_persona(bad));
    EXPECT_FALSE(personas_->export_persona(bad));
  }
  EXPECT_TRUE(exists(root_ / "outside.json"));
  EXPECT_EQ(read_bytes(index_file()), index_before);
  EXPECT_FALSE(exists(root_ / "personas" / ".json"));
  EXPECT_FALSE(exists(root_ / "personas" / "a"));
}

TEST_F(PersonaStore, ExportIsTheDocumentByteForByte) {
  Persona p = custom("writer");
  p.memory_hints.clear();
  p.linked_categories.clear();
  ASSERT_TRUE(personas_->save_persona(p));
  auto text = personas_->export_persona("writer");
  ASSERT_TRUE(text) << text.error().full_text();
  auto parsed = parse_json(*text);
  ASSERT_TRUE(parsed);
  const std::string exported_at = (*parsed)["exportedAt"].get<std::string>();
  ASSERT_TRUE(parse_rfc3339(exported_at)) << exported_at;
  // The offset is six characters long, so finding it first at `size() - 6` means the time ends in
  // it. The value is then put into the expected text, as the one part the test does not fix in
  // advance.
  EXPECT_EQ(exported_at.find("+00:00"), exported_at.size() - 6);
  // The `version` here is 1 although the persona was saved with 3, so it belongs to the document
  // and not to the persona. Id, built-in flag, English texts and stamps are left out, empty lists
  // are still written as `[]`, and there is no final newline.
  EXPECT_EQ(*text,
            "{\n"
            "  \"format\": \"tarvo-persona\",\n"
            "  \"version\": 1,\n"
            "  \"exportedAt\": \"" +
                exported_at +
                "\",\n"
                "  \"persona\": {\n"
                "    \"name\": \"写作助手\",\n"
                "    \"icon\": \"✍️\",\n"
                "    \"description\": \"帮你写东西\",\n"
                "    \"identity\": \"你是一位写作助手。\",\n"
                "    \"expertise\": [\n"
                "      \"写作\",\n"
                "      \"校对\"\n"
                "    ],\n"
                "    \"memoryHints\": [],\n"
                "    \"linkedCategories\": []\n"
                "  }\n"
                "}");
}

TEST_F(PersonaStore, ExportThenImportMakesASecondPersonaWithTheSameTexts) {
  ASSERT_TRUE(personas_->save_persona(custom("writer")));
  auto text = personas_->export_persona("writer");
  ASSERT_TRUE(text);
  auto first = personas_->import_persona(*text);
  ASSERT_TRUE(first) << first.error().full_text();
  auto second = personas_->import_persona(*text);
  ASSERT_TRUE(second);
  // The document carries no id, so importing the same text twice must give two personas and not
  // overwrite the first.
  EXPECT_NE(*first, *second);

  const Persona original = *personas_->get_persona("writer");
  for (const auto& id : {*first, *second}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    auto uuid = Uuid::parse(id);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->version(), 4);
    // Printing the parsed value must give the same text back, so the id is already in canonical
    // form.
    EXPECT_EQ(uuid->to_string(), id);
    auto copy = personas_->get_persona(id);
    ASSERT_TRUE(copy) << copy.error().full_text();
    EXPECT_EQ(copy->id, id);
    EXPECT_EQ(copy->name, original.name);
    EXPECT_EQ(copy->icon, original.icon);
    EXPECT_EQ(copy->description, original.description);
    EXPECT_EQ(copy->identity, original.identity);
    EXPECT_EQ(copy->expertise, original.expertise);
    EXPECT_EQ(copy->memory_hints, original.memory_hints);
    EXPECT_EQ(copy->linked_categories, original.linked_categories);
    EXPECT_FALSE(copy->builtin);
    // What the export leaves out starts afresh: version 1 instead of the original's 3, and empty
    // English texts.
    EXPECT_EQ(copy->version, 1u);
    EXPECT_EQ(copy->name_en, "");
    EXPECT_EQ(copy->description_en, "");
    EXPECT_EQ(copy->created_at, copy->updated_at);
  }
  auto order = index().order;
  // Indexes 0 to 7 are the seeded personas and 8 is `writer`, so the imports land at 9 and 10, in
  // the order they were made.
  ASSERT_EQ(order.size(), 11u);
  EXPECT_EQ(order[9], *first);
  EXPECT_EQ(order[10], *second);
  EXPECT_EQ(index().active, "default");
}

TEST_F(PersonaStore, ImportRefusesBadDocumentsWithoutWriting) {
  const std::string persona =
      R"({"name":"n","icon":"i","description":"d","identity":"x","expertise":[],"memoryHints":[],)"
      R"("linkedCategories":[]})";
  // A missing `exportedAt`, a negative version, an incomplete persona, trailing text and a
  // repeated key all fail as bad structure. A well-formed document with another `format`, even one
  // differing only in case, gets a message naming that value. Version 7, an unparsable time and an
  // unknown key are accepted, as is the positional array form.
  struct Case {
    std::string text;
    const char* error;  // nullptr: imported
  } cases[] = {
      {"", "Invalid persona export format"},
      {"{", "Invalid persona export format"},
      {R"({"format":"tarvo-persona","version":1,"persona":)" + persona + "}",
       "Invalid persona export format"},
      {R"({"format":"tarvo-persona","version":-1,"exportedAt":"t","persona":)" + persona + "}",
       "Invalid persona export format"},
      {R"({"format":"tarvo-persona","version":1,"exportedAt":"t","persona":{"name":"n"}})",
       "Invalid persona export format"},
      {R"({"format":"tarvo-persona","version":1,"exportedAt":"t","persona":)" + persona + "} x",
       "Invalid persona export format"},
      {R"({"format":"tarvo-persona","format":"tarvo-persona","version":1,"exportedAt":"t","persona":)" +
           persona + "}",
       "Invalid persona export format"},
      {R"({"format":"Tarvo-Persona","version":1,"exportedAt":"t","persona":)" + persona + "}",
       "Invalid export format: Tarvo-Persona"},
      {R"({"format":"other","version":1,"exportedAt":"t","persona":)" + persona + "}",
       "Invalid export format: other"},
      {R"({"format":"tarvo-persona","version":7,"exportedAt":"not a time","extra":1,"persona":)" + persona +
           "}",
       nullptr},
      {R"(["tarvo-persona",1,"t",["n","i","d","x",["e"],[],[]]])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Read again for each case, since a successful import adds to the index.
    const std::string index_before = read_bytes(index_file());
    auto imported = personas_->import_persona(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(imported) << imported.error().full_text();
      EXPECT_EQ(personas_->get_persona(*imported)->name, "n");
      continue;
    }
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message(), c.error);
    EXPECT_EQ(read_bytes(index_file()), index_before);
  }
}

TEST_F(PersonaStore, ConcurrentChangesDoNotLoseOrderEntries) {
  // A second store object over the same `FileStore`, so a lock kept inside one persona store
  // object would not be enough to protect the index.
  std::shared_ptr<file_store::PersonaStore> other = std::make_shared<FilePersonaStore>(store_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto target = t % 2 == 0 ? personas_ : other;
      // Ids do not collide: thread 3 writes `p30` to `p34`, thread 4 starts at `p40`. That makes 8
      // × 5 = 40 new entries, and two saves that both read the index before either wrote it would
      // leave fewer.
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(target->save_persona(custom("p" + std::to_string(t * 10 + i))));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(index().order.size(), 8u + 40u);
  // The listing skips unreadable files, so 48 here also shows that each saved file parses.
  EXPECT_EQ(personas_->list_personas()->size(), 48u);
}

}  // namespace
}  // namespace tarvo::storage::file_store
