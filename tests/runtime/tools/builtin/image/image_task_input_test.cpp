// The ImageTask tool's input: the object and array forms with their aliases, the checks in their order
// with their texts, and the permission pre-check over the images' paths and file ids.
#include "runtime/tools/builtin/image/image_task_input.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "common/async/block_on.h"
#include "runtime/tools/builtin/image/image_task_harness.h"
#include "runtime/tools/builtin/image/image_task_tool.h"
#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime::tools::builtin::image {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_text;
using testing::kConversation;

// Texts and parsed values are tested straight through read_image_task_input; the permission
// pre-check and whole calls go through a tool built over the harness's signed-in state.
class ImageTaskInput : public testing::ImageTaskHarness {
 protected:
  // An accepted input answers "(read)", which matches no expected error, so a bad case let through
  // fails the comparison instead of reaching for an absent error.
  static std::string read_error(const json& input) {
    auto read = read_image_task_input(input);
    return read ? std::string("(read)") : tool_error_text(read.error());
  }
  PermissionCheck precheck(json input) {
    ImageTaskTool tool(state());
    return run(tool.check_permissions(std::move(input), context_));
  }
  // update replaces whole top-level keys and merges nothing below them: create({{"instruction",
  // ""}}) keeps the action image.create and swaps only the instruction.
  static json create(json extra = json::object()) {
    json input = {{"action", "image.create"}, {"instruction", "a red fox"}};
    input.update(extra);
    return input;
  }
};

constexpr const char* kPrefix = "input validation error for tool 'ImageTask': ";

// Inputs that break two rules pin which one is reported. image.paint with a blank instruction
// names the action; an edit with neither instruction nor images names the instruction; count 11
// with format PNG names the count, and PNG with quality medium names the format. A bad output is
// reported before a broken image. Images are then checked one after the other, each in full: a bad
// role in image 0 is reported before the missing path of image 1. The index in the texts counts
// from zero.
TEST_F(ImageTaskInput, ChecksRunInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    json input;
    std::string message;
  } cases[] = {
      {"CapitalisedAction",
       {{"action", "Image.Create"}, {"instruction", "x"}},
       "unsupported action: Image.Create; expected image.create, image.edit, or image.variation"},
      {"ActionBeforeInstruction",
       {{"action", "image.paint"}, {"instruction", "  "}},
       "unsupported action: image.paint; expected image.create, image.edit, or image.variation"},
      {"SpacesOnlyInstruction", create({{"instruction", " \t\n "}}), "instruction is required"},
      {"InstructionBeforeImages", {{"action", "image.edit"}, {"instruction", ""}}, "instruction is required"},
      {"EditWithoutImages",
       {{"action", "image.edit"}, {"instruction", "x"}},
       "image.edit requires at least one input image"},
      {"VariationWithEmptyList",
       {{"action", "image.variation"}, {"instruction", "x"}, {"input_images", json::array()}},
       "image.variation requires at least one input image"},
      {"CountZero", create({{"output", {{"count", 0}}}}), "output.count must be 1..10"},
      {"CountEleven", create({{"output", {{"count", 11}, {"format", "PNG"}}}}), "output.count must be 1..10"},
      {"CapitalFormat", create({{"output", {{"format", "PNG"}, {"quality", "medium"}}}}),
       "output.format must be png, jpeg, jpg, or webp; got PNG"},
      {"MediumQuality", create({{"output", {{"quality", "medium"}}}}),
       "output.quality must be standard or high; got medium"},
      {"OutputBeforeImages",
       create({{"output", {{"quality", "low"}}}, {"input_images", {{{"role", "mask"}}}}}),
       "output.quality must be standard or high; got low"},
      {"RoleWithoutPathOrId", create({{"input_images", {{{"role", "source"}}}}}),
       "input_images[0] requires file_path or file_id"},
      {"BlankPathAndId",
       create({{"input_images", {{{"file_path", "a.png"}}, {{"file_path", " "}, {"file_id", ""}}}}}),
       "input_images[1] requires file_path or file_id"},
      {"CapitalRole", create({{"input_images", {{{"file_path", "a.png"}, {"role", "Source"}}}}}),
       "input_images[0].role is unsupported: Source"},
      {"FirstBrokenImageWins",
       create({{"input_images", {{{"file_id", "f"}, {"role", "style"}}, {{"role", "mask"}}}}}),
       "input_images[0].role is unsupported: style"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.input), kPrefix + c.message);
  }
}

