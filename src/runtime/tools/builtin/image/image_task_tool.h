#pragma once
// ImageTask: the builtin tool with which the agent creates, edits or varies images through the cloud
// image-task service. A call reads and checks the input, resolves the input images and sends one request,
// then stores every returned image under "generated/<conversation>/images" of the output folder and
// registers it among the conversation's files.
//
//   ImageTaskState state{workspace, conversation_id, target, run_id, base_url, file_store, file_manager,
//   auth}; auto tool = std::make_shared<ImageTaskTool>(std::move(state));
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "runtime/tools/builtin/image/image_task_input.h"
#include "runtime/tools/builtin/image/image_task_state.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::builtin::image {

class ImageTaskTool final : public RuntimeTool {
 public:
  // `client` fetches both the task and the result images; by default a client with default settings.
  explicit ImageTaskTool(builtin::image::ImageTaskState state, net::HttpClient client = net::HttpClient{});

  std::string name() const override { return std::string(builtin::image::kImageTaskToolName); }
  bool flag_a() const override { return false; }
  bool flag_b() const override { return true; }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  bool is_concurrency_safe(const nlohmann::json& input) const override {
    (void)input;
    return false;
  }
  bool flag_c() const override { return false; }  // read-only
  bool flag_d() const override { return true; }
  bool cancellation_flag() const override { return true; }
  // The read-mode path check of every input image's path (a file id's stored path); the first answer that
  // decides is the answer. Never fails and never waits for the user.
  async::Task<PermissionCheck> check_permissions(nlohmann::json input,
                                                 ToolExecutionContext context) const override;
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

  const builtin::image::ImageTaskState& state() const { return *state_; }

 private:
  std::shared_ptr<const builtin::image::ImageTaskState> state_;
  net::HttpClient client_;
};

}  // namespace tarvo::runtime::tools::builtin::image
