// The process-wide tool catalog: its builtin rows, its lookups, counted registration of outside tools, the
// tool registry's direct insertion, its one-time build and the gateway's view of it.
//
// Scenarios that change the catalog for good (a builtin replaced, an uncounted insertion) or that need a
// catalog nobody has used yet run in a child process of their own, so the other tests see the builtin
// catalog whatever order they run in.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "llm/gateway.h"
#include "runtime/tools/builtin_tool_definitions.h"
#include "runtime/tools/tool_catalog.h"
#include "storage/app_settings.h"

namespace tarvo::runtime::tools {
namespace {

using nlohmann::json;

// The expected attributes of one builtin tool. An empty `timeout` means the entry has no default
// timeout, and `description_bytes` pins the description by its length instead of repeating the
// text.
struct Row {
  std::string_view name;
  std::vector<std::string> capabilities;
  std::uint64_t limit;
  std::optional<std::uint64_t> timeout;
  // Kept as numbers because the catalog stores them so: the three flags hold 0 or 1, while the
  // group ranges from 0 to 3 in these rows.
  std::uint8_t read_only, destructive, exempt, group;
  std::size_t description_bytes;
};

// The row order matters: it is compared unsorted with the builtin names, and other tests index
// into it, such as position 4 for Bash and 9 for TaskOutput. Adding a tool means a row here at its
// place in the builtin order, plus new values for the counts of 35, 34 and 37 used below.
const std::vector<Row>& table() {
  const std::string r = "workspace:read", w = "workspace:write", n = "network";
  static const std::vector<Row> rows = {
      {"Read", {r}, 16000, std::nullopt, 1, 0, 0, 0, 1135},
      {"Glob", {r}, 4000, std::nullopt, 1, 0, 0, 0, 670},
      {"Write", {w}, 8000, std::nullopt, 0, 0, 0, 0, 63},
      {"Edit", {r, w}, 8000, std::nullopt, 0, 0, 0, 0, 127},
      {"Bash", {w}, 8000, 120, 0, 1, 0, 0, 6802},
      {"PowerShell", {w}, 8000, 120, 0, 1, 0, 0, 7675},
      {"Grep", {r}, 8000, std::nullopt, 1, 0, 0, 0, 646},
      {"WebSearch", {n}, 8000, std::nullopt, 0, 0, 0, 0, 33},
      {"Agent", {w}, 8000, std::nullopt, 0, 0, 0, 2, 1872},
      {"TaskOutput", {}, 8000, std::nullopt, 1, 0, 0, 3, 1337},
      {"Skill", {}, 16000, std::nullopt, 1, 0, 1, 3, 904},
      {"AskUserQuestion", {}, 8000, std::nullopt, 1, 0, 0, 3, 864},
      {"TaskCreate", {}, 8000, std::nullopt, 0, 0, 0, 3, 1314},
      {"TaskUpdate", {}, 8000, std::nullopt, 0, 0, 0, 3, 488},
      {"TaskList", {}, 8000, std::nullopt, 1, 0, 0, 3, 213},
      {"TaskGet", {}, 8000, std::nullopt, 1, 0, 0, 3, 86},
      {"TaskClaim", {}, 8000, std::nullopt, 0, 0, 0, 3, 106},
      {"TaskStop", {}, 8000, std::nullopt, 0, 0, 0, 3, 87},
      {"TeamCreate", {}, 8000, std::nullopt, 0, 0, 0, 3, 373},
      {"TeamDelete", {}, 8000, std::nullopt, 0, 0, 0, 3, 701},
      {"TeamSwitch", {}, 8000, std::nullopt, 0, 0, 0, 3, 276},
      {"TeammateStop", {}, 8000, std::nullopt, 0, 0, 0, 3, 408},
      {"SendMessage", {}, 8000, std::nullopt, 0, 0, 0, 3, 517},
      {"WriteMemory", {}, 8000, std::nullopt, 0, 0, 0, 3, 962},
      {"SearchMemory", {}, 8000, std::nullopt, 1, 0, 0, 3, 468},
      {"create_agenda_item", {}, 8000, std::nullopt, 0, 0, 0, 0, 1054},
      {"list_agenda_items", {}, 8000, std::nullopt, 1, 0, 0, 0, 120},
      {"update_agenda_item", {}, 8000, std::nullopt, 0, 0, 0, 0, 90},
      {"cancel_agenda_item", {}, 8000, std::nullopt, 0, 1, 0, 0, 79},
      {"skip_occurrence", {}, 8000, std::nullopt, 0, 0, 0, 0, 60},
      {"list_agenda_occurrences", {}, 8000, std::nullopt, 1, 0, 0, 0, 82},
      {"RefreshSkills", {}, 8000, std::nullopt, 0, 0, 0, 3, 359},
      {"ImageTask", {n, r, w}, 12000, 300, 0, 1, 0, 1, 485},
      {"SkillMarketSearch", {n}, 8000, std::nullopt, 1, 0, 0, 3, 1178},
      {"SkillMarketInstall", {n}, 4000, 180, 0, 1, 0, 3, 660},
  };
  return rows;
}

// Keeps the order of the rows; callers that compare with the live catalog's listing sort both
// sides first.
std::vector<std::string> table_names() {
  std::vector<std::string> names;
  for (const auto& row : table()) names.emplace_back(row.name);
  return names;
}

// Takes its argument by value, so the caller's list keeps its order. Duplicates survive the sort,
// which lets a comparison catch a name listed twice.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Builds an entry like those of outside tools: default attributes, the single capability `mcp`,
// and a schema with one string property. The schema doesn't depend on the arguments, so two
// entries with different descriptions still have equal schemas.
ToolCatalogEntry mcp_entry(std::string name, std::string description) {
  ToolCatalogEntry entry;
  // Assigning through the base reference fills only the metadata part of the entry; the schema is
  // a field of the derived type and is set separately.
  static_cast<ToolCatalogEntryMeta&>(entry) =
      catalog_entry_with_capability(new_catalog_tool_entry(name, description), kMcpCapability);
  entry.input_schema = json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
  return entry;
}

// Runs `scenario` in a fresh copy of this test program and expects it to return true.
template <typename Scenario>
void in_fresh_process(Scenario scenario) {
  // This style re-executes the program for the child instead of only forking it. A plain fork
  // would inherit whatever catalog the parent had already built or changed, and the tests that
  // need an unused catalog would fail.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The scenario's result travels only through the exit status, 0 for true and 1 for false.
  // `_Exit` skips static destructors and exit handlers, so stderr is flushed by hand first.
  EXPECT_EXIT(
      {
        const bool ok = scenario();
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Stands in for EXPECT inside a child process, where a failed EXPECT wouldn't change the exit
// status. It prints which condition failed and returns it, so callers fold it into `ok` with `&=`
// and later checks still run.
bool check(bool condition, const char* what) {
  if (!condition) std::fprintf(stderr, "failed: %s\n", what);
  return condition;
}

TEST(ToolCatalog, BuiltinEntriesCarryTheAttributesOfTheirRows) {
  // Compared without sorting: the builtin names have a fixed order, not just fixed members.
  EXPECT_EQ(builtin_tool_names(), table_names());
  for (const auto& row : table()) {
    SCOPED_TRACE(std::string(row.name));
    auto meta = lookup_catalog_tool_meta(row.name);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->name, row.name);
    EXPECT_EQ(meta->display_name, row.name);
    EXPECT_EQ(meta->capabilities, row.capabilities);
    EXPECT_EQ(meta->result_size_limit, row.limit);
    EXPECT_EQ(meta->default_timeout_secs, row.timeout);
    EXPECT_EQ(meta->read_only, row.read_only);
    EXPECT_EQ(meta->destructive, row.destructive);
    EXPECT_EQ(meta->exempt_from_result_projection, row.exempt);
    EXPECT_EQ(meta->tool_group, row.group);
    // `size()` counts UTF-8 bytes, so one Chinese character in a description usually adds three.
    // Any edit to a description that changes its length must change the row too.
    EXPECT_EQ(meta->description.size(), row.description_bytes);
    // The full entry is the same ten fields plus an object schema.
    auto full = lookup_catalog_tool_entry(row.name);
    ASSERT_TRUE(full);
    // The cast compares only the metadata part, since the metadata lookup returns no schema.
    EXPECT_EQ(static_cast<const ToolCatalogEntryMeta&>(*full), *meta);
    EXPECT_EQ(full->input_schema->value("type", ""), "object");
  }
}

TEST(ToolCatalog, TheBuiltCatalogHoldsExactlyTheBuiltinNames) {
  // In a fresh process: the registry's tests add their tools to the process-wide catalog for good.
  in_fresh_process([] {
    // Both sides are sorted because this test promises nothing about the listing's order, only
    // that no name is missing, extra or repeated.
    bool ok = check(sorted(list_catalog_tool_names()) == sorted(table_names()), "exactly the builtin names");
    // The fresh builtin entries are what the catalog was built from.
    const auto fresh = builtin_tool_catalog_entries();
    // These entries are built anew by the call, so comparing them with the looked-up ones also
    // covers schemas, which the row table doesn't hold.
    ok &= check(fresh.size() == 35u, "35 builtin entries");
    for (const auto& entry : fresh)
      ok &=
          check(lookup_catalog_tool_entry(entry.name) == entry, ("the built entry of " + entry.name).c_str());
    return ok;
  });
}

// Lookups neither fold case nor trim spaces, and an empty name is simply not found.
TEST(ToolCatalog, LookupsMatchExactNamesOnly) {
  for (const char* name : {"read", "READ", "Read ", " Read", "", "bash", "powershell", "mcp__none__tool"}) {
    EXPECT_FALSE(lookup_catalog_tool_meta(name)) << "'" << name << "'";
    EXPECT_FALSE(lookup_catalog_tool_entry(name)) << "'" << name << "'";
  }
}

TEST(ToolCatalog, LookupsHandOutIndependentCopies) {
  auto entry = lookup_catalog_tool_entry("Grep");
  ASSERT_TRUE(entry);
  // A copy taken before the edits below, so it still shows what the catalog should answer
  // afterwards.
  const auto original = *entry;
  entry->description = "changed";
  entry->capabilities.push_back("network");
  // A schema is immutable and shared: a copy changes by taking another one.
  nlohmann::json schema = entry->input_schema.get();
  // `schema` is a private copy, so the erased property disappears from it alone; the shared schema
  // behind the catalog's entry keeps `pattern`.
  schema["properties"].erase("pattern");
  entry->input_schema = std::move(schema);
  EXPECT_EQ(lookup_catalog_tool_entry("Grep"), original);
}

// Registrations of one name are counted, and each withdrawal takes one off. The test runs in the
// shared process, so it must withdraw as often as it registers.
TEST(ToolCatalog, RegistrationIsCountedAndTheFirstEntryStays) {
  const std::string name = "mcp__files__search";
  const auto names_before = sorted(list_catalog_tool_names());
  register_catalog_tool(mcp_entry(name, "first"));
  register_catalog_tool(mcp_entry(name, "second"));
  auto meta = lookup_catalog_tool_meta(name);
  ASSERT_TRUE(meta);
  // The second registration only raised the count to 2; its description was dropped.
  EXPECT_EQ(meta->description, "first");
  EXPECT_EQ(meta->capabilities, (std::vector<std::string>{"mcp"}));

  struct Step {
    bool returns_entry;
    bool present_after;
  };
  // Traces the count from 2. The first withdrawal leaves 1, returns nothing and keeps the name;
  // the second reaches 0, returns the entry and removes the name; the third finds nothing left to
  // withdraw.
  for (const auto [returns_entry, present_after] :
       {Step{false, true}, Step{true, false}, Step{false, false}}) {
    auto removed = unregister_catalog_tool(name);
    EXPECT_EQ(removed.has_value(), returns_entry);
    if (removed) {
      EXPECT_EQ(removed->description, "first");
      // The description passed here is irrelevant, as only the schema is compared.
      EXPECT_EQ(removed->input_schema, mcp_entry(name, "").input_schema);
    }
    EXPECT_EQ(lookup_catalog_tool_entry(name).has_value(), present_after);
  }
  // Once withdrawn, the name starts over: a new first registration decides again.
  register_catalog_tool(mcp_entry(name, "again"));
  EXPECT_EQ(lookup_catalog_tool_meta(name)->description, "again");
  EXPECT_TRUE(unregister_catalog_tool(name));
  // The names are back to what they were, so tests that run later in this process aren't affected.
  EXPECT_EQ(sorted(list_catalog_tool_names()), names_before);
}

// Builtin entries were never registered through the counted path, so withdrawing one returns
// nothing and leaves it in place. `read` is an unknown name because matching is case-sensitive.
TEST(ToolCatalog, UnregisteringBuiltinOrUnknownNamesChangesNothing) {
  const auto names_before = sorted(list_catalog_tool_names());
  for (const char* name : {"Read", "Bash", "mcp__never__registered", "read"})
    EXPECT_FALSE(unregister_catalog_tool(name));
  EXPECT_TRUE(lookup_catalog_tool_entry("Read"));
  EXPECT_EQ(sorted(list_catalog_tool_names()), names_before);
}

// Runs in a child because the loss of the builtin entry is permanent and would break the tests
// that look up `Read`.
TEST(ToolCatalog, RegisteringOverABuiltinReplacesItForGood) {
  in_fresh_process([] {
    register_catalog_tool(mcp_entry("Read", "remote read"));
    auto meta = lookup_catalog_tool_meta("Read");
    // The limit shows that the whole entry was replaced, not just its description: the builtin
    // `Read` has 16000, a new entry the default 8000.
    bool ok = check(meta && meta->description == "remote read" && meta->result_size_limit == 8000 &&
                        meta->capabilities == std::vector<std::string>{"mcp"},
                    "the registered entry replaces the builtin one");
    auto removed = unregister_catalog_tool("Read");
    ok &= check(removed && removed->description == "remote read", "withdrawing answers the registered entry");
    ok &= check(!lookup_catalog_tool_entry("Read"), "the builtin entry does not come back");
    // 35 builtin names less `Read`; the registration added no name because it took over an
    // existing one.
    ok &= check(list_catalog_tool_names().size() == 34, "34 names remain");
    return ok;
  });
}

TEST(ToolCatalog, TheRegistrysDirectInsertionIsNotCounted) {
  in_fresh_process([] {
    // Only metadata is passed in, so the catalog supplies the schema itself, which the next check
    // pins to an object without properties.
    auto inserted = insert_catalog_tool_if_absent(new_catalog_tool_entry("LocalTool", "does a thing"));
    bool ok = check(inserted, "a missing name is inserted");
    auto entry = lookup_catalog_tool_entry("LocalTool");
    ok &= check(entry && to_json_text(entry->input_schema) == R"({"properties":{},"type":"object"})",
                "with the empty object schema");
    // Withdrawal acts on counted registrations alone. This name has none, so the call returns
    // nothing and the entry stays.
    ok &= check(!unregister_catalog_tool("LocalTool") && lookup_catalog_tool_entry("LocalTool"),
                "unregistration leaves it in place");
    // A present name is left alone, builtin or not.
    ok &= check(!insert_catalog_tool_if_absent(new_catalog_tool_entry("Read", "other")), "Read is present");
    // 1135 is the description length in the `Read` row, far from the 5 bytes of `other`, so a
    // replaced entry would show.
    ok &= check(lookup_catalog_tool_meta("Read")->description.size() == 1135, "Read keeps its entry");
    ok &= check(!insert_catalog_tool_if_absent(new_catalog_tool_entry("LocalTool", "again")),
                "LocalTool is present");
    ok &= check(lookup_catalog_tool_meta("LocalTool")->description == "does a thing",
                "LocalTool keeps its entry");
    // A later counted registration of the same name takes over and its withdrawal removes the name.
    register_catalog_tool(mcp_entry("LocalTool", "remote"));
    // Unlike a second registration, which keeps the first entry, the first counted registration
    // overrides an entry that was inserted without a count.
    ok &= check(lookup_catalog_tool_meta("LocalTool")->description == "remote", "registration replaces it");
    // The inserted entry isn't restored, just as a replaced builtin isn't: once the count reaches
    // 0 the name is gone.
    ok &= check(unregister_catalog_tool("LocalTool") && !lookup_catalog_tool_entry("LocalTool"),
                "withdrawal removes the name");
    return ok;
  });
}

TEST(ToolCatalog, TwoThreadsMeetTheFirstBuild) {
  in_fresh_process([] {
    // Must come before any catalog call in the scenario, since the first use triggers the build. A
    // nonzero count here would mean the race below tests nothing.
    bool ok = check(detail::builtin_catalog_build_count() == 0, "nothing has used the catalog yet");
    // Both threads block until the second one arrives, which brings their first catalog calls as
    // close together as possible.
    std::latch start(2);
    std::vector<std::string> seen[2];
    auto first_use = [&](int i) {
      start.arrive_and_wait();
      seen[i] = list_catalog_tool_names();
      // A name that can't be looked up adds an extra string to this thread's list, so the check on
      // 35 names fails. Each thread writes only its own element of `seen`, which needs no lock.
      for (const auto& name : builtin_tool_names())
        if (!lookup_catalog_tool_entry(name)) seen[i].push_back("missing " + name);
    };
    std::thread a(first_use, 0), b(first_use, 1);
    a.join();
    b.join();
    // Read after both joins, so the count is final. Two would mean each thread built a catalog of
    // its own.
    ok &= check(detail::builtin_catalog_build_count() == 1, "one build");
    // The size is checked for the first list only; equality with the second covers the other.
    ok &= check(seen[0].size() == 35 && sorted(seen[0]) == sorted(seen[1]), "both see the same 35 entries");
    return ok;
  });
}

// A new entry takes its name as display name too, and the given text as description. Everything
// else stays as a default-constructed entry has it, including the limit of 8000, no timeout and no
// capabilities.
TEST(ToolCatalog, NewEntriesStartFromTheDefaults) {
  auto entry = new_catalog_tool_entry("Glob", kGlobFallbackDescription);
  ToolCatalogEntryMeta expected;
  expected.name = "Glob";
  expected.display_name = "Glob";
  expected.description = "Search files";
  EXPECT_EQ(entry, expected);
  EXPECT_EQ(entry.result_size_limit, 8000u);
  EXPECT_FALSE(entry.default_timeout_secs);
  EXPECT_TRUE(entry.capabilities.empty());

  auto with_key = catalog_entry_with_capability(entry, "network");
  EXPECT_EQ(with_key.capabilities, (std::vector<std::string>{"network"}));
  // The key replaces whatever list the entry had.
  with_key.capabilities = {"workspace:read", "workspace:write"};
  EXPECT_EQ(catalog_entry_with_capability(with_key, "mcp").capabilities, (std::vector<std::string>{"mcp"}));
}

TEST(ToolCatalog, AToolsEntryIsTheCatalogsElseItsFallback) {
  // A name the catalog holds answers the catalog's entry whatever the fallback; any other name, even one
  // differing only in case, answers a fresh entry of the name and the fallback text.
  for (const char* name : {"Glob", "Agent", "TaskStop"}) {
    // Compares a plain entry with an optional one, so a name missing from the catalog fails the
    // check instead of matching by accident.
    EXPECT_EQ(catalog_tool_meta_or(name, "unused"), lookup_catalog_tool_meta(name)) << name;
  }
  struct Row {
    const char* name;
    const char* fallback;
  };
  // `glob` differs from a catalog name only in case and still gets the fallback; an empty fallback
  // text is kept as it is.
  for (const Row& row : {Row{"glob", "Search files"}, Row{"NoSuchTool", ""}, Row{"mcp__none__tool", "x"}}) {
    EXPECT_EQ(catalog_tool_meta_or(row.name, row.fallback), new_catalog_tool_entry(row.name, row.fallback))
        << row.name;
  }
}

TEST(ToolCatalog, TheGatewaysDefinitionsViewTheWholeCatalog) {
  // In a fresh process: the registry's tests add their tools to the process-wide catalog for good.
  in_fresh_process([] {
    auto definitions = builtin_tool_definitions();
    bool ok = check(definitions.size() == 35u, "one definition per builtin entry");
    // `ok` in the condition does two jobs. It skips the loop when the number of definitions is
    // wrong, which keeps `table()[i]` in range, and it stops at the first mismatch.
    for (std::size_t i = 0; ok && i < definitions.size(); ++i) {
      const auto entry = lookup_catalog_tool_entry(table()[i].name);
      // `data()` is usable as a C string here because each row's name views a whole string
      // literal, which ends in a null byte.
      ok &= check(entry.has_value(), table()[i].name.data());
      ok &= check(entry && definitions[i].name == entry->name &&
                      definitions[i].description == entry->description &&
                      definitions[i].parameters == entry->input_schema,
                  ("the definition of " + std::string(table()[i].name)).c_str());
    }
    ok &= check(definitions.size() > 4 && definitions[4].name == "Bash", "Bash fifth");

    // Entries present at the time of the call come after the builtin ones.
    register_catalog_tool(mcp_entry("mcp__b__t", "b"));
    // Registered after `mcp__b__t` on purpose: the definitions must list it first, which shows
    // that outside tools are sorted by name and not by time of registration.
    register_catalog_tool(mcp_entry("mcp__a__t", "a"));
    definitions = builtin_tool_definitions();
    ok &= check(definitions.size() == 37u, "two more definitions");
    // The size is tested again because a failed `check` doesn't stop the scenario, and indexes 35
    // and 36 must not be read from a shorter list.
    ok &= check(definitions.size() == 37u && definitions[35].name == "mcp__a__t" &&
                    definitions[36].name == "mcp__b__t",
                "the registered ones after the builtin ones, by name");
    ok &= check(unregister_catalog_tool("mcp__a__t").has_value(), "mcp__a__t withdrawn");
    ok &= check(unregister_catalog_tool("mcp__b__t").has_value(), "mcp__b__t withdrawn");
    return ok;
  });
}

TEST(ToolCatalog, TheInstalledCatalogIsTheGatewaysDefaultList) {
  // In a fresh process, so that the gateway has seen no catalog yet and no registered tool is in this one.
  in_fresh_process([] {
    auto settings = storage::default_app_settings();
    settings.primary_api_key = "sk-setting";
    const auto config = llm::resolve_provider_config(llm::TaskKind::General, settings);
    // Builds a new request on each call from the same settings and configuration, so the only
    // difference between the two calls below is the catalog installed in between.
    const auto request = [&] {
      return llm::build_model_request({}, config, true, std::nullopt, std::nullopt, std::nullopt, 10,
                                      settings, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    };
    bool ok = check(request().tools.empty(), "no default list before the runtime installs its catalog");

    // What the runtime does at start: a request given no tools of its own then offers every catalog entry,
    // "Bash" and "PowerShell" included, with its schema.
    install_builtin_tool_catalog();
    // Called again after the install; the request made earlier isn't updated by it.
    const auto tools = request().tools;
    ok &= check(tools.size() == 35u, "every builtin entry");
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool.name);
    ok &= check(std::find(names.begin(), names.end(), "Bash") != names.end(), "Bash offered");
    ok &= check(std::find(names.begin(), names.end(), "PowerShell") != names.end(), "PowerShell offered");
    ok &= check(!names.empty() && names.front() == "Read", "Read first");
    // Index 9 is TaskOutput, the tenth row. The size test comes first so that a short list fails
    // the check instead of being read past its end.
    ok &= check(
        tools.size() > 9 &&
            to_json_text(tools[9].parameters) ==
                R"({"properties":{"offset":{"default":0,"description":"起始行偏移（默认 0）","minimum":0,"type":"integer"},)"
                R"("task_id":{"description":"后台任务 ID（Agent 返回 agent_id；Bash/PowerShell 返回 task_id）","type":"string"}},)"
                R"("required":["task_id"],"type":"object"})",
        "TaskOutput's schema");
    return ok;
  });
}

TEST(ToolCatalog, DumpLinesCarryEveryFieldInOrder) {
  // The entry's own fields follow a fixed order, while the keys inside the schema are
  // alphabetical. A missing timeout is written as null, not left out, and the Chinese text stays
  // unescaped.
  EXPECT_EQ(
      to_json_text(catalog_entry_to_json(*lookup_catalog_tool_entry("TaskStop"))),
      R"({"name":"TaskStop","display_name":"TaskStop",)"
      R"("description":"终止一个正在后台运行的任务（Agent/Bash/PowerShell 均使用 task_id）。","capabilities":[],)"
      R"("result_size_limit":8000,"default_timeout_secs":null,"read_only":0,"destructive":0,)"
      R"("exempt_from_result_projection":0,"tool_group":3,"input_schema":{"properties":{"task_id":)"
      R"({"description":"后台任务 ID（Agent 返回 agent_id；Bash/PowerShell 返回 task_id）","type":"string"},)"
      R"("task_type":{"description":"可选任务类型。通常无需传；local_shell 是 local_bash 的兼容别名。",)"
      R"("enum":["local_agent","local_bash","local_shell"],"type":"string"}},"required":["task_id"],)"
      R"("type":"object"}})");
  const auto image = catalog_entry_to_json(*lookup_catalog_tool_entry("ImageTask"));
  EXPECT_EQ(image["default_timeout_secs"], 300);
  // Capabilities keep the order of the entry's list, the same as in the ImageTask row.
  EXPECT_EQ(to_json_text(image["capabilities"]), R"(["network","workspace:read","workspace:write"])");
}

}  // namespace
}  // namespace tarvo::runtime::tools
