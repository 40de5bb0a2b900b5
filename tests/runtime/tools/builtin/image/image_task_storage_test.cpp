// Storing the generated images: bytes from inline data, data URLs and downloads; the sniffed type over the
// declared ones; the MIME type, extension and stem rules; the output folder and root kinds; registration in
// the file index; the answer; and what stays on disk when a later step fails.
#include "runtime/tools/builtin/image/image_task_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/unicode.h"
#include "common/uuid.h"
#include "runtime/run/permission_mode.h"
#include "runtime/tools/builtin/image/image_task_harness.h"
#include "storage/tarvo_home.h"

namespace tarvo::runtime::tools::builtin::image {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_text;
using testing::gif_bytes;
using testing::jpeg_bytes;
using testing::kConversation;
using testing::png_bytes;
using testing::webp_bytes;

// Error texts carry this prefix. It is a plain char pointer, so one side of a "+" must already be
// a std::string, which is why some tests below wrap it.
constexpr const char* kFailed = "tool execution failed: ";

// Each test scripts the answer of route_, runs a whole tool call and then looks at three places:
// the folder under workspace_, the file index through entries(), and the returned answer.
class ImageTaskStorage : public testing::ImageTaskHarness {
 protected:
  // An empty output object is left out of the input altogether, so a plain create() also covers a
  // call that requests no format.
  ToolCallResult create(json output = json::object(), std::string instruction = "a red fox") {
    json input = {{"action", "image.create"}, {"instruction", std::move(instruction)}};
    if (!output.empty()) input["output"] = std::move(output);
    return call(input);
  }
  // Where files land when no output target is set. Tests that choose another root must build their
  // own path.
  fs::path images_dir() const { return workspace_ / "generated" / kConversation / "images"; }
};

TEST_F(ImageTaskStorage, InlinePngIsWrittenRegisteredAndReported) {
  // The blank before and the newline after the base64 text must be trimmed before decoding. The
  // answer gives no status, yet the result below reads "completed", so that is the default.
  route_.answer_json(200,
                     {{"task_id", "t1"},
                      {"outputs", {{{"id", "asset-9"}, {"data", " " + base64_encode(png_bytes()) + "\n"}}}},
                      {"usage", {{"images", 1}}}});
  auto answer = create();
  ASSERT_TRUE(answer) << error_text(answer);

  // The stem is "image-task-" plus the task id, and the trailing 1 is the position in outputs,
  // counted from one.
  const fs::path file = images_dir() / "image-task-t1-1.png";
  EXPECT_EQ(testing::read_bytes(file), png_bytes());
  // The qualified call is needed: the new variable already hides the method of the same name
  // inside its own initializer.
  const auto entries = this->entries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  // The id differs from run to run, so only its form is checked here, and the expectations below
  // reuse e.id.
  EXPECT_TRUE(Uuid::parse(e.id));
  EXPECT_EQ(e.source, "generated");
  EXPECT_EQ(e.file_name, "image-task-t1-1.png");
  // Relative to the storage root and written with forward slashes. Root plus this path is the
  // filePath of the answer.
  EXPECT_EQ(e.stored_path, "generated/conv-img/images/image-task-t1-1.png");
  EXPECT_EQ(e.file_type, "png");
  EXPECT_EQ(e.file_size, png_bytes().size());
  EXPECT_EQ(e.storage_scope, "workspace");
  EXPECT_EQ(e.storage_root,
            (storage::file_store::FileStorageRoot{"workspacePath", workspace_.string(), std::nullopt}));
  EXPECT_EQ(e.category, std::optional<std::string>("image"));
  EXPECT_EQ(e.description, std::optional<std::string>("ImageTask image.create: a red fox"));
  EXPECT_EQ(e.version, 1u);
  EXPECT_TRUE(e.is_latest);
  EXPECT_FALSE(e.message_id);
  // The index on disk carries the two keys the front end filters on.
  const std::string index = testing::read_bytes(conversation_dir() / "file_index.json");
  // These are text searches, so they also depend on the index being written with a space after
  // each colon.
  EXPECT_NE(index.find(R"("category": "image")"), std::string::npos) << index;
  EXPECT_NE(index.find(R"("storageScope": "workspace")"), std::string::npos) << index;

  EXPECT_EQ(answer->tool_name, "ImageTask");
  EXPECT_EQ(answer->content, "ImageTask completed. taskId=t1 status=completed\nfileId: " + e.id +
                                 " name: image-task-t1-1.png storedPath: " + e.stored_path +
                                 " storageRoot: " + workspace_.string() + " filePath: " + file.string());
  // sourceAssetId is the id the service gave the output, while fileId is the one from the index. A
  // root without a display name still has the key, as null.
  const json expected_file = {
      {"fileId", e.id},
      {"fileName", "image-task-t1-1.png"},
      {"storedPath", e.stored_path},
      {"fileType", "png"},
      {"fileSize", png_bytes().size()},
      {"mimeType", "image/png"},
      {"sourceAssetId", "asset-9"},
      {"storageRoot", {{"displayName", nullptr}, {"path", workspace_.string()}, {"kind", "workspacePath"}}},
      {"filePath", file.string()}};
  // usage is handed on as received, and cost stays present as null when the service sends none.
  // The braces round expected_file make a list of one.
  EXPECT_EQ(answer->data, (json{{"ok", true},
                                {"taskId", "t1"},
                                {"status", "completed"},
                                {"files", {expected_file}},
                                {"usage", {{"images", 1}}},
                                {"cost", nullptr}}));
  ASSERT_TRUE(answer->media);
  // With no format requested, both format fields come from the stored file and read "png".
  EXPECT_EQ(*answer->media, (ToolResultMedia{e.id, "image-task-t1-1.png", "png", "png", png_bytes().size(),
                                             e.stored_path, "image"}));
}

TEST_F(ImageTaskStorage, BytesFromDataUrlsBase64AndDownloads) {
  // UnpaddedBase64 cuts this text at its first "=", so the length of png_bytes() must not be a
  // multiple of three. Otherwise find gives npos, the text stays whole and the case would be
  // stored.
  const std::string png = base64_encode(png_bytes());
  const std::string jpeg_url = route_.serve_file("a.jpg", jpeg_bytes(), "image/jpeg; charset=binary");
  // The served type names no image, so the expected image/png can only come from the bytes.
  const std::string png_url = route_.serve_file("b.bin", png_bytes(), "application/octet-stream");
  const std::string gone_url = route_.serve_file("gone.png", "", "", 404);
  struct Case {
    const char* name;
    json output;
    // A text ending in a blank is compared as a prefix only, because details of the decoder follow
    // it; other texts must match to the end.
    std::string error;      // empty: stored
    std::string bytes;      // what is stored
    std::string extension;  // of the stored file
    std::optional<std::string> mime;
  } cases[] = {
      {"DataUrl", {{"data", "data:image/png;base64," + png}}, "", png_bytes(), "png", "image/png"},
      {"DataUrlWithoutComma",
       {{"data", "data:image/png;base64"}},
       "invalid data URL returned by image task",
       "",
       "",
       {}},
      {"BadBase64", {{"data", "data:image/png;base64,@@@"}}, "invalid image base64: ", "", "", {}},
      {"UnpaddedBase64", {{"data", png.substr(0, png.find('='))}}, "invalid image base64: ", "", "", {}},
      {"DataBeforeUrl",
       {{"data", base64_encode(gif_bytes())}, {"url", jpeg_url}},
       "",
       gif_bytes(),
       "gif",
       "image/gif"},
      {"BlankDataUsesUrl", {{"data", "  "}, {"url", jpeg_url}}, "", jpeg_bytes(), "jpg", "image/jpeg"},
      {"NullDataUsesUrl", {{"data", nullptr}, {"url", png_url}}, "", png_bytes(), "png", "image/png"},
      {"Neither", {{"id", "x"}}, "image task output 1 has neither data nor url", "", "", {}},
      {"DownloadNotFound", {{"url", gone_url}}, "image download failed (404 Not Found)", "", "", {}},
      // An unknown payload keeps the type its data URL declared, and takes its extension from it.
      {"DeclaredTypeOfDataUrl",
       {{"data", "data:image/webp;base64," + base64_encode("opaque")}},
       "",
       "opaque",
       "webp",
       "image/webp"},
      {"DeclaredContentType",
       {{"url", route_.serve_file("c", "opaque", "image/gif")}},
       "",
       "opaque",
       "gif",
       "image/gif"},
  };
  // Each case gets its own task id, so a case cannot pass on a file left by an earlier one.
  // Failing cases count too: DataBeforeUrl is the fifth row and is stored as
  // image-task-task-5-1.gif.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "task-" + std::to_string(++n);
    route_.answer_json(200, {{"task_id", task}, {"outputs", {c.output}}});
    auto answer = create();
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(answer).rfind(kFailed + c.error, 0), 0u) << error_text(answer);
      // "invalid image base64: " stops here after the prefix check, whereas "invalid data URL
      // returned by image task" must be the whole message.
      if (c.error.back() != ' ') {
        EXPECT_EQ(error_text(answer), kFailed + c.error);
      }
      continue;
    }
    ASSERT_TRUE(answer) << error_text(answer);
    const fs::path file = images_dir() / ("image-task-" + task + "-1." + c.extension);
    EXPECT_EQ(testing::read_bytes(file), c.bytes);
    EXPECT_EQ(answer->data["files"][0]["mimeType"], c.mime ? json(*c.mime) : json(nullptr));
  }
  // Downloads carry no credentials.
  for (const auto& request : route_.downloads()) EXPECT_EQ(request.header("Authorization"), "");
  // Without this the loop above would pass even if nothing had been downloaded.
  EXPECT_FALSE(route_.downloads().empty());
}

