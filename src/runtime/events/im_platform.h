#pragma once
// An IM platform as the lower layers keep it: its id text ("telegram"), which pending items, stored
// configurations and folder names write. Which platforms exist is data: the one platform list
// (connector/im/im_platform_list.h) registers each listed id when the program starts, each platform's own
// constant sits in its folder (connector/im/<platform>/platform_id.h), and reading an id nobody registered
// fails like an unknown enum name ("unknown variant `x`, expected one of ..."). This layer is below the list
// and names no platform; code shared by the platforms never compares against one of them.
#include <compare>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_record_decl.h"

namespace tarvo::runtime::events {

class ImPlatform {
 public:
  constexpr ImPlatform() = default;
  // `id` must outlive every copy (a literal, or the registry's own copy).
  constexpr explicit ImPlatform(std::string_view id) : id_(id) {}

  constexpr std::string_view id() const { return id_; }

  friend constexpr bool operator==(const ImPlatform& a, const ImPlatform& b) { return a.id_ == b.id_; }
  friend constexpr std::strong_ordering operator<=>(const ImPlatform& a, const ImPlatform& b) {
    return a.id_ <=> b.id_;
  }

 private:
  std::string_view id_;
};

// The platform's id text, as records write it.
inline std::string_view enum_name(ImPlatform platform) { return platform.id(); }

// Makes `id` a known platform (registering it again changes nothing) and gives back its identity, which
// refers to the registry's own copy of the text.
ImPlatform register_im_platform(std::string_view id);
// Takes a registered id off again (a test's own platform); identities handed out stay valid.
void unregister_im_platform(std::string_view id);
// The registered platform of that id exactly; none for any other text.
std::optional<ImPlatform> find_im_platform(std::string_view id);
// Every registered platform, in the order of registration (the listed ones first).
std::vector<ImPlatform> registered_im_platforms();

}  // namespace tarvo::runtime::events

namespace tarvo {

class DecodeContext;

// Written as its id text; read from a registered id (or the one-key map form enums accept).
template <>
struct JsonCodec<runtime::events::ImPlatform> {
  static bool decode(const nlohmann::json& value, runtime::events::ImPlatform& out, DecodeContext& cx);
  static nlohmann::ordered_json encode(const runtime::events::ImPlatform& value);
};

}  // namespace tarvo
