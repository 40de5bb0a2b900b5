#pragma once
// The desktop command that lets the user pick where a cloud file is saved: a native save dialog proposes a
// safe name, and the chosen local path is granted under a one-time token the save-as route redeems.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/desktop_shell.h"
#include "server/cloud_storage/save_authorization.h"

namespace tarvo::desktop_host {

inline constexpr const char* kDefaultSaveName = "cloud-content.bin";

// What the save dialog delivered: a local path, a location that is only a URL, or a cancel.
struct SaveDialogPath {
  std::filesystem::path path;
};
struct SaveDialogUrl {
  std::string url;
};
struct SaveDialogCancelled {};
using SaveDialogChoice = std::variant<SaveDialogPath, SaveDialogUrl, SaveDialogCancelled>;

// The native save dialog. `done` runs on the UI thread at most once; dropping it without a call means the
// dialog delivered nothing.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  virtual void show(std::string proposed_name, std::function<void(SaveDialogChoice)> done) = 0;
};

// The shell's own dialog, over its main window.
std::unique_ptr<SaveDialog> shell_save_dialog(platform::desktop::DesktopShell& shell);

// The last "/" or "\" component of the trimmed text, trimmed, made safe; the default name when nothing
// usable is left.
std::string proposed_save_file_name(std::string_view default_file_name);

// The answer for one dialog outcome (none: the dialog ended without one): a token, null on cancel, or an
// error text.
Result<nlohmann::ordered_json> judge_save_dialog_choice(
    server::cloud_storage::SaveAuthorizationRegistry& registry, const std::string& item_id,
    const std::optional<SaveDialogChoice>& choice);

using SaveReply = std::function<void(Result<nlohmann::ordered_json>)>;

// Checks the item id, shows the dialog and answers through `reply` once, when the dialog ends.
void authorize_cloud_storage_save_path(
    std::shared_ptr<server::cloud_storage::SaveAuthorizationRegistry> registry, SaveDialog& dialog,
    std::string_view item_id, std::string_view default_file_name, SaveReply reply);

}  // namespace tarvo::desktop_host