TEST_F(ImageTaskStorage, SniffedTypeWinsOverDeclaredTypes) {
  // Three outputs in one answer, with less to go on each time: known bytes against a wrong
  // declared type, unknown bytes with a file name, and unknown bytes alone.
  route_.answer_json(200, {{"task_id", "t1"},
                           {"outputs",
                            {{{"data", base64_encode(png_bytes())}, {"mime_type", "image/jpeg"}},
                             {{"data", base64_encode("opaque")}, {"file_name", "x.JPEG"}},
                             {{"data", base64_encode("opaque")}}}}});
  auto answer = create();
  ASSERT_TRUE(answer) << error_text(answer);
  const auto& files = answer->data["files"];
  // Must stop the test on a mismatch, since indexing a const JSON array past its end is undefined.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["fileName"], "image-task-t1-1.png");
  EXPECT_EQ(files[0]["mimeType"], "image/png");
  EXPECT_EQ(files[1]["fileName"], "image-task-t1-2.jpg");
  // A file name supplies only the extension. It is not turned into a MIME type, so this stays
  // null.
  EXPECT_EQ(files[1]["mimeType"], nullptr);
  // The name ends in "jpg" but the recorded type is spelled "jpeg"; the two must not be compared
  // as equal strings.
  EXPECT_EQ(files[1]["fileType"], "jpeg");
  // "png" is the last resort for the extension, and the unknown MIME type is still reported as
  // null rather than image/png.
  EXPECT_EQ(files[2]["fileName"], "image-task-t1-3.png");
  EXPECT_EQ(files[2]["mimeType"], nullptr);
  EXPECT_EQ(entries().size(), 3u);
}

