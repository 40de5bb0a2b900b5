/*
 * Carries an ImageTask call from validated input to the service's decoded answer. Input images are
 * resolved to base64 assets, the assets and options are put into an ordered JSON body, and the
 * serialised body is posted with a session key. Image resolution blocks on file reads, while the
 * submission is a coroutine that hands its own parsing to the blocking pool. The shared
 * ImageTaskState supplies the conversation id, file store, session keys and base URL. Validation
 * must come before resolution, which assumes that an image without a usable path has a file id.
 */
#include "runtime/tools/builtin/image/image_task_request.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "auth/cloud_endpoints.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/base64.h"
#include "common/json_record.h"
#include "common/program_version.h"
#include "common/unicode.h"
#include "llm/gateway_auth.h"
#include "llm/providers/tarvo_gateway_v2_request.h"
#include "net/http_client_async.h"
#include "platform/files.h"
#include "runtime/tools/file/workspace.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/text_io.h"

namespace tarvo::runtime::tools::builtin::image {

namespace fs = std::filesystem;

namespace {

bool is_blank(const std::optional<std::string>& text) { return !text || unicode::trim(*text).empty(); }

// Exact, case-sensitive match: "image/PNG" is refused, and "image/jpg" is accepted and sent on
// unchanged.
bool supported_mime(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/jpg" || mime == "image/gif" ||
         mime == "image/webp";
}

// The pointer refers into `object` and is valid only while that JSON value lives unmodified.
// Anything that is not an object gives null, so callers need not check the type first.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A key that is present wins even when its value is null; the alias is tried only when the key is
// missing.
const nlohmann::json* member(const nlohmann::json& object, const char* key, const char* alias) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  if (auto it = object.find(alias); it != object.end()) return &*it;
  return nullptr;
}

// The full path of a file registered in the conversation: a workspace entry under its root's path, anything
// else under the conversation folder, then under the file manager's storage root.
tl::expected<fs::path, ToolError> registered_file_path(const ImageTaskState& state,
                                                       std::string_view file_id) {
  if (!state.file_store) return tl::unexpected(execution_failed("file lookup failed: no file store"));
  auto found = find_conversation_file(state.file_store->root(), state.conversation_id, file_id);
  // A lookup that breaks is an execution failure, while an id that is simply not found is reported
  // below as an input error, since the caller can correct it.
  if (!found) return tl::unexpected(execution_failed("file lookup failed: " + found.error().full_text()));
  if (!*found)
    return tl::unexpected(image_task_input_error("input image file_id not found in this conversation: " +
                                                 std::string(file_id)));
  // Refers into `found`, which therefore has to outlive the uses of `scope`, `root` and
  // `root_path` below.
  const nlohmann::json& record = **found;
  auto stored = record_stored_path(record);
  if (!stored) return tl::unexpected(execution_failed("file record missing storedPath"));

  const auto* scope = member(record, "storageScope", "storage_scope");
  const auto* root = member(record, "storageRoot", "storage_root");
  const std::string* root_path = root ? string_member(*root, "path") : nullptr;
  // All the conditions must hold: string scope "workspace" and a non-blank root path. A workspace
  // record without a usable root is looked up like an ordinary conversation file.
  if (scope && scope->is_string() && *scope == "workspace" && root_path &&
      !unicode::trim(*root_path).empty()) {
    // A workspace entry that cannot be resolved fails here; it does not fall through to the
    // conversation folder.
    auto resolved = storage::resolve_stored_file(fs::path(*root_path), *stored);
    if (!resolved)
      return tl::unexpected(execution_failed("stored file unavailable: " + resolved.error().full_text()));
    return std::move(*resolved);
  }
  const fs::path conversation_dir = state.file_store->root() / "conversations" / state.conversation_id;
  auto resolved = storage::resolve_stored_file(conversation_dir, *stored);
  if (resolved) return std::move(*resolved);
  // Reached only when the conversation folder did not resolve the path. With a file manager its
  // result replaces the first error; without one the first error is what gets reported.
  if (state.file_manager) resolved = state.file_manager->existing_stored_file_path(*stored);
  if (!resolved)
    return tl::unexpected(execution_failed("stored file unavailable: " + resolved.error().full_text()));
  return std::move(*resolved);
}

// Locates one image, checks its size and type, then encodes it. `index` is the image's position in
// the input and is used for messages and for the fallback id.
tl::expected<PiInputAsset, ToolError> resolve_input_image(const ImageTaskState& state,
                                                          const ToolExecutionContext& context,
                                                          const ToolInputImage& image, std::size_t index) {
  const std::string at = "input_images[" + std::to_string(index) + "]";
  fs::path full;
  // The path takes precedence when both are given; a file id supplied beside it still becomes the
  // asset's id and asset_id below.
  if (!is_blank(image.file_path)) {
    // Path text coming from the input goes through the workspace check, and the path it returns,
    // not the original text, is the one opened.
    auto checked = file::check_workspace_path(*image.file_path, context, false);
    if (!checked) return tl::unexpected(std::move(checked.error()));
    full = std::move(*checked);
  } else {
    auto located = registered_file_path(state, *image.file_id);
    if (!located) return tl::unexpected(std::move(located.error()));
    full = std::move(*located);
  }

  struct stat st {};
  // stat follows symbolic links, so the type and size tested are those of the target.
  if (::stat(full.c_str(), &st) != 0)
    return tl::unexpected(execution_failed("failed to stat input image " + full.string() + ": " +
                                           platform::os_error(errno).full_text()));
  // Directories, pipes and devices are turned away before the read, which could otherwise block or
  // never end.
  if (!S_ISREG(st.st_mode))
    return tl::unexpected(image_task_input_error(at + " is not a file: " + full.string()));
  // Measured before reading so that an oversized file is not loaded into memory: 15728640 bytes
  // pass, 15728641 do not.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInputImageBytes)
    return tl::unexpected(
        image_task_input_error(at + " exceeds " + std::to_string(kMaxInputImageBytes) + " bytes"));
  auto bytes = storage::read_file_bytes(full);
  if (!bytes)
    return tl::unexpected(
        execution_failed("failed to read input image " + full.string() + ": " + bytes.error().full_text()));
  // The file may have grown since it was measured; the limit holds for what is sent.
  if (bytes->size() > kMaxInputImageBytes)
    return tl::unexpected(
        image_task_input_error(at + " exceeds " + std::to_string(kMaxInputImageBytes) + " bytes"));

  std::string mime;
  // A given mime_type overrides the extension. An empty string counts as given, so it is not
  // inferred and fails the supported-type check below.
  if (image.mime_type) {
    mime = *image.mime_type;
  } else if (auto inferred = mime_from_extension(full)) {
    mime = std::move(*inferred);
  } else {
    return tl::unexpected(
        image_task_input_error(at + " mime_type is required or must be inferable from extension"));
  }
  if (!supported_mime(mime))
    return tl::unexpected(image_task_input_error(at + " unsupported mime_type: " + mime));

  PiInputAsset asset;
  // The fallback id counts from one, unlike the messages: the image at index 0 becomes "input-1".
  asset.id = image.file_id ? *image.file_id : "input-" + std::to_string(index + 1);
  asset.role = image.role ? *image.role : "source";
  asset.mime_type = std::move(mime);
  // Base64 turns 3 bytes into 4 characters, so a file at the limit becomes 20971520 characters in
  // the body.
  asset.data = base64_encode(*bytes);
  asset.asset_id = image.file_id;
  asset.weight = image.weight;
  return asset;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the request.
nlohmann::ordered_json pi_input_asset_json(const PiInputAsset& asset) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = asset.id;
  out["kind"] = "image";
  out["role"] = asset.role;
  out["mime_type"] = asset.mime_type;
  out["data"] = asset.data;
  if (asset.asset_id) out["asset_id"] = *asset.asset_id;
  if (asset.weight) {
    // JSON has no notation for infinity or NaN. The key stays present with null, whereas an absent
    // weight leaves the key out.
    if (std::isfinite(*asset.weight)) {
      out["weight"] = *asset.weight;
    } else {
      out["weight"] = nullptr;
    }
  }
  return out;
}

Result<std::optional<nlohmann::json>> find_conversation_file(const fs::path& store_root,
                                                             std::string_view conversation_id,
                                                             std::string_view file_id) {
  // The store functions take the file id before the conversation id, the reverse of this
  // function's parameters. Both are string_views, so a swap would compile unnoticed.
  auto uploaded = storage::file_store::find_uploaded_file(store_root, file_id, conversation_id);
  // Returns on an error as well as on a hit; generated files are searched only after the upload
  // search succeeded and found nothing.
  if (!uploaded || *uploaded) return uploaded;
  return storage::file_store::find_generated_file_value(store_root, file_id, conversation_id);
}

std::optional<std::string> record_stored_path(const nlohmann::json& record) {
  // Unlike member(), a "storedPath" that is not a string does not hide "stored_path".
  if (const auto* path = string_member(record, "storedPath")) return *path;
  if (const auto* path = string_member(record, "stored_path")) return *path;
  return std::nullopt;
}

std::optional<std::string> mime_from_extension(const fs::path& path) {
  // The extension includes its dot, so "photo.PNG" gives ".PNG" and then ".png". A file named just
  // ".png" has no extension by the library's rules and yields none.
  std::string extension = path.extension().string();
  if (extension.empty()) return std::nullopt;
  // Lower-cases ASCII letters by hand, which keeps the result independent of the locale.
  for (auto& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension == ".jpeg" || extension == ".jpg") return "image/jpeg";
  if (extension == ".png") return "image/png";
  if (extension == ".gif") return "image/gif";
  if (extension == ".webp") return "image/webp";
  return std::nullopt;
}

// The assets come back in the order of `images`. A failure discards those already encoded, so the
// caller gets the full list or an error.
tl::expected<std::vector<PiInputAsset>, ToolError> resolve_input_images(
    const ImageTaskState& state, const ToolExecutionContext& context,
    const std::vector<ToolInputImage>& images) {
  std::vector<PiInputAsset> assets;
  assets.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    auto asset = resolve_input_image(state, context, images[i], i);
    if (!asset) return tl::unexpected(std::move(asset.error()));
    assets.push_back(std::move(*asset));
  }
  return assets;
}

