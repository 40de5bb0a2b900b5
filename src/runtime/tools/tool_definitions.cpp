#include "runtime/tools/tool_definitions.h"

#include <string>
#include <utility>

namespace tarvo::runtime::tools {

ToolCatalogEntry make_entry(std::string_view name, std::string_view description) {
  ToolCatalogEntry entry;
  static_cast<ToolCatalogEntryMeta&>(entry) = new_catalog_tool_entry(name, description);
  return entry;
}

nlohmann::json typed(std::string_view type) { return nlohmann::json{{"type", std::string(type)}}; }

nlohmann::json typed(std::string_view type, std::string_view description) {
  return nlohmann::json{{"type", std::string(type)}, {"description", std::string(description)}};
}

nlohmann::json with(nlohmann::json value, std::string_view key, nlohmann::json member) {
  value[std::string(key)] = std::move(member);
  return value;
}

nlohmann::json strings(std::initializer_list<std::string_view> items) {
  nlohmann::json array = nlohmann::json::array();
  for (auto item : items) array.push_back(std::string(item));
  return array;
}

nlohmann::json object_schema(nlohmann::json properties, std::initializer_list<std::string_view> required) {
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = strings(required);
  return schema;
}

ToolDescriptor global_descriptor(std::string name, ToolCatalogEntry (*entry)(),
                                 std::shared_ptr<const RuntimeTool> (*make)(), BuiltinAgentSlots agents) {
  return {.name = std::move(name),
          .catalog_entry = entry,
          .scope = ToolScope::Global,
          .make_global_tool = make,
          .agents = agents};
}

ToolDescriptor request_scoped_descriptor(std::string name, ToolCatalogEntry (*entry)(), int slot,
                                         RequestToolReady ready, RequestToolFactory make,
                                         BuiltinAgentSlots agents) {
  return {.name = std::move(name),
          .catalog_entry = entry,
          .scope = ToolScope::RequestScoped,
          .request_scoped_slot = slot,
          .request_ready = ready,
          .make_request_tool = make,
          .agents = agents};
}

}  // namespace tarvo::runtime::tools
