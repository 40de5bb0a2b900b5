// The ImageTask request: input images located by path or file id, checked and sent inline; the one POST
// with the session key and its body; the service's failures and answers as the call reports them.
#include "runtime/tools/builtin/image/image_task_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/program_version.h"
#include "runtime/tools/builtin/image/image_task_harness.h"
#include "support/account_fixture.h"
#include "support/log_capture.h"

namespace tarvo::runtime::tools::builtin::image {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_text;
using testing::kImageSessionKey;
using testing::png_bytes;

// Calls run against the loopback route, which records each request, so a test can compare both
// what the tool reports and what the service received.
class ImageTaskRequest : public testing::ImageTaskHarness {
 protected:
  // A good answer is in place from the start, so tests about the request need not set one;
  // ServiceFailuresAndAnswers replaces it case by case.
  ImageTaskRequest() { route_.answer_json(200, one_png_answer()); }
  static json one_png_answer() {
    return {{"task_id", "t1"}, {"outputs", {{{"data", base64_encode(png_bytes())}}}}};
  }
  // The blanks around the instruction are deliberate: the body must carry "sharpen it" without
  // them.
  static json edit(json images) {
    return {
        {"action", "image.edit"}, {"instruction", "  sharpen it \n"}, {"input_images", std::move(images)}};
  }
  // The inputs of the one request the service got.
  json sent_inputs() {
    // Taken as a copy and checked for exactly one request; with none, the null result keeps a
    // failed expectation from indexing an empty list.
    const auto bodies = route_.bodies();
    EXPECT_EQ(bodies.size(), 1u);
    return bodies.empty() ? json() : bodies[0]["inputs"];
  }
};

TEST_F(ImageTaskRequest, OnePostWithTheKeyAndTheDeclaredBody) {
  // The capture must exist before the call, or the records the call writes would be missed by the
  // search for the key below.
  tarvo::testing::ProcessLog log;
  put_in_workspace("in/cat.png", png_bytes());
  auto answer = call(edit({{{"file_path", "in/cat.png"}, {"weight", 0.25}}}));
  ASSERT_TRUE(answer) << error_text(answer);

  const auto requests = route_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kImageSessionKey);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  // Parsed with key order kept, since plain json sorts its keys and could not show the order in
  // which they were sent.
  auto body = parse_json_ordered(requests[0].body);
  ASSERT_TRUE(body) << body.error().full_text();
  std::vector<std::string> keys;
  for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema_version", "conversation_id", "run_id", "action", "instruction",
                                      "inputs", "output", "model_policy", "options", "client"}));
  // The plain copy is for comparing values, where key order plays no part.
  const json sent = json(*body);
  EXPECT_EQ(sent["schema_version"], "tarvo.pi.image_task.v1");
  EXPECT_EQ(sent["conversation_id"], testing::kConversation);
  EXPECT_EQ(sent["run_id"], "run-ctx");  // the state has none of its own
  EXPECT_EQ(sent["action"], "image.edit");
  EXPECT_EQ(sent["instruction"], (json{{"text", "sharpen it"}}));
  // Only path and weight were given. The id comes from the position, counted from one, the role
  // falls back to source and the type follows from the .png ending. No asset_id appears because
  // there was no file id.
  EXPECT_EQ(sent["inputs"], (json{{{"id", "input-1"},
                                   {"kind", "image"},
                                   {"role", "source"},
                                   {"mime_type", "image/png"},
                                   {"data", base64_encode(png_bytes())},
                                   {"weight", 0.25}}}));
  // With no output in the input, count and format are filled in and the other four keys are left
  // out rather than sent as null.
  EXPECT_EQ(sent["output"], (json{{"count", 1}, {"format", "png"}}));
  EXPECT_EQ(sent["model_policy"], (json{{"mode", "auto"},
                                        {"logical_model", "default-image"},
                                        {"allowed_capabilities", {"image_generation"}}}));
  EXPECT_EQ(sent["options"], json::object());
  EXPECT_EQ(sent["client"]["name"], "tarvo-desktop");
  EXPECT_EQ(sent["client"]["platform"], "linux-x86_64");
  EXPECT_EQ(sent["client"]["version"], std::string(kProgramVersion));
  // Each key adds itself and a comma, so the expected text ends with one too.
  std::string key_order;
  for (auto it = (*body)["inputs"][0].begin(); it != (*body)["inputs"][0].end(); ++it)
    key_order += it.key() + ",";
  EXPECT_EQ(key_order, "id,kind,role,mime_type,data,weight,");

  // The key shows in no log line and no log file of either home.
  for (const auto& record : log.records())
    EXPECT_EQ(record.message.find(kImageSessionKey), std::string::npos);
  for (const auto& dir :
       {home() / ".vostrand" / "logs", tarvo_home() / "logs", tarvo::testing::process_log_folder()}) {
    // A log folder need not have been made, and the directory iterator throws on a missing one.
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(testing::read_bytes(entry.path()).find(kImageSessionKey), std::string::npos) << entry.path();
    }
  }
}

