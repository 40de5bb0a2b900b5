#include "updater/cache.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "storage/fs_atomic.h"

namespace tarvo::updater {
namespace {

namespace fs = std::filesystem;

Error system_error(const std::error_code& ec) { return Error::os(ec.message(), ec.value()); }

std::optional<std::string> read_file(const fs::path& path, std::error_code& ec) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ec = std::make_error_code(errno ? std::errc(errno) : std::errc::no_such_file_or_directory);
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    ec = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

fs::path updater_cache_dir(const fs::path& data_home) { return data_home / "global" / "updater"; }

std::optional<fs::path> cached_package_path(const fs::path& cache_dir, std::string_view version) {
  if (version.empty() || version == "." || version == ".." ||
      version.find_first_of("/\\:") != std::string_view::npos)
    return std::nullopt;
  return cache_dir / (std::string(version) + ".tar.gz");
}

std::string serialize_cache_meta(const CacheMeta& meta) {
  nlohmann::ordered_json j;
  j["version"] = meta.version;
  j["url"] = meta.url;
  j["expected_size"] = meta.expected_size;
  j["downloaded_size"] = meta.downloaded_size;
  j["complete"] = meta.complete;
  j["etag"] = meta.etag;
  return j.dump(2);
}

Result<CacheMeta> parse_cache_meta(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(Error("updater cache record is not a JSON object"));
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto size_of = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  CacheMeta meta;
  auto version = text_of("version");
  auto url = text_of("url");
  auto expected = size_of("expected_size");
  auto downloaded = size_of("downloaded_size");
  auto complete = j.find("complete");
  if (!version || !url || !expected || !downloaded || complete == j.end() || !complete->is_boolean())
    return fail(Error("updater cache record lacks a key or has one of the wrong type"));
  meta.version = *version;
  meta.url = *url;
  meta.expected_size = *expected;
  meta.downloaded_size = *downloaded;
  meta.complete = complete->get<bool>();
  if (j.contains("etag")) {
    auto etag = text_of("etag");
    if (!etag) return fail(Error("updater cache record has an etag that is not text"));
    meta.etag = *etag;
  }
  return meta;
}

Status write_cache_meta(const fs::path& cache_dir, const CacheMeta& meta) {
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return fail(Error("create updater cache dir", system_error(ec)));
  return storage::write_atomic(cache_dir / "meta.json", serialize_cache_meta(meta));
}

CacheCheckResult updater_check_cache(const fs::path& cache_dir, std::string_view version,
                                     std::uint64_t expected_size, std::string_view url,
                                     const std::optional<std::string>& etag) {
  const CacheCheckResult none;
  std::error_code ec;
  auto text = read_file(cache_dir / "meta.json", ec);
  if (!text) return none;
  auto meta = parse_cache_meta(*text);
  if (!meta) return none;
  const bool etag_differs = etag && !etag->empty() && !meta->etag.empty() && *etag != meta->etag;
  if (etag_differs || (expected_size != 0 && expected_size != meta->expected_size) ||
      meta->version != version || meta->url != url) {
    (void)remove_updater_cache_dir(cache_dir);
    return none;
  }
  auto package = cached_package_path(cache_dir, version);
  if (!package || !fs::exists(*package, ec)) return none;
  const std::uint64_t expected = expected_size != 0 ? expected_size : meta->expected_size;
  const auto length = fs::file_size(*package, ec);
  const std::uint64_t size = ec ? 0 : static_cast<std::uint64_t>(length);
  if (size == expected && meta->complete) return {CacheStatus::Complete, expected};
  if (!meta->complete && size > 0 && (expected == 0 || size <= expected)) return {CacheStatus::Partial, size};
  return none;
}

nlohmann::ordered_json serialize_cache_check(const CacheCheckResult& result) {
  static const char* const names[] = {"none", "partial", "complete"};
  nlohmann::ordered_json j;
  j["status"] = names[static_cast<int>(result.status)];
  j["downloaded_size"] = result.downloaded_size;
  return j;
}

Result<std::string> read_complete(const fs::path& cache_dir, std::string_view version) {
  auto package = cached_package_path(cache_dir, version);
  if (!package)
    return fail(Error("read cached update package",
                      system_error(std::make_error_code(std::errc::no_such_file_or_directory))));
  std::error_code ec;
  auto bytes = read_file(*package, ec);
  if (!bytes) return fail(Error("read cached update package", system_error(ec)));
  return std::move(*bytes);
}

nlohmann::json bytes_as_json(std::string_view bytes) {
  auto out = nlohmann::json::array();
  for (unsigned char b : bytes) out.push_back(b);
  return out;
}

Status remove_updater_cache_dir(const fs::path& cache_dir) {
  std::error_code ec;
  if (!fs::exists(cache_dir, ec) || ec) return {};
  fs::remove_all(cache_dir, ec);
  if (ec) return fail(Error("remove updater cache dir", system_error(ec)));
  return {};
}

}  // namespace tarvo::updater
