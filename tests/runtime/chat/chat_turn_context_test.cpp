/*
 * Runs chat turns against a scripted host and checks what reaches the model: prompt sections,
 * dynamic context, context messages, images and the user's text. Some tests call the text and size
 * helpers directly; the others set fields on host_, call run() and then read host_->requests(),
 * host_->stored() and the events in recorder_. The host must be set up before run(), and tests
 * that need a clean call record put a new ScriptedHost in place. Failures are scripted as a map
 * from an operation's name to the numbers of the calls that fail.
 */
#include "runtime/chat/chat_turn_context.h"

#include <fstream>

#include "turn_fixture.h"

namespace tarvo::runtime::chat::testing {
namespace {

using TurnPromptContext = TurnFixture;
using TurnUserContent = TurnFixture;

// --- prompt and context ---

TEST_F(TurnPromptContext, SectionsComeFromSnapshotOverrideOrPlainPrompt) {
  struct Case {
    std::optional<PromptSnapshot> snapshot;
    std::optional<std::string> override_prompt;
    std::string expected_prompt;
    bool builds_prompt;
  };
  // The first row sets a snapshot and an override together, so it proves that the snapshot wins.
  // Its empty section "b" drops out of the join: "first" and "third" are parted by one blank line,
  // not two.
  const std::vector<Case> cases = {
      {PromptSnapshot{{{"a", "first", std::nullopt, CachePolicy::StaticPrefix},
                       {"b", "", "x", CachePolicy::Volatile},
                       {"c", "third", std::nullopt, CachePolicy::SessionDynamic}},
                      {}},
       "override", "first\n\nthird", false},
      {std::nullopt, "override text", "override text", false},
      {std::nullopt, std::nullopt, "You are helpful.", true},
  };
  for (const auto& c : cases) {
    // A new host for each row keeps called() and requests().at(0) about that row alone.
    host_ = std::make_shared<ScriptedHost>();
    host_->snapshot = c.snapshot;
    host_->overrides.system_prompt = c.override_prompt;
    auto result = run();
    // The outer test says that run() gave a result at all, the inner one that the result is a
    // value and not an error.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(host_->requests().at(0).system_prompt, c.expected_prompt);
    EXPECT_EQ(host_->called("build_system_prompt"), c.builds_prompt);
  }
  // host_ is still the one of the last row, where neither snapshot nor override was set. A plain
  // prompt is wrapped as one legacy section, so later code can handle sections in every case.
  EXPECT_EQ(host_->requests().at(0).system_sections,
            std::vector<PromptSection>{legacy_prompt_section("You are helpful.")});
}

TEST_F(TurnPromptContext, PromptReportCountsCharacters) {
  // The count is in characters, not bytes: "你好" takes six bytes in UTF-8 but counts as 2. The
  // empty section stays in the report with 0, though the joined prompt leaves such a section out.
  const json report = build_prompt_context_report(
      {legacy_prompt_section("你好"), PromptSection{"empty", "", "changed", CachePolicy::Volatile}});
  EXPECT_EQ(report, json::parse(R"({"total_chars":2,"sections":[
      {"section_id":"legacy_system_prompt","chars":2,"cache_policy":"session_dynamic","cache_break_reason":null},
      {"section_id":"empty","chars":0,"cache_policy":"volatile","cache_break_reason":"changed"}]})"));
}

TEST_F(TurnPromptContext, DynamicContextPieces) {
  struct Case {
    std::string core, project, env, skills, expected;
  };
  const std::string head(kDynamicContextHeader);
  // The header is there even when all four pieces are empty. Project text and environment share
  // one heading, joined by a newline. The core block ends with its own newline and the next block
  // starts with one, which gives the blank line between them in the last row.
  const std::vector<Case> cases = {
      {"", "", "", "", head},
      {"core", "", "", "", head + "\n[核心记忆]\ncore\n"},
      {"", "proj", "env", "", head + "\n[项目记忆]\nproj\nenv"},
      {"c", "p", "e", "s",
       head + "\n[核心记忆]\nc\n\n[项目记忆]\np\ne\n\n<system-reminder>\ns\n</system-reminder>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_dynamic_context(c.core, c.project, c.env, c.skills), c.expected);
  // Extra instructions of nothing but spaces count as absent. When they hold text they are passed
  // on untrimmed, so " extra " keeps both its spaces.
  EXPECT_EQ(merge_extra_instructions(std::string("   "), "skills"), "skills");
  EXPECT_EQ(merge_extra_instructions(std::string(" extra "), ""), " extra ");
  EXPECT_EQ(merge_extra_instructions(std::string(" extra "), "skills"), " extra \n\nskills");
  // The selected skill's text is joined with a single newline, while merge_extra_instructions
  // leaves a blank line. An empty left side adds no separator.
  EXPECT_EQ(combine_skill_instructions("sel", "skills"), "sel\nskills");
  EXPECT_EQ(combine_skill_instructions("", "skills"), "skills");
}

TEST_F(TurnPromptContext, ProjectInstructionsAndMemoryTexts) {
  const auto message =
      render_agents_md_message({{"/w/AGENTS.md", "be brief"}, {"/w/b/AGENTS.md", "use tabs"}});
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["content"],
            "<system-reminder>\nProject instructions are shown below. These instructions OVERRIDE any "
            "default behavior — "
            "you MUST follow them exactly as written.\n# agentsMd\n/w/AGENTS.md:\nbe "
            "brief\n\n/w/b/AGENTS.md:\nuse tabs\n"
            "</system-reminder>\n");
  EXPECT_EQ((*message)["isMeta"], true);
  // Without any file there is no message at all, so the model does not get a reminder with an
  // empty body.
  EXPECT_FALSE(render_agents_md_message({}));
  // With no entries the raw text is used, trimmed. As soon as there is an entry the raw text is
  // ignored, as "ignored" shows, and the entry's body is trimmed instead.
  EXPECT_EQ(render_project_memory_section({"  plain  ", {}}), "plain");
  EXPECT_EQ(render_project_memory_section({"ignored", {{"n", "feedback", "f.md", "d", " body \n"}}}),
            "[相关记忆]\n### n\n- 类型: feedback\n- 文件: f.md\n- 说明: d\n\nbody");
}

TEST_F(TurnPromptContext, TurnContextReachesTheModel) {
  host_->agents_md = {{"/w/AGENTS.md", "be brief"}};
  host_->project_memory = ProjectMemory{"", {{"n", "user_preference", "f.md", "d", "likes tea"}}};
  host_->core_memory = "never shown";
  // The first call for the environment fails. The turn goes on with an empty environment text,
  // which leaves the bare newline after "likes tea" in the expected context below.
  host_->failures["get_env_info"] = {1};
  host_->skills = "The following skills are available for use with the Skill tool:";
  // The list is set but empty. Code that took an empty list for "not configured" would fall back
  // to the host's tools.
  host_->overrides.tool_defs = std::vector<json>{};
  auto r = request();
  r.extra_instructions = "be kind";
  auto result = run(r);
  ASSERT_TRUE(result && *result);
  const LlmStepRequest step = host_->requests().at(0);
  EXPECT_FALSE(host_->called("load_core_memory")) << "project memory with entries leaves core memory out";
  EXPECT_TRUE(step.tool_defs.empty()) << "the configured empty list wins over the host's tools";
  EXPECT_EQ(
      step.dynamic_context,
      std::string(kDynamicContextHeader) +
          "\n[项目记忆]\n[相关记忆]\n### n\n- 类型: user_preference\n- 文件: f.md\n- 说明: d\n\nlikes tea\n"
          "\n\n<system-reminder>\nbe kind\n\n" +
          host_->skills + "\n</system-reminder>");
  // The three messages are the time reminder, the project instructions and the user's own text.
  // The user's text comes last.
  ASSERT_EQ(step.messages.size(), 3u);
  EXPECT_EQ(step.messages[1]["isMeta"], true);
  EXPECT_TRUE(step.context_blocks.empty()) << "no compaction boundary, no project context block";
}

TEST_F(TurnPromptContext, ContextBlocksAreKeptOnce) {
  std::vector<TurnContextBlock> blocks;
  // The text is trimmed before it is wrapped, so the same rules with other outer spaces give the
  // same block.
  const auto block = render_project_context_block(std::string("  rules  "));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->text, "<project_context>\nrules\n</project_context>");
  EXPECT_TRUE(push_context_block(blocks, *block));
  EXPECT_FALSE(push_context_block(blocks, *block));
  // The text is the same but the second member differs, and the block is added. Equality covers
  // the whole block, not its text alone.
  EXPECT_TRUE(push_context_block(blocks, TurnContextBlock{block->text, 1}));
  EXPECT_EQ(blocks.size(), 2u);
  // Text made only of spaces and newlines gives no block, just as no text would.
  EXPECT_FALSE(render_project_context_block(std::string(" \n ")));
}

TEST_F(TurnPromptContext, TokenEstimateAndOverflowRisk) {
  const std::vector<json> messages = {json(std::string(1996, 'm'))};  // 1998 with quotes, 2000 with brackets
  // 796 letters, two quotes and two brackets make 800.
  const std::vector<json> tools = {json(std::string(796, 't'))};
  const auto e = estimate_turn_tokens(std::string(1000, 's'), std::string(200, 'd'), messages, tools);
  EXPECT_EQ(e.messages_chars, 2000u);
  EXPECT_EQ(e.tools_chars, 800u);
  // All four parts count: 1000 + 200 + 2000 + 800 = 4000 characters, and four characters to a
  // token give 1000.
  EXPECT_EQ(e.estimated_input_tokens, 1000u);
  // The measured length is the compact text of the whole array, whatever its length.
  for (const std::vector<json>& items : {std::vector<json>{}, std::vector<json>{json::object()},
                                         std::vector<json>{json{{"role", "user"}, {"content", "h\u00e9"}},
                                                           json::array({1, "two", nullptr}), json("x")}}) {
    const auto sized = estimate_turn_tokens("", "", items, items);
    // The empty list still measures 2, for "[]". The accented letter counts as two, because size()
    // counts the UTF-8 bytes of the dump.
    EXPECT_EQ(sized.messages_chars, json(items).dump().size());
    EXPECT_EQ(sized.tools_chars, sized.messages_chars);
  }
  // A full window is a risk, while 1000 of 1250, exactly 80 percent, is not yet one.
  EXPECT_TRUE(context_overflow_risk(1000, 1000));
  EXPECT_FALSE(context_overflow_risk(1000, 1250));
  // An unnamed model gets the 200000 window. The last check shows that "deepseek" inside a claude
  // name does not bring the window down to 128000.
  EXPECT_EQ(context_window_for_model(""), 200000u);
  EXPECT_EQ(context_window_for_model("DeepSeek-V3"), 128000u);
  EXPECT_EQ(context_window_for_model("gpt-4o"), 128000u);
  EXPECT_EQ(context_window_for_model("claude-deepseek"), 200000u);
}

// --- user content ---

TEST_F(TurnUserContent, ImageModelFamily) {
  // The name is trimmed and its case ignored, as " Claude-Sonnet-4-5 " shows. A prefix alone does
  // not always decide: "claude-haiku" lands with the unknown names in 2, and so does "deepsee",
  // one letter short.
  const std::vector<std::pair<std::string, int>> cases = {{"", 2},
                                                          {"glm5.1", 0},
                                                          {" Claude-Sonnet-4-5 ", 0},
                                                          {"claude-ops", 0},
                                                          {"Claude-3-Opus", 0},
                                                          {"claude-haiku", 2},
                                                          {"DeepSeek-Chat", 1},
                                                          {"deepsee", 2},
                                                          {"qwen", 1},
                                                          {"gpt-4o", 2}};
  for (const auto& [name, family] : cases) EXPECT_EQ(image_model_family(name), family) << name;
}

TEST_F(TurnUserContent, ImagesWithinTheLimits) {
  // conv_ in the directory name keeps these files apart from those of other conversations under
  // the same home.
  const auto dir = tarvo::testing::program_test_home().root() / ("img-" + conv_);
  std::filesystem::create_directories(dir);
  // Writes a real file and leaves MIME type and size unset in the reference. The image must
  // therefore be known by its extension, and its size comes from the bytes on disk.
  auto file = [&](const std::string& name, std::size_t size) {
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
    ChatAttachmentRef a;
    a.file_name = name;
    a.file_path = (dir / name).string();
    a.file_type = "file";
    return a;
  };
  struct Case {
    std::vector<ChatAttachmentRef> attachments;
    std::size_t images;
    std::set<std::string> skipped;
  };
  std::vector<ChatAttachmentRef> five;
  for (int i = 0; i < 5; ++i) five.push_back(file("p" + std::to_string(i) + ".png", 100000));
  auto bmp = file("x.bmp", 10);
  bmp.mime_type = "image/bmp";
  // The declared type is not an accepted one, but the .png extension is, and the image goes out as
  // image/png.
  auto odd = file("odd.png", 10);
  odd.mime_type = "image/tiff";
  // Here the declared type decides, since ".bin" says nothing. "image/jpg" is turned into the
  // standard "image/jpeg".
  auto jpg = file("a.bin", 10);
  jpg.mime_type = "image/jpg";
  // The file type marks it as an image whatever the case of the letters, but neither extension nor
  // MIME type gives a media type, so it is skipped.
  auto upper = file("noext", 10);
  upper.file_type = "IMAGE";
  // At most four images go out. One image may hold 3145728 bytes (3 * 1024 * 1024), and one byte
  // more is too much. Two of that size use up the total of 6291456, so the 5 bytes of "c.png" no
  // longer fit. An empty image is skipped, while "doc.txt" is no image and so is not listed as
  // skipped either.
  const std::vector<Case> cases = {
      {five, 4, {"p4.png"}},
      {{file("exact.png", 3145728)}, 1, {}},
      {{file("over.png", 3145729)}, 0, {"over.png"}},
      {{file("a.png", 3145728), file("b.png", 3145728), file("c.png", 5)}, 2, {"c.png"}},
      {{bmp, odd, file("empty.png", 0)}, 1, {"x.bmp", "empty.png"}},
      {{jpg, upper, file("doc.txt", 10)}, 1, {"noext"}},
  };
  for (const auto& c : cases) {
    const TurnImages images = collect_turn_images(c.attachments);
    EXPECT_EQ(images.images.size(), c.images);
    EXPECT_EQ(images.skipped, c.skipped);
  }
  EXPECT_EQ(collect_turn_images({jpg}).images.at(0).media_type, "image/jpeg");
  EXPECT_EQ(collect_turn_images({odd}).images.at(0).media_type, "image/png");
  // Three bytes "xxx" fill one base64 group exactly, so there is no padding.
  EXPECT_EQ(collect_turn_images({file("t.gif", 3)}).images.at(0).data_base64, "eHh4");
  ChatAttachmentRef missing;
  missing.file_name = "gone.png";
  missing.file_path = (dir / "gone.png").string();
  // A file that can't be read is reported as skipped and not silently dropped, which lets the turn
  // mention it in the text.
  EXPECT_EQ(collect_turn_images({missing}).skipped, std::set<std::string>{"gone.png"});
}

TEST_F(TurnUserContent, SkippedImagesStayAttachments) {
  const auto dir = tarvo::testing::program_test_home().root() / ("att-" + conv_);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ok.png", std::ios::binary) << "png";
  auto r = request("look");
  // Only the first file is on disk; the second is declared alike but can't be read.
  r.attachments = {ChatAttachmentRef{"f1", "ok.png", (dir / "ok.png").string(), "file", "image", "image/png",
                                     std::nullopt, 3},
                   ChatAttachmentRef{"f2", "gone.png", (dir / "gone.png").string(), "file", "image",
                                     "image/png", std::nullopt, 3}};
  auto result = run(r);
  ASSERT_TRUE(result && *result);
  const LlmStepRequest step = host_->requests().at(0);
  EXPECT_EQ(step.images.images.size(), 1u);
  // The image that was sent gets no notice. The one that was skipped is named in the message text,
  // so the model still learns of it.
  EXPECT_EQ(step.messages.back()["content"], "look\n[attached gone.png]");
  EXPECT_EQ(host_->stored().front(), "user:look") << "the stored text has no notice";

  // The same request runs again with a model that gets no images, so both files fall back to
  // notices, in the order of the attachments.
  host_ = std::make_shared<ScriptedHost>();
  host_->settings.model_name = "deepseek-chat";
  result = run(r);
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(host_->requests().at(0).images.images.empty()) << "the model takes no images";
  EXPECT_EQ(host_->requests().at(0).messages.back()["content"],
            "look\n[attached ok.png]\n[attached gone.png]");
}

TEST_F(TurnUserContent, UserMessageRecord) {
  // With no files and no mode those members are left out, not written as null or as an empty list.
  EXPECT_EQ(build_user_message_record("abc", {}, std::nullopt).dump(), R"({"text":"abc"})");
  // The two optional members differ: a missing MIME type is written as null, a missing compression
  // state leaves its member out. The keys come sorted, so the dumps can be compared as text.
  ChatAttachmentRef a{"f1", "a.txt", "/x/a.txt", "file", "document", std::nullopt, std::nullopt, 12};
  ChatAttachmentRef b{"f2", "b.png", "/x/b.png", "file", "image", "image/png", "compressed", 3};
  EXPECT_EQ(
      build_user_message_record("t", {a, b}, events::ReasoningMode::Deep).dump(),
      R"({"files":[{"fileName":"a.txt","filePath":"/x/a.txt","fileSize":12,"fileType":"document","id":"f1",)"
      R"("kind":"file","mimeType":null,"status":"uploaded"},{"compressionState":"compressed","fileName":"b.png",)"
      R"("filePath":"/x/b.png","fileSize":3,"fileType":"image","id":"f2","kind":"file","mimeType":"image/png",)"
      R"("status":"uploaded"}],"reasoningMode":"deep","text":"t"})");
  EXPECT_EQ(build_user_message_record("t", {}, events::ReasoningMode::Auto).dump(),
            R"({"reasoningMode":"auto","text":"t"})");
}

TEST_F(TurnUserContent, AttachIdPatchesTheNewestUnsavedMatch) {
  // Equal texts on purpose. Going back from the newest, the last one already has an id and the
  // middle one is a compaction summary, so the first is patched.
  std::vector<json> messages = {json{{"role", "user"}, {"content", "hi"}},
                                json{{"role", "user"}, {"content", "hi"}, {"isCompactSummary", true}},
                                json{{"role", "user"}, {"content", "hi"}, {"id", "old"}}};
  EXPECT_TRUE(attach_user_message_id(messages, "hi", "new", "conv"));
  EXPECT_EQ(messages[0]["id"], "new");
  EXPECT_EQ(messages[0]["conversationId"], "conv");
  EXPECT_FALSE(messages[1].contains("id"));
  EXPECT_EQ(messages[2]["id"], "old");
  // No candidate is left now, so the call reports false and the ids stay as they are.
  EXPECT_FALSE(attach_user_message_id(messages, "hi", "again", "conv"));
}

TEST_F(TurnUserContent, QueuedMessagesComeBeforeTheUsersOwn) {
  host_->history = {json{{"role", "user"}, {"content", "earlier"}, {"id", "h1"}}};
  auto r = request("mine");
  QueuedTurnMessage queued;
  queued.text = "waiting";
  queued.sender_nickname = "Ann";
  // The attachment has no MIME type. The stored record then says application/octet-stream, which
  // the check on persisted[0] relies on.
  queued.attachments = {events::PendingAttachment{"p1", "/tmp/q.txt", std::nullopt, 4, std::nullopt}};
  queued.client_message_id = "client-q";
  r.queued_messages = {queued};
  r.client_message_id = "client-own";
  auto result = run(r);
  ASSERT_TRUE(result && *result);
  const auto messages = host_->requests().at(0).messages;
  // Time reminder, history, queued message, own message, in this order.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["id"], "h1");
  EXPECT_EQ(messages[2]["content"], "[Ann]: waiting\n[attached q.txt]");
  EXPECT_EQ(messages[2]["id"], "msg-u1");
  EXPECT_EQ(messages[3],
            json({{"content", "mine"}, {"conversationId", conv_}, {"id", "msg-u2"}, {"role", "user"}}));
  // The nickname is part of the stored text, while the attachment notice is only in what the model
  // sees.
  EXPECT_EQ(host_->stored().at(0), "user:[Ann]: waiting");
  const auto persisted = recorder_->all<events::event::MessagePersisted>();
  ASSERT_GE(persisted.size(), 2u);
  // Each stored message's event carries the client id that came with that message, not the id of
  // the turn's own request.
  EXPECT_EQ(persisted[0].client_message_id, "client-q");
  EXPECT_EQ(persisted[0].content["files"][0]["mimeType"], "application/octet-stream");
  EXPECT_EQ(persisted[1].client_message_id, "client-own");
  EXPECT_EQ(persisted[1].content, json({{"text", "mine"}}));
  EXPECT_EQ(recorder_->names().at(0), "started");
}

TEST_F(TurnUserContent, OmittedUserMessageIsNeitherSentNorStored) {
  auto r = request("hidden");
  // The turn still runs and stores its answer; the user's text alone is left out, both from the
  // request and from the store.
  r.omit_user_message = true;
  auto result = run(r);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(host_->requests().at(0).messages.size(), 1u) << "only the time reminder";
  EXPECT_EQ(host_->stored(), std::vector<std::string>{"assistant:script ended"});
}

TEST_F(TurnPromptContext, MissingContextSourcesOnlyWarn) {
  // These four sources are optional for a turn. The operations in
  // FailedHostOperationEndsTurnWithItsError, by contrast, end it.
  for (const std::string op : {"load_agents_md", "get_env_info", "load_project_memory", "load_core_memory"}) {
    SCOPED_TRACE(op);
    host_ = std::make_shared<ScriptedHost>();
    host_->failures[op] = {1};
    host_->agents_md = {{"/w/AGENTS.md", "rules"}};
    host_->core_memory = "core";
    auto result = run();
    ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "");
    const LlmStepRequest step = host_->requests().at(0);
    // A failed load of the project instructions costs one message, 3 down to 2. The other failures
    // change only the dynamic context.
    EXPECT_EQ(step.messages.size(), op == "load_agents_md" ? 2u : 3u);
    // A failed project memory load still leaves the core memory in, because core memory gives way
    // only to project memory that has entries.
    EXPECT_EQ(step.dynamic_context.find("[核心记忆]") != std::string::npos, op != "load_core_memory");
    EXPECT_EQ(step.dynamic_context.find("env: linux") != std::string::npos, op != "get_env_info");
  }
}

}  // namespace
}  // namespace tarvo::runtime::chat::testing
