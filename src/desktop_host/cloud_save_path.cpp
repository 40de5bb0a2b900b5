/*
 * Asks the user for a save location and turns the outcome into a single reply. The item id is
 * checked first, then the dialog opens with a cleaned-up name, and its choice goes through a
 * shared one-shot object to the judging function, which obtains a token from the registry for an
 * acceptable path. That object is kept alive by the dialog's callback, so a callback that is
 * dropped unused still leads to a reply.
 */
#include "desktop_host/cloud_save_path.h"

#include <mutex>
#include <utility>

#include "common/file_name.h"
#include "common/unicode.h"

namespace tarvo::desktop_host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEmptyItemId = "云端项目 ID 不能为空";
constexpr const char* kNoDialogResult = "保存位置选择已取消";
constexpr const char* kNotLocal = "URL is not a valid path";
constexpr const char* kBadGrant = "云端另存为授权参数无效";

bool ends_in_file_name(const fs::path& path) {
  // A path such as "/a/.." still has a filename for std::filesystem, so the dot names need their
  // own test; "/a/" has none and is refused before it.
  if (!path.is_absolute() || !path.has_filename()) return false;
  const auto name = path.filename();
  return name != "." && name != "..";
}

// Answers once: with the dialog's choice, or, when the dialog drops its callback, as "no result".
class OneReply {
 public:
  OneReply(std::shared_ptr<server::cloud_storage::SaveAuthorizationRegistry> registry, std::string item_id,
           SaveReply reply)
      : registry_(std::move(registry)), item_id_(std::move(item_id)), reply_(std::move(reply)) {}
  OneReply(const OneReply&) = delete;
  OneReply& operator=(const OneReply&) = delete;
  // Runs once the last copy of the dialog's callback is gone; after an earlier answer it finds no
  // reply left and does nothing.
  ~OneReply() { answer(std::nullopt); }

  void answer(const std::optional<SaveDialogChoice>& choice) {
    SaveReply reply;
    {
      // Taking the reply out under the lock leaves null behind, so of two racing calls only one
      // gets it. The reply runs after the lock is released and so never holds up another caller.
      std::lock_guard lock(mutex_);
      reply = std::exchange(reply_, nullptr);
    }
    if (reply) reply(judge_save_dialog_choice(*registry_, item_id_, choice));
  }

 private:
  std::shared_ptr<server::cloud_storage::SaveAuthorizationRegistry> registry_;
  std::string item_id_;
  std::mutex mutex_;
  SaveReply reply_;
};

class ShellSaveDialog final : public SaveDialog {
 public:
  explicit ShellSaveDialog(platform::desktop::DesktopShell& shell) : shell_(shell) {}
  void show(std::string proposed_name, std::function<void(SaveDialogChoice)> done) override {
    using Kind = platform::desktop::SaveDialogOutcome::Kind;
    // The callback captures only `done`, not this object, so the ShellSaveDialog may be destroyed
    // after show returns while the dialog is still open.
    shell_.show_save_dialog(std::move(proposed_name),
                            [done = std::move(done)](platform::desktop::SaveDialogOutcome outcome) {
                              if (outcome.kind == Kind::path) return done(SaveDialogPath{outcome.value});
                              if (outcome.kind == Kind::url) return done(SaveDialogUrl{outcome.value});
                              done(SaveDialogCancelled{});
                            });
  }

 private:
  platform::desktop::DesktopShell& shell_;
};

}  // namespace

std::unique_ptr<SaveDialog> shell_save_dialog(platform::desktop::DesktopShell& shell) {
  return std::make_unique<ShellSaveDialog>(shell);
}

std::string proposed_save_file_name(std::string_view default_file_name) {
  std::string_view text = unicode::trim(default_file_name);
  if (const auto cut = text.find_last_of("/\\"); cut != std::string_view::npos) text = text.substr(cut + 1);
  text = unicode::trim(text);
  if (text.empty() || text == "." || text == "..") return kDefaultSaveName;
  std::string sanitized = sanitize_file_name(text);
  if (!validate_file_name(sanitized)) return kDefaultSaveName;
  return sanitized;
}

Result<nlohmann::ordered_json> judge_save_dialog_choice(
    server::cloud_storage::SaveAuthorizationRegistry& registry, const std::string& item_id,
    const std::optional<SaveDialogChoice>& choice) {
  // A missing outcome is an error, while a cancel by the user is a success carrying JSON null.
  if (!choice) return fail(kNoDialogResult);
  if (std::holds_alternative<SaveDialogCancelled>(*choice)) return nlohmann::ordered_json(nullptr);
  if (std::holds_alternative<SaveDialogUrl>(*choice)) return fail(kNotLocal);
  const fs::path& path = std::get<SaveDialogPath>(*choice).path;
  if (item_id.empty() || !ends_in_file_name(path)) return fail(kBadGrant);
  auto token = registry.grant(item_id, path);
  if (!token) return fail(token.error());
  return nlohmann::ordered_json(*token);
}

void authorize_cloud_storage_save_path(
    std::shared_ptr<server::cloud_storage::SaveAuthorizationRegistry> registry, SaveDialog& dialog,
    std::string_view item_id, std::string_view default_file_name, SaveReply reply) {
  std::string id(unicode::trim(item_id));
  if (id.empty()) {
    reply(fail(kEmptyItemId));
    return;
  }
  auto once = std::make_shared<OneReply>(std::move(registry), std::move(id), std::move(reply));
  dialog.show(proposed_save_file_name(default_file_name),
              [once](SaveDialogChoice choice) { once->answer(choice); });
}

}  // namespace tarvo::desktop_host