TEST_F(ImageTaskRequest, StateRunIdOutputAndBaseUrl) {
  auto s = state();
  // The context still says run-ctx, so finding run-state in the body shows that the state's own
  // run id goes first.
  s.run_id = "run-state";
  s.cloud_base_url = cloud_.base_url() + "//";
  auto answer = call(ImageTaskTool(s), {{"action", "image.create"},
                                        {"instruction", "x"},
                                        {"output",
                                         {{"count", 2},
                                          {"aspect_ratio", "3:2"},
                                          {"width", 300},
                                          {"height", 200},
                                          {"format", "webp"},
                                          {"quality", "high"}}}});
  ASSERT_TRUE(answer) << error_text(answer);
  auto body = parse_json_ordered(route_.requests().at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["run_id"], "run-state");
  // Compared as text, which pins the order of the keys along with their values.
  EXPECT_EQ(to_json_text((*body)["output"]),
            R"({"count":2,"aspect_ratio":"3:2","width":300,"height":200,"format":"webp","quality":"high"})");
  // An image.create without images still sends the key, with an empty list.
  EXPECT_EQ((*body)["inputs"], nlohmann::ordered_json::array());

  // Without a base URL of its own the tool takes the tenant base; without any run id the key is left out.
  s.cloud_base_url.reset();
  // The run id has two sources, the state and then the context, so both are cleared; an empty
  // string in the context counts as none.
  s.run_id.reset();
  context_.run_id.clear();
  ASSERT_TRUE(call(ImageTaskTool(s), {{"action", "image.create"}, {"instruction", "x"}}));
  ASSERT_EQ(route_.requests().size(), 2u);
  EXPECT_FALSE(route_.bodies()[1].contains("run_id"));

  struct Case {
    const char* base;
    const char* url;
  } cases[] = {{"http://h", "http://h/tarvo/v2/pi/image/tasks"},
               {"http://h//", "http://h/tarvo/v2/pi/image/tasks"},
               {"http://h/api/", "http://h/api/tarvo/v2/pi/image/tasks"},
               {"", "/tarvo/v2/pi/image/tasks"}};
  for (const auto& c : cases) EXPECT_EQ(image_task_endpoint(c.base), c.url) << c.base;
}

// Each file is put in just one of the places a stored path can be resolved against, and the
// formats differ, so the bytes sent tell where most inputs were found.
TEST_F(ImageTaskRequest, InputsLocatedByPathThenUploadsThenGeneratedFiles) {
  put_in_workspace("in/a.png", png_bytes());
  put(conversation_dir() / "uploads" / "up.jpg", testing::jpeg_bytes());
  register_file(file_entry("up-1", "upload", "uploads/up.jpg"));
  // A generated file of the same id as an upload is not reached: uploads come first.
  register_file(file_entry("up-1", "generated", "missing.png"));
  const fs::path elsewhere = workspace_ / "out";
  put(elsewhere / "generated" / "g.webp", testing::webp_bytes());
  auto in_root = file_entry("gen-ws", "generated", "generated/g.webp");
  in_root.storage_scope = "workspace";
  // The stored path is taken relative to this root: out plus generated/g.webp gives the file
  // written above. The conversation folder holds no such file.
  in_root.storage_root =
      storage::file_store::FileStorageRoot{"authorizedWorkspace", elsewhere.string(), std::nullopt};
  register_file(in_root);
  put(conversation_dir() / "blank-root.gif", testing::gif_bytes());
  auto blank_root = file_entry("gen-blank", "generated", "blank-root.gif");
  blank_root.storage_scope = "workspace";
  // A root of blanks counts as no root, so the path resolves against the conversation folder,
  // where the GIF was put.
  blank_root.storage_root = storage::file_store::FileStorageRoot{"workspacePath", "  ", std::nullopt};
  register_file(blank_root);
  // This file lies only in the file manager's folder, so gen-fm is found only if the lookup goes
  // on there after the conversation folder.
  put(tarvo_home() / "files" / "managed.png", png_bytes());
  register_file(file_entry("gen-fm", "generated", "managed.png"));

  // The first image gives both a path and an id and the path must win; the last gives a blank
  // path, which counts as absent and leaves the id to decide.
  auto answer = call(edit({{{"file_path", "in/a.png"}, {"file_id", "up-1"}, {"role", "mask"}},
                           {{"file_id", "up-1"}, {"mime_type", "image/jpg"}},
                           {{"fileId", "gen-ws"}},
                           {{"file_id", "gen-blank"}},
                           {{"path", " "}, {"file_id", "gen-fm"}}}));
  ASSERT_TRUE(answer) << error_text(answer);
  const json inputs = sent_inputs();
  ASSERT_EQ(inputs.size(), 5u);
  // Found by its path, still named by its file id.
  EXPECT_EQ(inputs[0], (json{{"id", "up-1"},
                             {"kind", "image"},
                             {"role", "mask"},
                             {"mime_type", "image/png"},
                             {"data", base64_encode(png_bytes())},
                             {"asset_id", "up-1"}}));
  EXPECT_EQ(inputs[1]["data"], base64_encode(testing::jpeg_bytes()));
  // A declared type is sent as written, here image/jpg, while one inferred from a .jpg name would
  // be image/jpeg.
  EXPECT_EQ(inputs[1]["mime_type"], "image/jpg");
  EXPECT_EQ(inputs[2]["data"], base64_encode(testing::webp_bytes()));
  EXPECT_EQ(inputs[2]["mime_type"], "image/webp");
  EXPECT_EQ(inputs[3]["data"], base64_encode(testing::gif_bytes()));
  EXPECT_EQ(inputs[4]["data"], base64_encode(png_bytes()));
  EXPECT_EQ(inputs[4]["asset_id"], "gen-fm");
}

