#pragma once
// The ImageTask call's exchange with the cloud image-task service: every input image turned into bytes with
// a checked MIME type, the one request (keys in their declared order), its POST with the session key, and
// the answer read back. The service answers synchronously with the generated images, so there is no
// polling and no retry.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record_decl.h"
#include "common/result.h"
#include "net/http_client.h"
#include "runtime/tools/builtin/image/image_task_input.h"
#include "runtime/tools/builtin/image/image_task_state.h"
#include "runtime/tools/tool_context.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools::builtin::image {

// Every input is sent inline, so each is bounded; a file of exactly this size is accepted.
inline constexpr std::uint64_t kMaxInputImageBytes = 15728640;
inline constexpr std::string_view kImageTaskSchemaVersion = "tarvo.pi.image_task.v1";
inline constexpr std::string_view kImageTaskPath = "/tarvo/v2/pi/image/tasks";

// One resolved input image as the request carries it.
struct PiInputAsset {
  std::string id;
  std::string role;
  std::string mime_type;
  std::string data;  // standard base64, padded
  std::optional<std::string> asset_id;
  std::optional<double> weight;

  bool operator==(const PiInputAsset&) const = default;
};
// {"id","kind":"image","role","mime_type","data","asset_id"?,"weight"?}; a weight that is not finite is null.
nlohmann::ordered_json pi_input_asset_json(const PiInputAsset& asset);

// The record of the conversation's file with that id: among its uploads first, then among its generated
// files (exact comparison). None when neither holds it.
Result<std::optional<nlohmann::json>> find_conversation_file(const std::filesystem::path& store_root,
                                                             std::string_view conversation_id,
                                                             std::string_view file_id);
// "storedPath", else "stored_path", when a string.
std::optional<std::string> record_stored_path(const nlohmann::json& record);

// "image/jpeg", "image/png", "image/gif" or "image/webp" from the path's extension in any case; none else.
std::optional<std::string> mime_from_extension(const std::filesystem::path& path);

// Locates, checks and reads the input images one after another; blocking (file reads), so a coroutine runs
// it on the blocking pool. The first failure is the answer.
tl::expected<std::vector<PiInputAsset>, ToolError> resolve_input_images(
    const ImageTaskState& state, const ToolExecutionContext& context,
    const std::vector<ToolInputImage>& images);

// The client block: "tarvo-desktop", the build's version and "<os>-<arch>".
nlohmann::ordered_json image_task_client_json();

// The request body; "run_id" is the state's, else `context_run_id` when not empty, else left out.
nlohmann::ordered_json build_image_task_request(const ImageTaskState& state, const ImageTaskToolInput& input,
                                                const std::vector<PiInputAsset>& inputs,
                                                std::string_view context_run_id);

// The base without its trailing "/"s, then the endpoint path.
std::string image_task_endpoint(std::string_view base_url);

// One generated image of the answer; every field an optional string, null counting as absent.
struct PiOutputAsset {
  std::optional<std::string> id;
  std::optional<std::string> mime_type;
  std::optional<std::string> data;
  std::optional<std::string> url;
  std::optional<std::string> file_name;

  static auto json_record() {
    using A = PiOutputAsset;
    using tarvo::field;
    return tarvo::record("PiOutputAsset", field("id", &A::id), field("mime_type", &A::mime_type),
                         field("data", &A::data), field("url", &A::url), field("file_name", &A::file_name));
  }
  bool operator==(const PiOutputAsset&) const = default;
};

struct PiImageTaskResponse {
  std::optional<std::string> task_id;
  std::optional<std::string> status;
  std::vector<PiOutputAsset> outputs;  // also read from "assets"
  std::optional<nlohmann::json> usage;
  std::optional<nlohmann::json> cost;

  static auto json_record() {
    using R = PiImageTaskResponse;
    using tarvo::field;
    return tarvo::record("PiImageTaskResponse", field("task_id", &R::task_id), field("status", &R::status),
                         field("outputs", &R::outputs).alias("assets").or_default(),
                         field("usage", &R::usage), field("cost", &R::cost));
  }
  bool operator==(const PiImageTaskResponse&) const = default;
};

// A 2xx body read strictly (a key given twice is refused); an answer without outputs fails.
tl::expected<PiImageTaskResponse, ToolError> read_image_task_response(std::string_view body);

// The session key, one POST of `body` (the serialised request) and the answer read back.
async::Task<tl::expected<PiImageTaskResponse, ToolError>> submit_image_task(
    std::shared_ptr<const ImageTaskState> state, net::HttpClient client, std::string body);

}  // namespace tarvo::runtime::tools::builtin::image