// These fail on shape or type, before the value checks above come into play, and so carry "invalid
// input: ". A count of 2.0 is refused although it is whole, because it is a JSON float; 4294967296
// is 2^32, one more than 32 unsigned bits hold. A key given together with its alias is refused
// even when both values are the same, as with the two image lists.
TEST_F(ImageTaskInput, MalformedInputIsInvalid) {
  const json image = {{"file_path", "a.png"}};
  struct Case {
    const char* name;
    json input;
  } cases[] = {
      {"FloatCount", create({{"output", {{"count", 2.0}}}})},
      {"NegativeWidth", create({{"output", {{"width", -1}}}})},
      {"StringHeight", create({{"output", {{"height", "20"}}}})},
      {"CountBeyond32Bits", create({{"output", {{"count", 4294967296ull}}}})},
      {"NullImages", create({{"input_images", nullptr}})},
      {"NullOutput", create({{"output", nullptr}})},
      {"ImagesNotAList", create({{"input_images", image}})},
      {"OutputAString", create({{"output", "png"}})},
      {"ListAndItsAlias", create({{"input_images", {image}}, {"inputImages", {image}}})},
      {"PathAndItsAlias", create({{"input_images", {{{"file_path", "a.png"}, {"path", "b.png"}}}}})},
      {"IdAndItsAlias", create({{"input_images", {{{"file_id", "a"}, {"fileId", "b"}}}}})},
      {"WeightAsText", create({{"input_images", {{{"file_path", "a.png"}, {"weight", "high"}}}}})},
      {"MissingInstruction", {{"action", "image.create"}}},
      {"MissingAction", {{"instruction", "x"}}},
      {"ActionNotText", {{"action", 5}, {"instruction", "x"}}},
      {"AString", "image.create"},
      {"ANumber", 3},
      {"ShortArray", json::array({"image.create"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // rfind with position 0 can match only at the start, so this is a prefix test; the detail
    // after "invalid input: " is left open and printed on failure.
    EXPECT_EQ(read_error(c.input).rfind(std::string(kPrefix) + "invalid input: ", 0), 0u)
        << read_error(c.input);
  }
}

TEST_F(ImageTaskInput, AliasesArraysAndDefaultsRead) {
  // camelCase aliases and "path", unknown keys ignored; create accepts images too.
  auto aliased = read_image_task_input(
      create({{"inputImages",
               {{{"filePath", "in/a.png"}, {"fileId", "f1"}, {"mimeType", "image/png"}, {"weight", 0.5}},
                {{"path", "b.jpg"}, {"role", "mask"}, {"extra", true}}}},
              {"output", {{"aspectRatio", "16:9"}, {"count", 10}, {"format", "jpg"}, {"quality", "high"}}},
              {"unknown", {1, 2}}}));
  ASSERT_TRUE(aliased) << tool_error_text(aliased.error());
  ASSERT_EQ(aliased->input_images.size(), 2u);
  // The role left out stays absent at this stage; filling in "source" is left to the building of
  // the request.
  EXPECT_EQ(aliased->input_images[0], (ToolInputImage{"in/a.png", "f1", std::nullopt, "image/png", 0.5}));
  EXPECT_EQ(aliased->input_images[1],
            (ToolInputImage{"b.jpg", std::nullopt, "mask", std::nullopt, std::nullopt}));
  EXPECT_EQ(aliased->output, (ImageTaskOutputInput{10, "16:9", std::nullopt, std::nullopt, "jpg", "high"}));

  // The positional forms, with nulls as absent inside an image and an output.
  auto positional = read_image_task_input(json::array({"image.edit",
                                                       "make it blue",
                                                       {{"a.png", nullptr, "reference", nullptr, 2}},
                                                       {2, nullptr, 640, 480, "webp"}}));
  // An image reads as path, file id, role, type, weight, so the 2 in fifth place becomes the
  // weight 2.0.
  ASSERT_TRUE(positional) << tool_error_text(positional.error());
  EXPECT_EQ(positional->action, "image.edit");
  EXPECT_EQ(positional->input_images,
            (std::vector<ToolInputImage>{{"a.png", std::nullopt, "reference", std::nullopt, 2.0}}));
  // The output array has five items where the object has six fields: the quality at the end may be
  // left off and stays absent, as does the null aspect ratio in second place.
  EXPECT_EQ(positional->output, (ImageTaskOutputInput{2, std::nullopt, 640, 480, "webp", std::nullopt}));

  // Missing list and output: empty and all defaults; a null inside an image counts as absent.
  auto bare = read_image_task_input(create());
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->input_images.empty());
  EXPECT_EQ(bare->output, ImageTaskOutputInput{});
  // Only nulls inside an image are forgiven; a null in place of the whole list is refused, as the
  // malformed cases show.
  EXPECT_TRUE(
      read_image_task_input(create({{"input_images", {{{"file_path", nullptr}, {"file_id", "f"}}}}})));
}

TEST_F(ImageTaskInput, FailedChecksSendAndWriteNothing) {
  // Goes through the whole call, not just the reader, to show that a refused count stops it before
  // the service is contacted or an output folder appears in the workspace.
  auto answer = call(create({{"output", {{"count", 11}}}}));
  EXPECT_EQ(error_text(answer), std::string(kPrefix) + "output.count must be 1..10");
  EXPECT_TRUE(route_.requests().empty());
  EXPECT_FALSE(fs::exists(workspace_ / "generated"));
}

TEST_F(ImageTaskInput, SlotsAndCatalogEntry) {
  ImageTaskTool tool(state());
  EXPECT_EQ(tool.name(), "ImageTask");
  EXPECT_FALSE(tool.flag_a());
  EXPECT_TRUE(tool.flag_b());
  EXPECT_FALSE(tool.is_concurrency_safe(create()));
  EXPECT_FALSE(tool.flag_c());
  EXPECT_TRUE(tool.flag_d());
  EXPECT_TRUE(tool.cancellation_flag());
  EXPECT_FALSE(tool.context_modifier().has_value());
  const auto entry = run(tool.catalog_entry());
  EXPECT_EQ(entry, *lookup_catalog_tool_meta("ImageTask"));
  EXPECT_EQ(entry.default_timeout_secs, std::optional<std::uint64_t>(300));

  // Without a catalog entry of its name the tool answers a fresh one; the entry is put back after.
  auto saved = lookup_catalog_tool_entry("ImageTask");
  ASSERT_TRUE(saved);
  register_catalog_tool(*saved);
  ASSERT_TRUE(unregister_catalog_tool("ImageTask"));
  // EXPECT and not ASSERT, since a mismatch must not return from the test before the entry is
  // registered again; the catalog is reached through free functions, so other tests in the process
  // would find it missing.
  EXPECT_EQ(run(tool.catalog_entry()), new_catalog_tool_entry("ImageTask", "Create or edit images"));
  register_catalog_tool(*saved);
  EXPECT_EQ(run(tool.catalog_entry()), entry);
}

// Three kinds of path drive the answers: one inside the workspace passes, one outside it with no
// grant asks, and one under a deny rule is denied although it lies in the workspace.
TEST_F(ImageTaskInput, PrecheckJudgesEachPathAndFileId) {
  const std::string inside = put_in_workspace("in/a.png", testing::png_bytes()).string();
  const std::string unauthorised = "/opt/tarvo-image-test-missing/b.png";
  const std::string denied = (workspace_ / "secret" / "c.png").string();
  // The harness holds the context as const, so the rule goes into a changed copy; precheck reads
  // context_ at each call and sees it.
  with_capability([&](CapabilityContext& c) {
    c.path_permissions.deny_rules.push_back({(workspace_ / "secret" / "**").string(), false, std::nullopt});
  });
  // The two ids point at paths with different answers, so "ask" for up-1 and "deny" for gen-1 show
  // that each id was resolved to its own stored path.
  register_file(file_entry("up-1", "upload", unauthorised));
  register_file(file_entry("gen-1", "generated", denied));

  // An empty check means the pre-check has no objection; it is kept apart from an explicit allow,
  // which no case here expects.
  auto kind = [](const PermissionCheck& check) -> std::string {
    if (!check) return "pass";
    if (std::holds_alternative<PermissionAsk>(*check)) return "ask";
    if (std::holds_alternative<PermissionDeny>(*check)) return "deny";
    return "allow";
  };
  // The pre-check does not validate. Input it cannot walk, such as the array form or an object in
  // place of the list, passes even when it names an unauthorised path, and an unknown id passes
  // too; an unknown id is then refused by the call itself. Unusable parts are stepped over: a
  // file_path of 7 is no text, so up-1 decides and the answer is "ask", and the "x" and 3 before
  // the denied path do not hide it.
  struct Case {
    const char* name;
    json input;
    std::string answer;
  } cases[] = {
      {"NotAnObject", json::array({"image.edit", "x", {{unauthorised}}}), "pass"},
      {"NoList", create(), "pass"},
      {"ListNotAnArray", create({{"input_images", {{"file_path", unauthorised}}}}), "pass"},
      {"InsideWorkspace", create({{"input_images", {{{"file_path", inside}}, {{"path", "in/a.png"}}}}}),
       "pass"},
      {"UnauthorisedPath",
       create({{"input_images", {{{"file_path", inside}}, {{"filePath", unauthorised}}}}}), "ask"},
      {"FirstDecisionWins", create({{"inputImages", {{{"path", denied}}, {{"file_path", unauthorised}}}}}),
       "deny"},
      {"UploadedIdsStoredPath", create({{"input_images", {{{"file_id", "up-1"}}}}}), "ask"},
      {"GeneratedIdsStoredPath", create({{"input_images", {{{"fileId", "gen-1"}}}}}), "deny"},
      {"UnknownIdPasses", create({{"input_images", {{{"file_id", "nope"}}}}}), "pass"},
      {"PathNotTextFallsToId", create({{"input_images", {{{"file_path", 7}, {"file_id", "up-1"}}}}}), "ask"},
      {"ElementsNotObjectsSkipped", create({{"input_images", {"x", 3, {{"file_path", denied}}}}}), "deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind(precheck(c.input)), c.answer);
  }
  // Resolving ids and judging paths stays local, whatever the answer was.
  EXPECT_TRUE(route_.requests().empty());
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::image