TEST_F(ImageTaskRequest, InputImageFailuresEndTheCallBeforeSending) {
  // The limit is inclusive: 15 * 1024 * 1024 = 15728640 bytes pass and one more fails. The content
  // is only the letter x, so the type is judged by the file name and the bytes are not decoded.
  put_in_workspace("big/exact.png", std::string(kMaxInputImageBytes, 'x'));
  put_in_workspace("big/over.png", std::string(kMaxInputImageBytes + 1, 'x'));
  put_in_workspace("shot.JPG", testing::jpeg_bytes());
  put_in_workspace("scan.tiff", "II*\0");
  put_in_workspace("plain.png", png_bytes());
  fs::create_directories(workspace_ / "folder.png");
  // The index knows this id but no file was written for it, which gives a different error from an
  // id the index lacks.
  register_file(file_entry("gone", "upload", "uploads/gone.png"));
  // v opens the errors that blame the input and x those of a step that failed while running; a
  // missing file falls under x, a folder under v.
  const std::string v = "input validation error for tool 'ImageTask': ";
  const std::string x = "tool execution failed: ";
  struct Case {
    const char* name;
    json image;
    std::string error;  // empty: the request goes out; else the error text's beginning
  } cases[] = {
      {"ExactlyTheLimit", {{"file_path", "big/exact.png"}}, ""},
      {"OneByteOver", {{"file_path", "big/over.png"}}, v + "input_images[0] exceeds 15728640 bytes"},
      {"UpperCaseJpgExtension", {{"file_path", "shot.JPG"}}, ""},
      {"TiffWithoutType",
       {{"file_path", "scan.tiff"}},
       v + "input_images[0] mime_type is required or must be inferable from extension"},
      {"UpperCaseType",
       {{"file_path", "plain.png"}, {"mime_type", "IMAGE/PNG"}},
       v + "input_images[0] unsupported mime_type: IMAGE/PNG"},
      {"AFolder",
       {{"file_path", "folder.png"}},
       v + "input_images[0] is not a file: " + (workspace_ / "folder.png").string()},
      {"MissingFile",
       {{"file_path", "nowhere.png"}},
       x + "failed to stat input image " + (workspace_ / "nowhere.png").string() + ": "},
      {"UnknownId", {{"file_id", "nope"}}, v + "input image file_id not found in this conversation: nope"},
      {"RegisteredButGone",
       {{"file_id", "gone"}},
       x + "stored file unavailable: Stored file does not exist: uploads/gone.png"},
      {"UnauthorisedPath",
       {{"file_path", "/opt/tarvo-image-test-missing/x.png"}},
       "permission denied: 需要用户授权但权限请求未被处理："},
      {"EscapingRelativePath",
       {{"file_path", "../x.png"}},
       "permission denied: Relative path must stay inside workspace: ../x.png"},
  };
  // Counts the cases meant to succeed. Comparing it with the route's total after each case shows
  // that a failing one sent nothing, not even before its error.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(edit({c.image}));
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << error_text(answer);
      ++sent;
    } else {
      // A prefix is enough here, because some texts go on with a path or with the system's own
      // wording.
      EXPECT_EQ(error_text(answer).rfind(c.error, 0), 0u) << error_text(answer);
    }
    EXPECT_EQ(route_.requests().size(), sent);
  }
  // Index 1 is shot.JPG, the second case that goes out after exact.png; its upper-case ending
  // still gives image/jpeg.
  EXPECT_EQ(route_.bodies().at(1)["inputs"][0]["mime_type"], "image/jpeg");
  // The second image's failure ends the call although the first was fine.
  auto second = call(edit({{{"file_path", "plain.png"}}, {{"file_path", "scan.tiff"}}}));
  EXPECT_EQ(error_text(second),
            v + "input_images[1] mime_type is required or must be inferable from extension");
  EXPECT_EQ(route_.requests().size(), sent);
}

