#pragma once
// The agenda tools as a run of a digital employee gets them: the real tool builder over a signed-in user's
// root binds them to an employee id, and every call goes through the real dispatcher onto the real agenda
// store of that root. Helpers plant and read item files.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on_fwd.h"
#include "common/async/runtime.h"
#include "common/time_text.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"
#include "runtime/tools/tool_dispatcher.h"
#include "storage/current_user_storage.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools::builtin::agenda::testing {

namespace ra = runtime::agenda;
using nlohmann::json;

inline constexpr const char* kEmployee = "emp-self";
inline constexpr const char* kOtherEmployee = "emp-other";

class AgendaFixture : public tarvo::testing::FreshHomeTest {
 protected:
  // (SetUp and call_with are defined apart, so the tests that only call tools need no coroutine headers.)
  void SetUp() override;
  void TearDown() override { runtime_.stop(); }

  template <class T>
  T block_on(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }

  // The six agenda tools of an employee's run, each on a binding and a store value of its own over the
  // user's agenda (the run's tool set builds them so: tests/runtime/worker/agenda_tool_set_test.cpp).
  std::shared_ptr<ToolDispatcher> agenda_tools(const std::string& employee_id) {
    auto dispatcher = std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
    for (std::string_view name : {kCreateAgendaItem, kListAgendaItems, kUpdateAgendaItem, kCancelAgendaItem,
                                  kSkipOccurrence, kListAgendaOccurrences}) {
      auto binding = std::make_shared<const AgendaToolBinding>(
          AgendaToolBinding{employee_id, std::make_shared<const ra::AgendaStore>(store())});
      dispatcher->register_tool(make_agenda_tool(name, std::move(binding)));
    }
    return dispatcher;
  }

  ToolCallResult call(const std::string& tool, json input) {
    return call_with(dispatcher_, tool, std::move(input));
  }
  ToolCallResult call_with(const std::shared_ptr<ToolDispatcher>& dispatcher, const std::string& tool,
                           json input);
  // The error text of a call expected to fail.
  std::string failure(const std::string& tool, json input) {
    auto result = call(tool, std::move(input));
    if (result) {
      ADD_FAILURE() << tool << " succeeded: " << result->content;
      return "";
    }
    return tool_error_text(result.error());
  }
  json data(const std::string& tool, json input) {
    auto result = call(tool, std::move(input));
    if (!result) {
      ADD_FAILURE() << tool << " failed: " << tool_error_text(result.error());
      return json();
    }
    EXPECT_EQ(result->tool_name, tool);
    EXPECT_FALSE(result->is_error);
    EXPECT_EQ(result->content, result->data.dump(2));
    return result->data;
  }

  std::filesystem::path user_root() const { return user_storage_->paths()->user_root; }
  std::filesystem::path items_dir() const { return user_root() / "agenda" / "items"; }
  ra::AgendaStore store() const { return ra::agenda_store_at(user_root()); }
  std::string item_bytes(const std::string& id) const {
    std::ifstream in(items_dir() / (id + ".json"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> item_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(items_dir(), ec)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(items_dir()))
      if (entry.path().extension() == ".json") out.push_back(entry.path().filename().string());
    return out;
  }

  static ra::UtcTime at(std::string_view text) {
    auto parsed = parse_rfc3339(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : ra::UtcTime{};
  }
  static std::string z(ra::UtcTime time) { return format_rfc3339_z(time); }
  static ra::UtcTime now_seconds() {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  }

  // A valid item of `organizer` written straight into the store.
  ra::AgendaItem plant(std::string id, std::string organizer, ra::UtcTime updated,
                       ra::AgendaStatus status = ra::AgendaStatus::Active, bool daily = false) {
    ra::AgendaItem item;
    item.id = std::move(id);
    item.title = "planted " + item.id;
    item.prompt = "p";
    item.organizer_employee_id = organizer;
    item.participants.push_back(ra::Participant{organizer, updated});
    item.start_at = now_seconds() + std::chrono::hours(1);
    item.timezone = "Asia/Shanghai";
    if (daily) item.rule = ra::RecurrenceRule{};
    item.next_fire_at = ra::AgendaTime(item.start_at);
    item.status = status;
    item.created_at = updated;
    item.updated_at = updated;
    auto stored = ra::insert_agenda_item(store(), item);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().message());
    return item;
  }

  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
  registry::SharedToolRegistry registry_ = std::make_shared<registry::ToolRegistry>();
  std::shared_ptr<storage::CurrentUserStorage> user_storage_ =
      std::make_shared<storage::CurrentUserStorage>(tarvo_home());
  std::filesystem::path workspace_;
  ToolExecutionContext context_;
  std::shared_ptr<ToolDispatcher> dispatcher_;
};

}  // namespace tarvo::runtime::tools::builtin::agenda::testing