nlohmann::ordered_json image_task_client_json() {
  const auto info = llm::providers::gateway_v2_client_info();
  nlohmann::ordered_json client = nlohmann::ordered_json::object();
  client["name"] = info.name;
  client["version"] = info.version;
  client["platform"] = info.platform;
  return client;
}

nlohmann::ordered_json build_image_task_request(const ImageTaskState& state, const ImageTaskToolInput& input,
                                                const std::vector<PiInputAsset>& inputs,
                                                std::string_view context_run_id) {
  using ordered = nlohmann::ordered_json;
  ordered body = ordered::object();
  body["schema_version"] = kImageTaskSchemaVersion;
  body["conversation_id"] = state.conversation_id;
  // Presence alone is tested: a state run id that is set but empty is still sent, and the
  // context's id is not consulted.
  if (state.run_id) {
    body["run_id"] = *state.run_id;
  } else if (!context_run_id.empty()) {
    body["run_id"] = context_run_id;
  }
  body["action"] = input.action;
  body["instruction"] = ordered{{"text", std::string(unicode::trim(input.instruction))}};
  ordered assets = ordered::array();
  for (const auto& asset : inputs) assets.push_back(pi_input_asset_json(asset));
  body["inputs"] = std::move(assets);

  const auto& o = input.output;
  ordered output = ordered::object();
  // Count and format are filled in when absent and the other settings are omitted, so an empty
  // output section is sent as count 1 and format "png".
  output["count"] = o.count.value_or(1);
  if (o.aspect_ratio) output["aspect_ratio"] = *o.aspect_ratio;
  if (o.width) output["width"] = *o.width;
  if (o.height) output["height"] = *o.height;
  output["format"] = o.format.value_or("png");
  if (o.quality) output["quality"] = *o.quality;
  body["output"] = std::move(output);

  body["model_policy"] = ordered{{"mode", "auto"},
                                 {"logical_model", "default-image"},
                                 {"allowed_capabilities", ordered::array({"image_generation"})}};
  // Sent as an empty object, not left out.
  body["options"] = ordered::object();
  body["client"] = image_task_client_json();
  return body;
}

