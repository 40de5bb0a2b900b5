#include "web_api/channels/inbound_helpers.h"

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/unicode.h"
#include "connector/im/shared/im_attachments.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/fs_atomic.h"
#include "web_api/api_core.h"

namespace tarvo::web_api {

std::shared_ptr<const storage::AccountHandle> arriving_account(const WebApiState& state) {
  return core(state).user_storage ? core(state).user_storage->account_handle() : nullptr;
}

std::shared_ptr<storage::file_store::FileStore> account_store(const WebApiState& state,
                                                              const storage::AccountHandle* account) {
  if (!account) return core(state).boot.root_store;
  if (account->left()) return nullptr;
  // Its sign-in again opened its folder's store anew: that one, never a second beside it.
  if (auto now = arriving_account(state); now && now->key() == account->key() && now->file_store())
    return now->file_store();
  return account->file_store() ? account->file_store() : core(state).boot.root_store;
}
namespace {

constexpr std::size_t kGroupKeyBytes = 8;
constexpr std::size_t kPreviewScalars = 30;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `bytes` bytes, moved back so the cut never splits a character.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t cut = bytes;
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  return text.substr(0, cut);
}

std::string message_preview(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kPreviewScalars && pos < text.size(); ++n) unicode::next_scalar(text, pos);
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "...";
}

}  // namespace

std::string channel_group_title(std::string_view group_title_prefix, std::string_view chat_key) {
  return std::string(group_title_prefix) + " " + std::string(utf8_prefix(chat_key, kGroupKeyBytes));
}

void upsert_channel_conversation(connector::im::shared::ChannelConversationList& list, runtime::events::ImPlatform platform,
                                 std::string_view conversation_id, bool is_private, std::string_view chat_key,
                                 std::string_view sender, std::string_view account,
                                 std::string_view group_title_prefix) {
  connector::im::shared::ChannelConversation entry;
  entry.session_id = std::string(conversation_id);
  entry.platform = platform;
  entry.group = !is_private;
  entry.external_id = std::string(chat_key);
  entry.display_name = is_private ? std::string(sender) : channel_group_title(group_title_prefix, chat_key);
  entry.unread_count = 0;
  entry.robot_code = std::string(account);
  entry.is_active_robot = true;
  (void)list.upsert(std::move(entry));  // a poisoned list refuses; the chat is listed at the next start
}

void emit_channel_message_event(const WebApiState& state, std::string_view platform_key,
                                std::string_view conversation_id, std::string_view sender,
                                std::string_view text) {
  nlohmann::json payload = {{"platform", std::string(platform_key)},
                            {"sessionId", std::string(conversation_id)},
                            {"senderNick", std::string(sender)},
                            {"textPreview", message_preview(text)}};
  core(state).host_events.emit("channel:message", std::move(payload));
}

std::string download_file_extension(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "bin";  // no dot, or a dot file like ".bashrc"
  std::string ext(file.substr(dot + 1));
  if (!unicode::is_valid_utf8(ext)) return "bin";
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (unicode::trim(ext).empty()) return "bin";
  return ext;
}

Status make_download_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error("create " + dir.string() + ": " + ec.message()));
  return {};
}

std::optional<std::string> declared_content_type(const net::HttpResponse& response) {
  auto declared = response.head.headers.get("content-type");
  if (!declared) return std::nullopt;
  if (!unicode::visible_ascii_or_tab(*declared)) return std::nullopt;
  return declared;
}

Result<std::filesystem::path> store_download_once(const std::filesystem::path& dir, const std::string& body,
                                                  const std::string& extension) {
  auto target = dir / (sha256_hex(body) + "." + extension);
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) return target;
  auto temporary = storage::atomic_temporary_path(target);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail(Error::os("create " + temporary.string(), errno));
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return fail(Error::os("write " + temporary.string(), errno));
    }
  }
  if (Status settled = connector::im::shared::settle_downloaded_file(temporary, target); !settled)
    return fail(settled.error());
  return target;
}

}  // namespace tarvo::web_api
