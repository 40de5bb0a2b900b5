#include "storage/file_store/json_backup.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/path_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "storage/file_store/paths.h"
#include "storage/text_io.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  [[maybe_unused]] const auto status = fs::status(path, ec);
  return !ec;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(bytes.error());
  if (!unicode::is_valid_utf8(*bytes)) return fail(invalid_data("stream did not contain valid UTF-8"));
  return bytes;
}

namespace {

// Reads one object of texts: other value types fail, a repeated key keeps its last value, and the same
// text-level rules as the strict reader hold (no byte-order mark, nothing after the value).
class JsonMapSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonMap map;
  std::string error;

  bool null() override { return wrong("null"); }
  bool boolean(bool v) override { return wrong(v ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(number_integer_t v) override { return wrong("integer `" + std::to_string(v) + "`"); }
  bool number_unsigned(number_unsigned_t v) override { return wrong("integer `" + std::to_string(v) + "`"); }
  bool number_float(number_float_t, const string_t& s) override {
    return wrong("floating point `" + s + "`");
  }
  bool string(string_t& v) override {
    if (depth_ != 1) return wrong("string " + json_quote(v), "a map");
    map[key_] = v;
    return true;
  }
  bool binary(binary_t&) override { return wrong("bytes"); }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return wrong("map");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return wrong("sequence"); }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  bool wrong(const std::string& found, std::string_view expected = "a string") {
    if (error.empty()) {
      error = "invalid type: " + found + ", expected " + std::string(depth_ == 0 ? "a map" : expected);
      if (depth_ == 1) error += " (key " + json_quote(key_) + ")";
    }
    return false;
  }
  int depth_ = 0;
  std::string key_;
};

}  // namespace

Result<JsonMap> JsonFileDecoder<JsonMap>::decode(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return fail("expected value at line 1 column 1");
  JsonMapSax sax;
  bool ok = false;
  try {
    ok =
        nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.map);
}

namespace detail {

namespace {

// Nothing at the path at all, not even a dangling link.
bool is_gone(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Puts the backup's bytes in place of the main file, unless the main file is no longer the one that failed
// to read (a writer replaced it meanwhile). The bytes go through a private temporary and a rename, so a
// concurrent reader sees the old or the restored file, never a half-copied one.
void restore_from_backup(const fs::path& path, const fs::path& backup,
                         const std::optional<platform::FileIdentity>& seen) {
  if (platform::file_identity(path) != seen) return;
  auto bytes = read_file_bytes(backup);
  if (!bytes) return;
  const fs::path temp = with_appended_extension(path, "restore-" + Uuid::new_v4().to_string());
  {
    auto file = platform::File::create_truncate(temp);
    if (!file) return;
    if (!file->write_all(*bytes)) {
      file->close();
      std::error_code ec;
      fs::remove(temp, ec);
      return;
    }
    file->close();
  }
  if (platform::file_identity(path) != seen || !platform::replace_file(temp, path)) {
    std::error_code ec;
    fs::remove(temp, ec);
  }
}

}  // namespace

Status read_with_backup(const fs::path& path, const std::function<Status(const fs::path&)>& read_one) {
  const auto seen = platform::file_identity(path);
  auto main = read_one(path);
  if (main) return {};
  const std::string quoted = quoted_path(path);
  TLOG_WARN(kIoLogTarget, "Failed to read {}: {}, trying .bak", quoted, main.error().full_text());
  const fs::path backup = with_appended_extension(path, "bak");
  if (metadata_readable(backup)) {
    auto from_backup = read_one(backup);
    if (from_backup) {
      TLOG_INFO(kIoLogTarget, "Recovered from .bak: {}", quoted);
      restore_from_backup(path, backup, seen);
      return {};
    }
    TLOG_ERROR(kIoLogTarget, "Both main and .bak corrupted for {}: {}", quoted,
               from_backup.error().full_text());
  }
  const std::string text = "File corrupted and no backup available: " + quoted;
  // Neither copy there any more: the file was removed (its conversation deleted while this read ran), which
  // a caller walking the store takes apart from a damaged file.
  if (is_gone(path) && is_gone(backup)) return fail(Error::os(text, ENOENT));
  return fail(invalid_data(text));
}

namespace {

// Writers of one file take turns: two at once would share its temporary, and the first rename would put
// the other's half-written bytes in place of the file, where a reader then finds it unreadable.
std::mutex& write_turn(const fs::path& path) {
  static std::array<std::mutex, 64> turns;
  return turns[std::hash<std::string>{}(path.lexically_normal().string()) % turns.size()];
}

}  // namespace

Status write_text_with_backup(const fs::path& path, std::string_view text) {
  std::lock_guard turn(write_turn(path));
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(platform::os_error(ec.value()));
  }
  if (metadata_readable(path)) {
    std::error_code ec;
    fs::copy_file(path, with_appended_extension(path, "bak"), fs::copy_options::overwrite_existing, ec);
  }
  const fs::path temp = with_appended_extension(path, "tmp");
  {
    auto file = platform::File::create_truncate(temp);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(text); !written) return fail(written.error());
    file->close();
  }
  return platform::replace_file(temp, path);
}

}  // namespace detail

Result<JsonMap> read_store_config_map(const fs::path& folder) {
  auto map = read_optional_json_with_backup<JsonMap>(folder / "config.json");
  if (!map) return fail(map.error());
  return map->value_or(JsonMap{});
}

}  // namespace tarvo::storage::file_store
