/*
 * Builds the shareable messages from the bottom up: each turn is checked in order, the messages of
 * its tail are projected one by one, and their tables are rebuilt from checked parts. Output is
 * assembled in fresh JSON instead of by deleting from the stored value, so a member the code does
 * not name stays out. One set of used ids runs through all turns of a call. The first error or
 * cancellation ends the call, so a caller gets the full list or none of it.
 */
#include "sharing/share_projection.h"

#include "common/json_record.h"
#include "common/unicode.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::sharing {

namespace {

using nlohmann::json;

// These limits count bytes, not characters, and passing one fails the share instead of cutting the
// text.
constexpr std::size_t kErrorKindBytes = 64;
constexpr std::size_t kErrorMessageBytes = 4000;
constexpr std::size_t kAnchorIdBytes = 200;
constexpr const char* kTooLongError = "对话包含过长的错误详情";

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

// Reads the columns first, because their keys decide which cells of a row are looked at; a cell
// under an undeclared key is dropped without an error. Empty column or row lists are accepted and
// come out as empty arrays.
Result<json> public_table(const json& table, const CancelToken& cancel) {
  if (!table.is_object()) return fail("公开表格格式无效");
  auto columns = table.find("columns");
  if (columns == table.end() || !columns->is_array()) return fail("公开表格缺少列定义");
  auto rows = table.find("rows");
  if (rows == table.end() || !rows->is_array()) return fail("公开表格缺少行数据");
  json out_columns = json::array();
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& column : *columns) {
    if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
    if (!column.is_object()) return fail("公开表格列格式无效");
    auto key = column.find("key");
    if (key == column.end() || !key->is_string() || key->get_ref<const std::string&>().empty())
      return fail("公开表格列缺少 key");
    // Rows are objects indexed by column key, so two columns with one key would both show the same
    // cell.
    if (!seen.insert(key->get<std::string>()).second) return fail("公开表格包含重复列 key");
    auto label = column.find("label");
    if (label == column.end() || !label->is_string()) return fail("公开表格列缺少 label");
    keys.push_back(key->get<std::string>());
    out_columns.push_back(json{{"key", *key}, {"label", *label}});
  }
  json out_rows = json::array();
  for (const auto& row : *rows) {
    if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
    if (!row.is_object()) return fail("公开表格行格式无效");
    json out_row = json::object();
    for (const auto& key : keys) {
      auto cell = row.find(key);
      // A missing cell stays missing in the output row; it is not filled with null.
      if (cell == row.end()) continue;
      if (cell->is_null() || cell->is_boolean() || cell->is_number() || cell->is_string()) {
        out_row[key] = *cell;
        continue;
      }
      // An object cell is cut down to its text: {"text": "a", "x": 1} becomes {"text": "a"}. An
      // array, or an object without a string `text`, fails the table. For a cell that is no object
      // the iterator is a placeholder, and the first test below stops before it is used.
      auto text = cell->is_object() ? cell->find("text") : cell->end();
      if (!cell->is_object() || text == cell->end() || !text->is_string())
        return fail("公开表格单元格格式无效");
      out_row[key] = json{{"text", *text}};
    }
    out_rows.push_back(std::move(out_row));
  }
  json out{{"columns", std::move(out_columns)}, {"rows", std::move(out_rows)}};
  // Optional members: one of another type is left out, not treated as an error.
  for (const char* key : {"id", "title"})
    if (auto it = table.find(key); it != table.end() && it->is_string()) out[key] = *it;
  return out;
}

std::string error_kind_name(const storage::file_store::MessageError& error) {
  const auto value = tarvo::encode(error.kind);
  return value.is_string() ? value.get<std::string>() : "unknown";
}

}  // namespace

// A message with an error gives an empty object, because project_public_turn handles the error
// itself. String content becomes the `text` member; content that is neither string nor object also
// gives an empty object.
Result<json> project_public_content(const storage::file_store::StoredMessage& m, const CancelToken& cancel) {
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
  json out = json::object();
  if (m.error) return out;
  if (m.content.is_string()) {
    out["text"] = strip_artifact_images(m.content.get_ref<const std::string&>());
  } else if (m.content.is_object()) {
    const json& content = m.content;
    const bool user = m.role == "user";
    if (auto it = content.find("text"); it != content.end()) {
      if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
      if (!it->is_string()) return fail("公开消息正文格式无效");
      out["text"] = strip_artifact_images(it->get_ref<const std::string&>());
    }
    // `commandText` is taken from user messages, `tables` from messages of every other role.
    if (user) {
      if (auto it = content.find("commandText"); it != content.end()) {
        if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
        if (!it->is_string()) return fail("公开命令格式无效");
        out["commandText"] = *it;
      }
    } else if (auto it = content.find("tables"); it != content.end()) {
      if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
      if (!it->is_array()) return fail("公开表格格式无效");
      json tables = json::array();
      for (const auto& table : *it) {
        if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
        auto projected = public_table(table, cancel);
        if (!projected) return fail(projected.error());
        tables.push_back(std::move(*projected));
      }
      out["tables"] = std::move(tables);
    }
    // A sub-agent's answer is the assistant's text when the message has none of its own.
    if (m.role == "assistant") {
      // Without an envelope object `output` is an iterator of another container, so the two
      // envelope tests must come before it is compared with env->end().
      auto env = content.find("subagentEnvelope");
      auto output = env != content.end() && env->is_object() ? env->find("output") : content.end();
      if (env != content.end() && env->is_object() && output != env->end() && output->is_string()) {
        const std::string merged = strip_artifact_images(output->get_ref<const std::string&>());
        if (!is_blank(merged)) {
          // With text "A", output "B" gives "A", a blank line and "B"; output "A" leaves one "A";
          // a blank text is replaced by the output.
          auto text = out.find("text");
          if (text == out.end() || is_blank(text->get_ref<const std::string&>()))
            out["text"] = merged;
          else if (text->get_ref<const std::string&>() != merged)
            out["text"] = text->get<std::string>() + "\n\n" + merged;
        }
      }
    }
  }
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
  return out;
}