TEST_F(ImageTaskStorage, SniffingMimeAndExtensionChains) {
  // The signatures at their edges: seven bytes of the eight-byte PNG signature are too few, three
  // bytes are enough for JPEG, and WebP needs twelve, with "WEBP" at offset eight. The RIFF
  // strings pass their length because a plain literal would end at the first zero byte.
  struct Sniff {
    std::string bytes;
    std::optional<std::string> mime;
  } sniffs[] = {{png_bytes(), "image/png"},
                {png_bytes().substr(0, 7), std::nullopt},
                {jpeg_bytes().substr(0, 3), "image/jpeg"},
                {webp_bytes(), "image/webp"},
                {std::string("RIFF\0\0\0\0WEBP", 11), std::nullopt},  // one byte short
                {std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt},
                {"GIF87a", "image/gif"},
                {gif_bytes(), "image/gif"},
                {"GIF88a", std::nullopt},
                {"", std::nullopt}};
  // The payloads are binary, so a failure prints their size instead of their content.
  for (const auto& s : sniffs) EXPECT_EQ(sniff_image_mime(s.bytes), s.mime) << s.bytes.size() << " bytes";

  using O = std::optional<std::string>;
  const O none;
  // One row feeds both choosers. The MIME type is taken from sniffed, output_mime, declared and
  // then format; the extension from sniffed, file_name, the chosen MIME type and then format, with
  // "png" at the end.
  struct Chain {
    const char* name;
    O sniffed, output_mime, declared, format, file_name;
    O mime;
    std::string extension;
  } chains[] = {
      {"SniffedFirst", "image/png", "image/jpeg", "image/gif", "webp", "a.gif", "image/png", "png"},
      {"OutputMimeUnchanged", none, "IMAGE/X", "image/gif", "webp", none, "IMAGE/X", "webp"},
      {"DeclaredNext", none, none, "image/gif", "webp", none, "image/gif", "gif"},
      {"FileNameBeforeMime", none, "image/gif", none, none, "pic.WEBP", "image/gif", "webp"},
      {"JpegFileName", none, none, none, none, "x.JPEG", none, "jpg"},
      {"OtherFileNameIgnored", none, none, none, none, "x.bmp", none, "png"},
      {"JpgMime", none, "image/jpg", none, none, none, "image/jpg", "jpg"},
      {"FormatJpeg", none, none, none, "jpeg", none, "image/jpeg", "jpg"},
      {"FormatJpg", none, none, none, "jpg", none, "image/jpeg", "jpg"},
      {"FormatWebp", none, none, none, "webp", none, "image/webp", "webp"},
      {"NothingAtAll", none, none, none, none, none, none, "png"},
      {"UnknownMimeFallsToFormat", none, "text/plain", none, "webp", none, "text/plain", "webp"},
  };
  for (const auto& c : chains) {
    SCOPED_TRACE(c.name);
    // The result goes into the extension choice as well. In UnknownMimeFallsToFormat "text/plain"
    // is kept as the MIME type although it maps to no extension, so the format decides and gives
    // "webp".
    const auto mime = choose_output_mime(c.sniffed, c.output_mime, c.declared, c.format);
    EXPECT_EQ(mime, c.mime);
    EXPECT_EQ(choose_output_extension(c.sniffed, c.file_name, mime, c.format), c.extension);
  }

  // The value is cut at the semicolon and trimmed. If nothing is left, or a character is not
  // ASCII, there is no type at all rather than an empty or partial one.
  EXPECT_EQ(content_type_mime(" image/png ; q=1"), O("image/png"));
  EXPECT_EQ(content_type_mime("image/png\t"), O("image/png"));
  EXPECT_EQ(content_type_mime(";charset=x"), none);
  EXPECT_EQ(content_type_mime("image/p\xc3\xa9ng"), none);
}

