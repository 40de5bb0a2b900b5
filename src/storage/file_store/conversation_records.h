/*
 * Ties plain structs to the JSON of the two files: each json_record() pairs keys with members and
 * says how null or absent values are treated, for reading and writing alike. The conversation
 * source has a JsonCodec specialization instead, as its shape varies with the kind. Several fields
 * of a conversation stand both in ConversationMeta and in ConversationIndexEntry, so code that
 * changes one of them has to carry the change to the other.
 */
#pragma once
// The records of a conversation's conv.json and of the store's index.json, declared once for every reader
// and writer of those files.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_record_decl.h"

namespace tarvo::storage::file_store {

// The bare kind of a conversation's source; the "kind" of an index entry.
enum class ConversationKind { User, Employee, ExpertTeam, Im };
// These texts are what the files hold, in an index entry and in a source's "kind" alike, so an
// enumerator can be renamed freely but a changed text no longer matches existing files.
inline auto json_enum(ConversationKind) {
  return tarvo::enum_names<ConversationKind>({{ConversationKind::User, "user"},
                                              {ConversationKind::Employee, "employee"},
                                              {ConversationKind::ExpertTeam, "expertTeam"},
                                              {ConversationKind::Im, "im"}});
}

// Where a conversation comes from. `id` is the employee's or the expert team's id for those kinds and empty
// otherwise. Read leniently: anything that is not a well-formed employee, expert-team or IM source is the
// user source.
struct ConversationSource {
  ConversationKind kind = ConversationKind::User;
  std::string id;

  static ConversationSource user() { return {}; }
  static ConversationSource employee(std::string id) { return {ConversationKind::Employee, std::move(id)}; }
  static ConversationSource expert_team(std::string id) {
    return {ConversationKind::ExpertTeam, std::move(id)};
  }
  static ConversationSource im() { return {ConversationKind::Im, {}}; }
  bool operator==(const ConversationSource&) const = default;
};

// The folder a conversation may work in, as conv.json stores it.
struct PersistedAuthorizedWorkspace {
  std::string id;
  std::string root_path;
  std::string display_name;
  std::string authorized_at;

  static auto json_record() {
    using tarvo::field;
    using W = PersistedAuthorizedWorkspace;
    return tarvo::record("PersistedAuthorizedWorkspace", field("id", &W::id),
                         field("rootPath", &W::root_path), field("displayName", &W::display_name),
                         field("authorizedAt", &W::authorized_at));
  }
  bool operator==(const PersistedAuthorizedWorkspace&) const = default;
};

// The runtime's form of an authorised folder: the stored fields and the conversation it belongs to.
struct AuthorizedWorkspace {
  std::string id;
  // Has no place in conv.json; on a read it is the owner the caller names.
  std::string conversation_id;
  std::string root_path;
  std::string display_name;
  std::string authorized_at;
  bool operator==(const AuthorizedWorkspace&) const = default;
};

// One shape shared by conv.json and index.json, so a change to its keys affects both files.
struct ConversationSourceProject {
  std::string id;
  std::string name;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ConversationSourceProject", field("id", &ConversationSourceProject::id),
                         field("name", &ConversationSourceProject::name));
  }
  bool operator==(const ConversationSourceProject&) const = default;
};

// The typed form of conv.json. A key not listed in json_record() has no member to hold it, which
// is why the IM upgrade reads a generic document to find its legacy key.
struct ConversationMeta {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  bool is_archived = false;
  std::optional<std::string> model_override;  // read, never written
  // Separate from `source.id`: the source's codec neither reads nor writes this member.
  std::optional<std::string> employee_id;
  ConversationSource source;
  std::optional<PersistedAuthorizedWorkspace> authorized_workspace;
  std::optional<ConversationSourceProject> source_project;
  std::optional<std::string> source_label;
  std::optional<std::string> active_team_name;
  bool is_pinned = false;
  std::optional<std::string> pinned_at;

  static auto json_record() {
    using tarvo::field;
    using M = ConversationMeta;
    // Members marked skip_if_none() have their key left out when empty, instead of written as
    // null. A null "source" or "isPinned" reads as the default: the user source, not pinned.
    return tarvo::record(
        "ConversationMeta", field("id", &M::id), field("title", &M::title),
        field("createdAt", &M::created_at), field("updatedAt", &M::updated_at),
        field("isArchived", &M::is_archived), field("modelOverride", &M::model_override).read_only(),
        field("employeeId", &M::employee_id).skip_if_none(), field("source", &M::source).or_default_on_null(),
        field("authorizedWorkspace", &M::authorized_workspace).skip_if_none(),
        field("sourceProject", &M::source_project).skip_if_none(),
        field("sourceLabel", &M::source_label).skip_if_none(),
        field("activeTeamName", &M::active_team_name).skip_if_none(),
        field("isPinned", &M::is_pinned).or_default_on_null(),
        field("pinnedAt", &M::pinned_at).skip_if_none());
  }
  bool operator==(const ConversationMeta&) const = default;
};

// A conversation's entry in index.json, repeating fields of its conv.json. Of the source it keeps
// the bare kind, so {"kind":"employee","employeeId":"e1"} is just "employee" here and the id has
// to come from conv.json.
struct ConversationIndexEntry {
  std::string id;
  std::string title;
  std::string created_at;
  // The list is sorted on this text byte by byte, so times need one fixed-width form to come out
  // in time order: as bytes, "9" is greater than "10".
  std::string updated_at;
  bool is_archived = false;
  ConversationKind kind = ConversationKind::User;
  std::optional<std::string> source_label;
  std::optional<std::string> workspace_name;
  std::optional<ConversationSourceProject> source_project;
  bool is_pinned = false;
  std::optional<std::string> pinned_at;

  static auto json_record() {
    using tarvo::field;
    using E = ConversationIndexEntry;
    return tarvo::record("ConversationIndexEntry", field("id", &E::id), field("title", &E::title),
                         field("createdAt", &E::created_at).or_default_on_null(),
                         field("updatedAt", &E::updated_at), field("isArchived", &E::is_archived),
                         field("kind", &E::kind).or_default(),
                         field("sourceLabel", &E::source_label).skip_if_none(),
                         field("workspaceName", &E::workspace_name).skip_if_none(),
                         field("sourceProject", &E::source_project).skip_if_none(),
                         field("isPinned", &E::is_pinned).or_default_on_null(),
                         field("pinnedAt", &E::pinned_at).skip_if_none());
  }
  bool operator==(const ConversationIndexEntry&) const = default;
};

// The root object of index.json. The order of the entries matters, as the list falls back on it
// when two conversations tie on `updatedAt`.
struct GlobalIndex {
  std::vector<ConversationIndexEntry> conversations;

  static auto json_record() {
    return tarvo::record("GlobalIndex", tarvo::field("conversations", &GlobalIndex::conversations));
  }
};

}  // namespace tarvo::storage::file_store

namespace tarvo {

// Declared in the header so that code using ConversationMeta's record sees this specialization
// before the template would be instantiated for the source.
template <>
struct JsonCodec<storage::file_store::ConversationSource> {
  static bool decode(const nlohmann::json& value, storage::file_store::ConversationSource& out,
                     DecodeContext& cx);
  static nlohmann::ordered_json encode(const storage::file_store::ConversationSource& source);
};

}  // namespace tarvo