// Needs a non-null anchor and non-null message pointers, since both are dereferenced unchecked. Id
// and role come from the anchor, the time from the turn's first message.
Result<PublicShareMessage> project_public_turn(const ShareTurn& turn, std::set<std::string>& used_ids,
                                               const CancelToken& cancel) {
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
  const storage::file_store::StoredMessage& anchor = *turn.anchor;
  if (anchor.id.empty() || anchor.id.size() > kAnchorIdBytes) return fail("对话包含无效的消息 ID");
  // The id is claimed before the content is projected, so a second call for the same turn with the
  // same set fails.
  if (!used_ids.insert(anchor.id).second) return fail("对话包含重复的消息 ID：" + anchor.id);
  PublicShareMessage out;
  out.id = anchor.id;
  out.role = anchor.role;
  out.created_at = turn.messages.empty() ? anchor.created_at : turn.messages.front()->created_at;
  // The min keeps the unsigned subtraction from wrapping: with 3 messages, tail_begin 1 gives 2,
  // and tail_begin 5 gives 0.
  const std::size_t tail = turn.messages.size() - std::min(turn.tail_begin, turn.messages.size());
  if (tail <= 1) {
    // With an empty tail the anchor itself is projected. In this branch an error stays a
    // structured error of the public message.
    const storage::file_store::StoredMessage& only = tail == 1 ? *turn.messages[turn.tail_begin] : anchor;
    auto content = project_public_content(only, cancel);
    if (!content) return fail(content.error());
    out.content = std::move(*content);
    if (only.error) {
      PublicShareError e{error_kind_name(*only.error), only.error->message};
      if (e.kind.size() > kErrorKindBytes || e.message.size() > kErrorMessageBytes)
        return fail(kTooLongError);
      out.error = std::move(e);
    }
    return out;
  }
  std::vector<std::string> texts;
  json tables = json::array();
  for (std::size_t i = turn.tail_begin; i < turn.messages.size(); ++i) {
    if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
    const storage::file_store::StoredMessage& m = *turn.messages[i];
    // In a longer tail an error becomes one more paragraph of text, placed in message order, and
    // `out.error` stays unset; the kind is not carried over.
    if (m.error) {
      if (m.error->message.size() > kErrorMessageBytes) return fail(kTooLongError);
      const std::string text = strip_artifact_images(m.error->message);
      if (!is_blank(text)) texts.emplace_back(unicode::trim(text));
      continue;
    }
    auto content = project_public_content(m, cancel);
    if (!content) return fail(content.error());
    if (auto t = content->find("text");
        t != content->end() && t->is_string() && !is_blank(t->get_ref<const std::string&>()))
      texts.emplace_back(unicode::trim(t->get_ref<const std::string&>()));
    if (auto t = content->find("tables"); t != content->end() && t->is_array())
      for (auto& table : *t) tables.push_back(table);
  }
  out.content = json::object();
  if (!texts.empty()) {
    std::string joined;
    // Blank texts were left out above, so `joined` is empty just for the first one and no
    // separator leads the result.
    for (const auto& t : texts) joined += (joined.empty() ? "" : "\n\n") + t;
    out.content["text"] = std::move(joined);
  }
  if (!tables.empty()) out.content["tables"] = std::move(tables);
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
  return out;
}

Result<std::vector<PublicShareMessage>> project_public_turns(const std::vector<ShareTurn>& turns,
                                                             const CancelToken& cancel) {
  std::set<std::string> used;
  std::vector<PublicShareMessage> out;
  out.reserve(turns.size());
  for (const auto& turn : turns) {
    auto message = project_public_turn(turn, used, cancel);
    if (!message) return fail(message.error());
    out.push_back(std::move(*message));
  }
  return out;
}

}  // namespace tarvo::sharing
