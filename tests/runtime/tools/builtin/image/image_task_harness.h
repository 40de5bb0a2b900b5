#pragma once
// An ImageTask tool against its peers on loopback: the cloud fixture (account API and the image-task
// route), an auth manager signed in with a known session key, a real file store and file manager, a
// workspace folder with a capability context over it, and a runtime to run calls on. Small real image
// headers for the files the model names and the service returns.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/async/block_on_fwd.h"
#include "common/async/runtime.h"
#include "common/base64.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/tools/builtin/image/image_task_tool.h"
#include "storage/crypto.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"
#include "storage/global_config_store.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/image_task_fixture.h"
#include "support/test_home.h"
#include "llm/gateway_auth.h"

namespace tarvo::runtime::tools::builtin::image::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// The key the service accepts; it must never show in a log line or an error text.
inline constexpr const char* kImageSessionKey = "sk-image-5c1e9";
inline constexpr const char* kConversation = "conv-img";

// The first bytes of real files of each format (a whole 1x1 PNG; the others their headers and a little).
inline std::string png_bytes() {
  static const std::string png = [] {
    auto bytes = base64_decode_text(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
    return bytes ? *bytes : std::string();
  }();
  return png;
}
// A literal's bytes, embedded NULs included.
template <std::size_t N>
std::string literal_bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}
inline std::string jpeg_bytes() {
  return literal_bytes("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01");
}
inline std::string webp_bytes() {
  return literal_bytes("RIFF\x1a\x00\x00\x00WEBPVP8L\x0d\x00\x00\x00\x2f\x00\x00\x00");
}
inline std::string gif_bytes() { return literal_bytes("GIF89a\x01\x00\x01\x00\x80\x00\x00"); }

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ImageTaskHarness : public tarvo::testing::FreshHomeTest {
 protected:
  ImageTaskHarness() : workspace_(fs::canonical(workspace_dir_.path())), env_(cloud_.base_url()) {
    runtime_.start();
    auto store = storage::file_store::FileStore::open(tarvo_home() / "store");
    EXPECT_TRUE(store) << store.error().full_text();
    if (store) file_store_ = *store;
    file_manager_ = std::make_shared<storage::FileManager>(tarvo_home() / "files");
    fs::create_directories(tarvo_home() / "files");
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = workspace_;
    capability_ = capability;
    context_.capability_context = capability_;
    context_.conversation_id = kConversation;
    context_.run_id = "run-ctx";
    context_.cancellation = cancellation::new_cancellation_handle();
  }
  ~ImageTaskHarness() override {
    auth_.reset();
    runtime_.stop();
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }

  // An auth manager over the data home, signed in with kImageSessionKey valid for two hours.
  std::shared_ptr<auth::AuthManager> signed_in();

  // The state the runtime would build, signed in, with the fixture as base URL.
  ImageTaskState state() {
    ImageTaskState s;
    s.workspace_path = workspace_;
    s.conversation_id = kConversation;
    s.cloud_base_url = cloud_.base_url();
    s.file_store = file_store_;
    s.file_manager = file_manager_;
    s.session_keys = llm::auth_session_keys(signed_in());
    return s;
  }

  // One call of `tool` on the runtime (defined apart, so a test that only calls needs no coroutine headers).
  ToolCallResult call(const ImageTaskTool& tool, json input);
  ToolCallResult call(json input) { return call(ImageTaskTool(state()), std::move(input)); }

  fs::path put(const fs::path& where, const std::string& bytes) {
    fs::create_directories(where.parent_path());
    std::ofstream(where, std::ios::binary | std::ios::trunc) << bytes;
    return where;
  }
  fs::path put_in_workspace(const std::string& relative, const std::string& bytes) {
    return put(workspace_ / relative, bytes);
  }

  // Registers a file of the conversation straight in its file index.
  void register_file(storage::file_store::FileEntry entry) {
    auto entries = storage::file_store::FileStore::load_file_entries(file_store_->root(), kConversation);
    ASSERT_TRUE(entries);
    entries->push_back(std::move(entry));
    ASSERT_TRUE(
        storage::file_store::FileStore::write_file_index(file_store_->root(), kConversation, *entries));
  }
  static storage::file_store::FileEntry file_entry(std::string id, std::string source,
                                                   std::string stored_path) {
    storage::file_store::FileEntry e;
    e.id = std::move(id);
    e.source = std::move(source);
    e.file_name = fs::path(stored_path).filename().string();
    e.stored_path = std::move(stored_path);
    e.file_type = "png";
    e.storage_scope = "conversation";
    e.created_at = "2026-12-01T00:00:00Z";
    return e;
  }
  fs::path conversation_dir() const { return file_store_->root() / "conversations" / kConversation; }
  std::vector<storage::file_store::FileEntry> entries() const {
    auto loaded = storage::file_store::FileStore::load_file_entries(file_store_->root(), kConversation);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::vector<storage::file_store::FileEntry>{};
  }

  template <class F>
  void with_capability(F change) {
    auto copy = std::make_shared<CapabilityContext>(*capability_);
    change(*copy);
    capability_ = copy;
    context_.capability_context = capability_;
  }

  tarvo::testing::TempDir workspace_dir_;
  fs::path workspace_;
  test::CloudFixture cloud_;
  test::ImageTaskRoute route_{cloud_.server(), kImageSessionKey};
  test::ScopedCloudEnv env_;
  auth::testing::TestClock clock_;
  async::Runtime runtime_{test::checked_runtime_options()};
  std::shared_ptr<storage::GlobalConfigStore> global_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<storage::file_store::FileStore> file_store_;
  std::shared_ptr<storage::FileManager> file_manager_;
  std::shared_ptr<const CapabilityContext> capability_;
  ToolExecutionContext context_;
};

inline std::string error_text(const ToolCallResult& result) {
  return result ? std::string("(no error)") : tool_error_text(result.error());
}

}  // namespace tarvo::runtime::tools::builtin::image::testing