std::string image_task_endpoint(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // kImageTaskPath begins with a slash, so with the trailing ones stripped the join has exactly
  // one: "host//" becomes "host/tarvo/v2/pi/image/tasks".
  return std::string(base_url) + std::string(kImageTaskPath);
}

tl::expected<PiImageTaskResponse, ToolError> read_image_task_response(std::string_view body) {
  auto answer = tarvo::from_json_text<PiImageTaskResponse>(body);
  if (!answer)
    return tl::unexpected(execution_failed("invalid image task response: " + answer.error().full_text()));
  // An absent "outputs" decodes to an empty list, so a successful status with neither "outputs"
  // nor "assets" ends here too.
  if (answer->outputs.empty())
    return tl::unexpected(execution_failed("Tarvo image task returned no outputs"));
  return std::move(*answer);
}

// State, client and body are taken by value so that the coroutine frame owns them across its
// suspensions; references could dangle once the caller moves on.
async::Task<tl::expected<PiImageTaskResponse, ToolError>> submit_image_task(
    std::shared_ptr<const ImageTaskState> state, net::HttpClient client, std::string body) {
  if (!state->session_keys)
    co_return tl::unexpected(execution_failed("ImageTask requires an authenticated Tarvo session"));
  // The key is requested for each submission and is not stored in the state by this code.
  auto key = co_await state->session_keys->get_session_key();
  if (!key) {
    // The turn's account has signed out: said as such, not as a key failure.
    if (key.error().message() == llm::kOwnerSignedOutText)
      co_return tl::unexpected(execution_failed(llm::kOwnerSignedOutText));
    co_return tl::unexpected(execution_failed("session key unavailable: " + key.error().full_text()));
  }

  // A base URL set in the state wins; otherwise the tenant address is resolved for the beta or the
  // release build.
  const std::string base = state->cloud_base_url ? *state->cloud_base_url
                                                 : auth::resolve_cloud_base_urls(is_beta_version()).tenant;
  auto post = net::HttpRequest::post(image_task_endpoint(base));
  // Has to come before the key is cleared below, or the request would carry an empty token.
  post.bearer(*key);
  post.json(std::move(body));
  // The key lives only in the request; no text below quotes the request.
  key->clear();

  auto answer = co_await net::async_send(client, std::move(post));
  // Covers failures to get any answer; an answer with an error status is handled next, where its
  // status and body text go into the message.
  if (!answer)
    co_return tl::unexpected(execution_failed("image task request failed: " + answer.error().full_text()));
  if (!answer->is_success())
    co_return tl::unexpected(
        execution_failed("Tarvo image task failed (" + answer->status_text() + "): " + answer->text()));
  // Inline images make the answer large: it is parsed off the I/O thread.
  auto parse = [text = std::move(answer->body)] { return read_image_task_response(text); };
  // The closure owns the body text, moved out of the answer, so the parse depends on nothing in
  // this frame; answer->body must not be used after that move.
  auto read = co_await async::run_blocking(std::move(parse));
  if (!read)
    co_return tl::unexpected(execution_failed("invalid image task response: " + read.error().full_text()));
  co_return std::move(*read);
}

}  // namespace tarvo::runtime::tools::builtin::image
