/*
 * Turns the outputs of an answered image task into files on disk, entries in the conversation's
 * file store and one tool result. store_image_task_outputs drives it: it fixes the name stem and
 * output target once, then takes the outputs one at a time, fetching or decoding the bytes and
 * handing them to save_output_image on a blocking thread. That step settles type and extension,
 * checks the path rules, writes the file and then registers it. The small choosers are pure
 * functions that try their sources from most to least reliable. Failures travel back as ToolError
 * values, and the first one ends the loop.
 */
#include "runtime/tools/builtin/image/image_task_storage.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/base64.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "net/http_client_async.h"
#include "runtime/tools/data_home_writes.h"
#include "runtime/tools/path_access_policy.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_store.h"
#include "storage/fs_atomic.h"

namespace tarvo::runtime::tools::builtin::image {

namespace fs = std::filesystem;
using storage::file_store::FileStorageRoot;

namespace {

// Bounds the part of the file name that comes from the service's task id, so a long id cannot make
// an overlong name.
constexpr std::size_t kMaxStemChars = 64;
// Counted in Unicode scalars, not bytes, and it includes the "ImageTask <action>: " prefix.
constexpr std::size_t kMaxDescriptionChars = 300;

// The first `count` characters (Unicode scalars) of a UTF-8 text.
std::optional<std::string> extension_of_mime(std::string_view mime) {
  // A type outside these four gives no extension, which lets choose_output_extension go on to its
  // next source.
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

// File names use "jpg" while records and media use "jpeg"; the other extensions serve as both.
std::string file_type_of_extension(std::string_view extension) {
  if (extension == "jpg") return "jpeg";
  return std::string(extension);
}

// Shared by the steps up to and including the write; registration failures carry their own
// wording.
ToolError write_failure(const std::string& text) {
  return execution_failed("failed to write generated image: " + text);
}

// Fetches one output by URL. A request that got no answer and an answer with a failing status are
// reported with different texts.
async::Task<tl::expected<OutputBytes, ToolError>> download_output(net::HttpClient client, std::string url) {
  // No credentials: the URL is the service's own download link.
  auto answer = co_await net::async_send(client, net::HttpRequest::get(std::move(url)));
  if (!answer)
    co_return tl::unexpected(execution_failed("image download failed: " + answer.error().full_text()));
  // Without this check the body of an error page would be saved as if it were the image.
  if (!answer->is_success())
    co_return tl::unexpected(execution_failed("image download failed (" + answer->status_text() + ")"));
  OutputBytes out;
  // The declared type is only a hint: a recognised signature or the output's own type outranks it
  // later.
  if (auto type = answer->headers().get("Content-Type")) out.declared_mime = content_type_mime(*type);
  out.bytes = std::move(answer->body);
  co_return out;
}

// A missing display name is written as null, so the object has the same three keys for every root.
nlohmann::json storage_root_json(const FileStorageRoot& root) {
  nlohmann::json out = nlohmann::json::object();
  out["displayName"] = root.display_name ? nlohmann::json(*root.display_name) : nlohmann::json(nullptr);
  out["path"] = root.path;
  out["kind"] = root.kind;
  return out;
}

// Gives an absent value as null, so the key stays present in the result.
template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Splits a data URL at its first comma and decodes what follows. For "data:image/png;base64,iVBO"
// the header is "image/png;base64", the declared type "image/png" and the payload "iVBO". Text
// without the "data:" prefix is decoded whole and declares no type.
tl::expected<OutputBytes, ToolError> decode_output_data(std::string_view data) {
  OutputBytes out;
  std::string_view payload = data;
  constexpr std::string_view kDataPrefix = "data:";
  if (data.substr(0, kDataPrefix.size()) == kDataPrefix) {
    const std::string_view rest = data.substr(kDataPrefix.size());
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos)
      return tl::unexpected(execution_failed("invalid data URL returned by image task"));
    const std::string_view header = rest.substr(0, comma);
    // With no ";" in the header, find gives npos and the whole header is taken as the type.
    const std::string_view declared = unicode::trim(header.substr(0, header.find(';')));
    if (!declared.empty()) out.declared_mime = std::string(declared);
    payload = rest.substr(comma + 1);
  }
  auto bytes = base64_decode_text(payload);
  if (!bytes) return tl::unexpected(execution_failed("invalid image base64: " + bytes.error().full_text()));
  out.bytes = std::move(*bytes);
  return out;
}

// Looks only at the leading bytes. Input shorter than a signature yields a shorter substr that
// cannot match, so empty input gives no type.
std::optional<std::string> sniff_image_mime(std::string_view bytes) {
  constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (bytes.substr(0, kPng.size()) == kPng) return "image/png";
  if (bytes.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. The length test must come first,
  // because substr(8, 4) throws when fewer than 8 bytes are there.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a"))
    return "image/gif";
  return std::nullopt;
}

// For "image/png; charset=x" the result is "image/png"; a value without ";" is used whole. No
// result means the source declared nothing usable.
std::optional<std::string> content_type_mime(std::string_view value) {
  if (!unicode::visible_ascii_or_tab(value)) return std::nullopt;
  const std::string_view type = unicode::trim(value.substr(0, value.find(';')));
  if (type.empty()) return std::nullopt;
  return std::string(type);
}

// The bytes themselves outrank what the service says about them, and the requested format comes
// last because it tells what was asked for, not what arrived. A requested format outside the three
// names gives no type.
std::optional<std::string> choose_output_mime(const std::optional<std::string>& sniffed,
                                              const std::optional<std::string>& output_mime,
                                              const std::optional<std::string>& declared,
                                              const std::optional<std::string>& requested_format) {
  if (sniffed) return sniffed;
  if (output_mime) return output_mime;
  if (declared) return declared;
  if (requested_format) {
    if (*requested_format == "png") return "image/png";
    if (*requested_format == "jpeg" || *requested_format == "jpg") return "image/jpeg";
    if (*requested_format == "webp") return "image/webp";
  }
  return std::nullopt;
}

// Every type sniff_image_mime can return has an extension, so recognised bytes settle the matter
// at once. Otherwise an output named "cat.JPEG" gives ".JPEG", then "jpeg", then "jpg". A name
// ending in ".bmp" is passed over and the later sources are tried.
std::string choose_output_extension(const std::optional<std::string>& sniffed,
                                    const std::optional<std::string>& output_file_name,
                                    const std::optional<std::string>& mime,
                                    const std::optional<std::string>& requested_format) {
  if (sniffed)
    if (auto ext = extension_of_mime(*sniffed)) return *ext;
  if (output_file_name) {
    std::string ext = fs::path(*output_file_name).extension().string();
    if (!ext.empty()) {
      // A non-empty extension starts with its dot, so substr(1) is in range; for a name ending in
      // a bare dot it leaves an empty text that matches nothing.
      ext = unicode::ascii_lower(ext.substr(1));
      if (ext == "jpeg") return "jpg";
      if (ext == "png" || ext == "jpg" || ext == "gif" || ext == "webp") return ext;
    }
  }
  if (mime)
    if (auto ext = extension_of_mime(*mime)) return *ext;
  if (requested_format) {
    if (*requested_format == "jpeg") return "jpg";
    if (*requested_format == "png" || *requested_format == "jpg" || *requested_format == "webp")
      return *requested_format;
  }
  return "png";
}

// Each scalar adds exactly one ASCII byte, so stem.size() counts characters and the loop stops at
// the limit. The id "task/42é" becomes "task_42_": the two-byte "é" turns into a single "_". Path
// separators and dots cannot survive, which keeps the id from shaping the path.
std::string image_file_stem(const std::optional<std::string>& task_id) {
  std::string stem;
  if (task_id) {
    const std::string_view text = *task_id;
    std::size_t pos = 0;
    while (pos < text.size() && stem.size() < kMaxStemChars) {
      const char32_t c = unicode::next_scalar(text, pos);
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      stem.push_back(keep ? static_cast<char>(c) : '_');
    }
  }
  if (stem.empty()) stem = new_uuid_v4_text();
  return stem;
}

namespace {

// Picks the base folder and describes it as the root that is recorded with each file. A target
// with scope "default" is recorded as "defaultFolder" and one with another scope as
// "authorizedWorkspace"; the workspace fallback has no display name.
OutputTarget choose_output_folder(const CapabilityContext* capability, const ImageTaskState& state) {
  auto from_target = [](const StorageTarget& target) {
    OutputTarget out;
    out.base = target.path;
    out.root.kind = target.scope == "default" ? "defaultFolder" : "authorizedWorkspace";
    out.root.path = target.path.string();
    out.root.display_name = target.display_name;
    return out;
  };
  // An output target alone is not enough: without a primary root the capability's target is
  // ignored and the state's is tried.
  if (capability && capability->primary_root && capability->output_target)
    return from_target(*capability->output_target);
  if (state.output_target) return from_target(*state.output_target);
  OutputTarget out;
  out.base = state.workspace_path;
  out.root.kind = "workspacePath";
  out.root.path = state.workspace_path.string();
  return out;
}

}  // namespace

// The path rules come from the capability context even when the folder came from the state.
// Without a context they stay empty, and save_output_image then skips its refusal checks.
OutputTarget choose_output_target(const CapabilityContext* capability, const ImageTaskState& state) {
  OutputTarget out = choose_output_folder(capability, state);
  if (capability) out.permissions = effective_path_context(*capability);
  return out;
}

// Serves both as the folder below the base and as the start of the stored path, so the two stay in
// step.
std::string relative_output_folder(std::string_view conversation_id) {
  return "generated/" + std::string(conversation_id) + "/images";
}

// The order matters: names are validated before a path is built from them, the path rules are
// asked before anything is created, and the file is registered only once it has been written, so
// an entry never points at a file whose write failed.
tl::expected<SavedOutput, ToolError> save_output_image(const ImageTaskState& state,
                                                       const OutputTarget& target,
                                                       const ImageTaskToolInput& input, std::string_view stem,
                                                       std::size_t n, const PiOutputAsset& output,
                                                       OutputBytes bytes) {
  const auto& requested = input.output.format;
  const auto sniffed = sniff_image_mime(bytes.bytes);
  const auto mime = choose_output_mime(sniffed, output.mime_type, bytes.declared_mime, requested);
  const std::string extension = choose_output_extension(sniffed, output.file_name, mime, requested);
  // Stem "task_42", position 1 and extension "png" give "image-task-task_42-1.png". The position
  // keeps several outputs of one task apart.
  const std::string file_name = "image-task-" + std::string(stem) + "-" + std::to_string(n) + "." + extension;

  // The conversation id becomes a folder name; a stray separator must not move the file elsewhere.
  if (auto id = storage::file_store::check_store_conversation_id(state.conversation_id); !id)
    return tl::unexpected(write_failure(id.error().to_error().full_text()));
  if (auto valid = storage::validate_file_name(file_name); !valid)
    return tl::unexpected(write_failure(valid.error().full_text()));
  const std::string relative_folder = relative_output_folder(state.conversation_id);
  const fs::path folder = target.base / relative_folder;
  // Where the folder leads now, before anything is made there, and the file once it is there to be made.
  auto refused = [&](const fs::path& path) -> std::optional<ToolError> {
    if (!target.permissions) return std::nullopt;
    // The path is resolved first so that the rules judge the place a link leads to, not the place
    // it is written as.
    auto refusal = data_home_write_refusal(canonical_or_unchanged(path), permissions::PathAccessOp::Write,
                                           *target.permissions);
    if (!refusal) return std::nullopt;
    return ToolError{tool_error::PermissionDenied{std::move(*refusal)}};
  };
  if (auto denied = refused(folder)) return tl::unexpected(std::move(*denied));
  std::error_code ec;
  // An existing folder is no error here, which the second and later outputs of a task rely on.
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(write_failure("Failed to create " + folder.string() + ": " + ec.message()));
  const fs::path file_path = folder / file_name;
  if (auto denied = refused(file_path)) return tl::unexpected(std::move(*denied));
  if (auto written = storage::write_atomic(file_path, bytes.bytes); !written)
    return tl::unexpected(
        write_failure("Failed to write " + file_path.string() + ": " + written.error().full_text()));

  SavedOutput saved;
  saved.file_id = new_uuid_v4_text();
  saved.file_name = file_name;
  saved.stored_path = relative_folder + "/" + file_name;
  // Stored paths use forward slashes only, whatever separators went into them.
  for (auto& c : saved.stored_path)
    if (c == '\\') c = '/';
  saved.file_type = file_type_of_extension(extension);
  struct stat st {};
  // The size on disk is preferred; if stat fails, the number of bytes handed to the write is used.
  saved.file_size =
      ::stat(file_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : bytes.bytes.size();
  // Can be empty although the file has an extension: when no source gives a type, the extension
  // still falls back to "png".
  saved.mime_type = mime;
  saved.source_asset_id = output.id;
  saved.storage_root = target.root;
  saved.file_path = file_path;
  saved.media.file_id = saved.file_id;
  saved.media.file_name = saved.file_name;
  // The two formats can differ. If "png" was asked for and JPEG bytes arrived, requested_format is
  // "png", actual_format is "jpeg" and the file name ends in ".jpg". With no requested format both
  // are the actual one.
  saved.media.requested_format = requested ? *requested : saved.file_type;
  saved.media.actual_format = saved.file_type;
  saved.media.file_size = saved.file_size;
  saved.media.stored_path = saved.stored_path;
  saved.media.category = "image";

  storage::file_store::NewGeneratedFile entry;
  entry.file_id = saved.file_id;
  entry.conversation_id = state.conversation_id;
  entry.file_name = saved.file_name;
  entry.stored_path = saved.stored_path;
  entry.file_type = saved.file_type;
  entry.file_size = saved.file_size;
  entry.category = "image";
  // Cutting by scalars keeps a multi-byte character from being split at the limit.
  entry.description =
      unicode::first_scalars("ImageTask " + input.action + ": " + std::string(unicode::trim(input.instruction)),
                  kMaxDescriptionChars);
  // Each saved output gets a new file id, so its entry starts as the first and latest version.
  entry.version = 1;
  entry.is_latest = true;
  if (!state.file_store)
    return tl::unexpected(execution_failed("failed to register generated image file: no file store"));
  // A failed registration leaves the written file where it is: the image itself is sound.
  if (auto added = state.file_store->add_file_entry(std::move(entry), "workspace", saved.storage_root);
      !added)
    return tl::unexpected(
        execution_failed("failed to register generated image file: " + added.error().full_text()));
  return saved;
}

// Reports the same files twice, as lines of text and as structured data. A missing status reads
// "completed" in both; a missing task id is empty in the text but null in the data.
ToolResult image_task_result(const PiImageTaskResponse& answer, const std::vector<SavedOutput>& saved) {
  const std::string status = answer.status.value_or("completed");
  std::string content = "ImageTask completed. taskId=" + answer.task_id.value_or("") + " status=" + status;
  nlohmann::json files = nlohmann::json::array();
  for (const auto& s : saved) {
    content += "\nfileId: " + s.file_id + " name: " + s.file_name + " storedPath: " + s.stored_path +
               " storageRoot: " + s.storage_root.path + " filePath: " + s.file_path.string();
    nlohmann::json file = nlohmann::json::object();
    file["fileId"] = s.file_id;
    file["fileName"] = s.file_name;
    file["storedPath"] = s.stored_path;
    file["fileType"] = s.file_type;
    file["fileSize"] = s.file_size;
    file["mimeType"] = optional_json(s.mime_type);
    file["sourceAssetId"] = optional_json(s.source_asset_id);
    file["storageRoot"] = storage_root_json(s.storage_root);
    file["filePath"] = s.file_path.string();
    files.push_back(std::move(file));
  }
  nlohmann::json data = nlohmann::json::object();
  data["ok"] = true;
  data["taskId"] = optional_json(answer.task_id);
  data["status"] = status;
  data["files"] = std::move(files);
  data["usage"] = answer.usage ? *answer.usage : nlohmann::json(nullptr);
  data["cost"] = answer.cost ? *answer.cost : nlohmann::json(nullptr);
  ToolResult result = tool_result_ok(std::string(kImageTaskToolName), std::move(content), std::move(data));
  // The result holds a single media reference, so only the first image gets one; the others appear
  // in the text and in "files".
  if (!saved.empty()) result.media = saved.front().media;
  return result;
}

// Works strictly in sequence, so files are numbered and listed in the answer's order. State, input
// and capability are taken by value or shared pointer because the coroutine suspends between steps
// and must own what it uses afterwards.
async::Task<ToolCallResult> store_image_task_outputs(std::shared_ptr<const ImageTaskState> state,
                                                     net::HttpClient client, ImageTaskToolInput input,
                                                     PiImageTaskResponse answer,
                                                     std::shared_ptr<const CapabilityContext> capability) {
  const std::string stem = image_file_stem(answer.task_id);
  const OutputTarget target = choose_output_target(capability.get(), *state);
  // Shared so that each output's save step copies a pointer and not the whole input.
  auto shared_input = std::make_shared<const ImageTaskToolInput>(std::move(input));
  std::vector<SavedOutput> saved;
  for (std::size_t i = 0; i < answer.outputs.size(); ++i) {
    const std::size_t n = i + 1;
    const PiOutputAsset& output = answer.outputs[i];
    // Inline data is decoded with the write, off the I/O thread; a URL is fetched first.
    std::optional<std::string> data;
    // Inline data wins over a URL, and data made only of white space counts as absent, so such an
    // output is still fetched if it has a URL.
    if (output.data && !unicode::trim(*output.data).empty()) data = std::string(unicode::trim(*output.data));
    OutputBytes downloaded;
    if (!data) {
      if (!output.url)
        co_return tl::unexpected(
            execution_failed("image task output " + std::to_string(n) + " has neither data nor url"));
      auto fetched = co_await download_output(client, *output.url);
      if (!fetched) co_return tl::unexpected(std::move(fetched.error()));
      downloaded = std::move(*fetched);
    }
    // A named function object: g++ 12 mishandles a capturing lambda temporary inside co_await.
    auto save = [state, target, shared_input, stem, n, output, data = std::move(data),
                 downloaded = std::move(downloaded)]() mutable -> tl::expected<SavedOutput, ToolError> {
      OutputBytes bytes = std::move(downloaded);
      if (data) {
        auto decoded = decode_output_data(*data);
        if (!decoded) return tl::unexpected(std::move(decoded.error()));
        bytes = std::move(*decoded);
      }
      return save_output_image(*state, target, *shared_input, stem, n, output, std::move(bytes));
    };
    auto stored = co_await async::run_blocking(std::move(save));
    // There are two layers of failure: the outer one means the blocking work itself did not
    // complete, the inner one is the ToolError of decoding or saving. The inner error is passed on
    // unchanged, so a PermissionDenied keeps its kind.
    if (!stored) co_return tl::unexpected(execution_failed(stored.error().full_text()));
    if (!*stored) co_return tl::unexpected(std::move(stored->error()));
    saved.push_back(std::move(**stored));
  }
  co_return image_task_result(answer, saved);
}

}  // namespace tarvo::runtime::tools::builtin::image