TEST_F(ImageTaskRequest, WithoutSignInTheCallFailsOnlyAfterReadingInputs) {
  put_in_workspace("plain.png", png_bytes());
  put_in_workspace("scan.tiff", "II*\0");
  auto s = state();
  // Without session keys the tool has nothing to sign the request with; the rest of the state
  // stays as it was.
  s.session_keys.reset();
  ImageTaskTool tool(s);
  // The unusable file is reported although there is no session either, which shows that the inputs
  // are read first.
  EXPECT_EQ(error_text(call(tool, edit({{{"file_path", "scan.tiff"}}}))),
            "input validation error for tool 'ImageTask': input_images[0] mime_type is required or must be "
            "inferable "
            "from extension");
  // With a readable image the call gets further and fails on the missing session, still before any
  // request.
  EXPECT_EQ(error_text(call(tool, edit({{{"file_path", "plain.png"}}}))),
            "tool execution failed: ImageTask requires an authenticated Tarvo session");
  EXPECT_TRUE(route_.requests().empty());
}

TEST_F(ImageTaskRequest, ServiceFailuresAndAnswers) {
  const std::string x = "tool execution failed: ";
  const std::string png = base64_encode(png_bytes());
  // KeyTwice would be a good answer but for its repeated task_id, so the repeat alone makes it
  // invalid. assets is read like outputs when it stands alone, but both keys together are refused
  // even when empty. A status of "failed" does not fail the call when outputs came with it.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: success; else the whole text, or its beginning when it ends with ": "
  } cases[] = {
      {"NotFoundEmpty", 404, "", x + "Tarvo image task failed (404 Not Found): "},
      {"ServerErrorBody", 500, R"({"error":"model overloaded"})",
       x + R"(Tarvo image task failed (500 Internal Server Error): {"error":"model overloaded"})"},
      {"EmptyObject", 200, "{}", x + "Tarvo image task returned no outputs"},
      {"EmptyOutputs", 200, R"({"task_id":"t","outputs":[]})", x + "Tarvo image task returned no outputs"},
      {"NotJson", 200, "<html>", x + "invalid image task response: "},
      {"KeyTwice", 200, R"({"task_id":"a","task_id":"b","outputs":[{"data":")" + png + R"("}]})",
       x + "invalid image task response: "},
      {"OutputsAndAssets", 200, R"({"outputs":[],"assets":[]})", x + "invalid image task response: "},
      {"AssetsLikeOutputs", 200, R"({"task_id":"a1","assets":[{"data":")" + png + R"("}]})", ""},
      {"FailedStatusWithOutputsIsStored", 200, R"({"status":"failed","outputs":[{"data":")" + png + R"("}]})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route_.answer(c.status, c.body);
    auto answer = call({{"action", "image.create"}, {"instruction", "x"}});
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << error_text(answer);
    } else if (c.error.size() >= 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0 && c.status == 200) {
      // Texts ending in ": " are open-ended only for status 200, where the parser's detail
      // follows. The 404 text ends the same way, but because its body is empty, so it goes to the
      // branch below and must match whole.
      EXPECT_EQ(error_text(answer).rfind(c.error, 0), 0u) << error_text(answer);
    } else {
      EXPECT_EQ(error_text(answer), c.error);
    }
    // On success error_text gives "(no error)", so this can run for both outcomes.
    EXPECT_EQ(error_text(answer).find(kImageSessionKey), std::string::npos);
  }
  // One request for each case: the 404 and 500 answers are not tried again.
  EXPECT_EQ(route_.requests().size(), std::size(cases));

  // A service nobody answers is a transport failure.
  auto s = state();
  s.cloud_base_url = test::AccountApiFixture::unreachable_base_url();
  // What follows the prefix depends on how the connection fails, so only the beginning is
  // compared.
  auto unreachable = call(ImageTaskTool(s), {{"action", "image.create"}, {"instruction", "x"}});
  EXPECT_EQ(error_text(unreachable).rfind(x + "image task request failed: ", 0), 0u)
      << error_text(unreachable);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::image