TEST_F(ImageTaskStorage, StemsFromTaskIds) {
  // Longer than the limit of 64 characters, so the stem must be the first 64.
  const std::string hundred(100, 'k');
  // Letters, digits, "-" and "_" are kept and other characters become "_", dots included, so an id
  // cannot add a folder or a second extension to the file name. An empty id counts as a missing
  // one.
  struct Case {
    std::optional<std::string> task_id;
    std::optional<std::string> stem;  // none: a fresh UUID
  } cases[] = {{"a/b c", "a_b_c"},         {"t1", "t1"},
               {"A-z_9.png", "A-z_9_png"}, {hundred, hundred.substr(0, 64)},
               {"\xc3\xa9-1", "_-1"},  // one character, one "_"
               {"", std::nullopt},         {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    const std::string stem = image_file_stem(c.task_id);
    if (c.stem) {
      EXPECT_EQ(stem, *c.stem);
    } else {
      const auto uuid = Uuid::parse(stem);
      ASSERT_TRUE(uuid) << stem;
      EXPECT_EQ(uuid->version(), 4);
      // Printing the parsed value again must give the same text, which also fixes the spelling of
      // the stem.
      EXPECT_EQ(stem, uuid->to_string());
    }
  }
  // Without a task id the answer's first line has nothing between "taskId=" and " status=".
  route_.answer_json(200, {{"status", "succeeded"}, {"outputs", {{{"data", base64_encode(png_bytes())}}}}});
  auto answer = create();
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(answer->content.rfind("ImageTask completed. taskId= status=succeeded\n", 0), 0u)
      << answer->content;
  // The text shows a missing id as nothing, but the data keeps it apart from an empty string by
  // using null.
  EXPECT_EQ(answer->data["taskId"], nullptr);
}

TEST_F(ImageTaskStorage, OutputTargetsAndRootKinds) {
  const fs::path chosen = workspace_ / "chosen";
  const fs::path own = workspace_ / "own";
  // The target of the capability context comes first, but only if that context has a workspace;
  // then the target of the state, and last the workspace itself.
  struct Case {
    const char* name;
    std::optional<StorageTarget> capability_target;
    bool capability_has_workspace;
    std::optional<StorageTarget> state_target;
    fs::path base;
    // Follows from the first field of the chosen target: "default" gives defaultFolder, another
    // value such as "ws" or "project" gives authorizedWorkspace, and no target at all gives
    // workspacePath.
    std::string kind;
    std::optional<std::string> display_name;
  } cases[] = {
      {"CapabilityDefault", StorageTarget{"default", chosen, "下载"}, true, StorageTarget{"ws", own, "Own"},
       chosen, "defaultFolder", "下载"},
      {"CapabilityWorkspace", StorageTarget{"project", chosen, "Proj"}, true, std::nullopt, chosen,
       "authorizedWorkspace", "Proj"},
      {"CapabilityWithoutWorkspace", StorageTarget{"default", chosen, "D"}, false,
       StorageTarget{"ws", own, "Own"}, own, "authorizedWorkspace", "Own"},
      {"StateDefault", std::nullopt, true, StorageTarget{"default", own, "Mine"}, own, "defaultFolder",
       "Mine"},
      {"Nothing", std::nullopt, true, std::nullopt, workspace_, "workspacePath", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapabilityContext capability;
    // Without a primary root the context's own target is passed over: CapabilityWithoutWorkspace
    // offers chosen but ends up in own.
    if (c.capability_has_workspace) capability.primary_root = workspace_;
    capability.output_target = c.capability_target;
    auto s = state();
    s.output_target = c.state_target;
    const auto target = choose_output_target(&capability, s);
    EXPECT_EQ(target.base, c.base);
    EXPECT_EQ(target.root, (storage::file_store::FileStorageRoot{c.kind, c.base.string(), c.display_name}));

    // A whole call puts the file there and records that root (the harness's context always has its
    // workspace).
    if (!c.capability_has_workspace) continue;
    // Assigned even when the case has no target, so that the one of an earlier case cannot carry
    // over.
    with_capability([&](CapabilityContext& cc) { cc.output_target = c.capability_target; });
    const std::string task = "k" + std::to_string(++n);
    route_.answer_json(200, {{"task_id", task}, {"outputs", {{{"data", base64_encode(jpeg_bytes())}}}}});
    // The tool is built anew from s because the state's target belongs to the tool and not to the
    // call.
    auto answer = call(ImageTaskTool(s),
                       {{"action", "image.create"}, {"instruction", "x"}, {"output", {{"format", "jpg"}}}});
    ASSERT_TRUE(answer) << error_text(answer);
    EXPECT_TRUE(
        fs::exists(c.base / "generated" / kConversation / "images" / ("image-task-" + task + "-1.jpg")));
    // The index grows with each case, so the entry just made is the last one.
    EXPECT_EQ(entries().back().storage_root, target.root);
    EXPECT_EQ(answer->data["files"][0]["storageRoot"]["kind"], c.kind);
    // The requested spelling is kept: "jpg" here, although a stored JPEG reports "jpeg" when
    // nothing was requested.
    EXPECT_EQ(answer->media->requested_format, "jpg");
  }
  // A null context is allowed and counts as one without a target.
  EXPECT_EQ(choose_output_target(nullptr, state()).root.kind, "workspacePath");
}

TEST_F(ImageTaskStorage, FormatOfTheFileReference) {
  route_.answer_json(200, {{"task_id", "t1"}, {"outputs", {{{"data", base64_encode(jpeg_bytes())}}}}});
  auto answer = create();
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(answer->media->file_name, "image-task-t1-1.jpg");
  EXPECT_EQ(answer->media->requested_format, "jpeg");
  EXPECT_EQ(answer->media->actual_format, "jpeg");
  // The route still serves the JPEG bytes, so "png" can only come from the request.
  auto webp = create({{"format", "png"}});  // the requested format, whatever the bytes
  ASSERT_TRUE(webp) << error_text(webp);
  EXPECT_EQ(webp->media->requested_format, "png");
}

TEST_F(ImageTaskStorage, LongInstructionsAreCutInTheDescription) {
  route_.answer_json(200, {{"task_id", "t1"}, {"outputs", {{{"data", base64_encode(png_bytes())}}}}});
  // Each of these characters takes three bytes in UTF-8, which tells a limit in characters from
  // one in bytes.
  std::string instruction;
  for (int i = 0; i < 400; ++i) instruction += "狐";
  ASSERT_TRUE(create(json::object(), "  " + instruction));
  const auto description = entries().at(0).description.value_or("");
  // The limit covers the prefix too: "ImageTask image.create: " takes 24 characters, leaving 276
  // of the instruction. The two leading blanks are trimmed and do not count.
  EXPECT_EQ(unicode::scalar_count(description), 300u);
  EXPECT_EQ(description.rfind("ImageTask image.create: 狐狐", 0), 0u);
}

TEST_F(ImageTaskStorage, EarlierFilesStayWhenALaterOutputFails) {
  // Outputs are handled in order, so the first is written and registered before the second turns
  // out to have no comma in its data URL.
  route_.answer_json(
      200,
      {{"task_id", "t1"}, {"outputs", {{{"data", base64_encode(png_bytes())}}, {{"data", "data:nocomma"}}}}});
  EXPECT_EQ(error_text(create()), std::string(kFailed) + "invalid data URL returned by image task");
  EXPECT_TRUE(fs::exists(images_dir() / "image-task-t1-1.png"));
  EXPECT_FALSE(fs::exists(images_dir() / "image-task-t1-2.png"));
  // The caller gets only the error, yet the first image keeps its index entry as well as its file:
  // there is no rollback.
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(ImageTaskStorage, WriteAndRegistrationFailures) {
  route_.answer_json(200, {{"task_id", "t1"}, {"outputs", {{{"data", base64_encode(png_bytes())}}}}});
  // A file where the output folder's parent should be: nothing can be written.
  put_in_workspace("generated", "not a folder");
  auto blocked = create();
  EXPECT_EQ(error_text(blocked).rfind(std::string(kFailed) + "failed to write generated image: ", 0), 0u)
      << error_text(blocked);
  EXPECT_TRUE(entries().empty());
  // Clears the way for the second half, which has to get past the writing step to reach
  // registration.
  fs::remove(workspace_ / "generated");

  // An unreadable file index: the image is written but not registered, and stays on disk.
  put(conversation_dir() / "file_index.json", "{ not json");
  // The backup is broken too, so that no readable copy of the index is left.
  put(conversation_dir() / "file_index.json.bak", "{ not json");
  auto unregistered = create();
  EXPECT_EQ(
      error_text(unregistered).rfind(std::string(kFailed) + "failed to register generated image file: ", 0),
      0u)
      << error_text(unregistered);
  EXPECT_EQ(testing::read_bytes(images_dir() / "image-task-t1-1.png"), png_bytes());
}

// The output folder is the tool's own choice, but a link in the workspace may lead it elsewhere: not into
// the program's data home outside fullAccess, where nothing is made and nothing registered.
TEST_F(ImageTaskStorage, ALinkedOutputFolderDoesNotLeadIntoTheDataHome) {
  storage::register_data_home_dir(tarvo_home());
  // Canonical because the refusal below names the resolved path; a temporary folder that itself
  // lies behind a link would otherwise not match.
  const fs::path inside = fs::canonical(tarvo_home()) / "users";
  fs::create_directories(inside);
  fs::create_directory_symlink(inside, workspace_ / "generated");
  for (const run::PermissionMode mode : {run::PermissionMode::Default, run::PermissionMode::AcceptEdits,
                                         run::PermissionMode::Plan, run::PermissionMode::DontAsk}) {
    SCOPED_TRACE(std::string(run::permission_mode_log_name(mode)));
    with_capability([&](CapabilityContext& c) { c.path_permissions.mode = mode; });
    route_.answer_json(200, {{"task_id", "t1"}, {"outputs", {{{"data", base64_encode(png_bytes())}}}}});
    // The path in the message is the target of the link, not workspace_/generated, and it is
    // resolved although the conversation folder below it does not exist yet.
    EXPECT_EQ(error_text(create()), "permission denied: " + std::string(run::permission_mode_log_name(mode)) +
                                        " 模式禁止访问未授权路径：路径=" + (inside / kConversation / "images").string());
    // The check has to come before the folders are created. An empty conversation folder left
    // behind would already fail here.
    EXPECT_TRUE(fs::is_empty(inside)) << "something was made in the data home";
    EXPECT_TRUE(entries().empty());
  }
  // The same link and the same answer, so the mode alone decides that the write now goes through.
  with_capability([&](CapabilityContext& c) { c.path_permissions.mode = run::PermissionMode::FullAccess; });
  route_.answer_json(200, {{"task_id", "t1"}, {"outputs", {{{"data", base64_encode(png_bytes())}}}}});
  auto answer = create();
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(testing::read_bytes(inside / kConversation / "images" / "image-task-t1-1.png"), png_bytes());
}

TEST_F(ImageTaskStorage, DecodingInlineData) {
  // Blanks round the declared type are dropped, so it can be compared and reported as it is.
  auto declared = decode_output_data("data: image/gif ;base64," + base64_encode("xy"));
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->bytes, "xy");
  EXPECT_EQ(declared->declared_mime, std::optional<std::string>("image/gif"));
  // An empty type counts as none declared, which lets the later choices for the MIME type apply.
  auto headerless = decode_output_data("data:;base64," + base64_encode("xy"));
  ASSERT_TRUE(headerless);
  EXPECT_FALSE(headerless->declared_mime);
  auto plain = decode_output_data(base64_encode("plain"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bytes, "plain");
  EXPECT_FALSE(plain->declared_mime);
  // The comma is there but the payload is not base64; it is refused rather than stored as literal
  // text.
  EXPECT_FALSE(decode_output_data("data:image/png,not base64!"));
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::image
