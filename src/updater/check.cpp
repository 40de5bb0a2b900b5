#include "updater/check.h"

#include <fmt/format.h>

#include "common/time_text.h"
#include "logging/logging.h"

namespace tarvo::updater {
namespace {

constexpr const char* kTarget = "app_lib::updater";

std::optional<std::string> text_at(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json serialize_available_update(const AvailableUpdate& update) {
  nlohmann::ordered_json j;
  j["version"] = update.version;
  j["body"] = update.body ? nlohmann::ordered_json(*update.body) : nlohmann::ordered_json(nullptr);
  j["url"] = update.url;
  j["source"] = update.source;
  return j;
}

Result<std::optional<AvailableUpdate>> read_manifest_offer(const nlohmann::json& manifest,
                                                           std::span<const char* const> platform_keys,
                                                           const SemVer& running, const std::string& source) {
  if (!manifest.is_object()) return fail(Error("the update response is not a JSON object"));
  auto version_text = text_at(manifest, "version");
  if (!version_text) version_text = text_at(manifest, "name");
  if (!version_text) return fail(Error("missing field `version`"));
  const std::string version_plain(strip_version_prefix(*version_text));
  auto version = parse_semver(version_plain);
  if (!version) return fail(Error("invalid value for `version`: not a semantic version: " + version_plain));
  if (auto date = manifest.find("pub_date"); date != manifest.end() && !date->is_null()) {
    if (!date->is_string()) return fail(Error("invalid value for `pub_date`: not a text"));
    if (auto parsed = parse_rfc3339(date->get<std::string>()); !parsed)
      return fail(Error("invalid value for `pub_date`: " + parsed.error().full_text()));
  }
  AvailableUpdate offer;
  offer.version = version_plain;
  offer.body = text_at(manifest, "notes");
  offer.source = source;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail(Error("invalid type for `platforms`: expected an object"));
    const nlohmann::json* entry = nullptr;
    for (const char* key : platform_keys)
      if (auto it = platforms->find(key); it != platforms->end()) {
        entry = &*it;
        break;
      }
    if (!entry) {
      std::string keys;
      for (const char* key : platform_keys) keys += (keys.empty() ? "" : ", ") + std::string(key);
      return fail(Error(fmt::format(
          "None of the fallback platforms `{}` were found in the response `platforms` object", keys)));
    }
    auto url = entry->is_object() ? text_at(*entry, "url") : std::nullopt;
    auto signature = entry->is_object() ? text_at(*entry, "signature") : std::nullopt;
    if (!url || !signature)
      return fail(Error("a `platforms` entry needs the text fields `url` and `signature`"));
    offer.url = *url;
    offer.signature = *signature;
  } else {
    auto url = text_at(manifest, "url");
    if (!url) return fail(Error("the `url` field was not set on the updater response"));
    auto signature = text_at(manifest, "signature");
    if (!signature) return fail(Error("the `signature` field was not set on the updater response"));
    offer.url = *url;
    offer.signature = *signature;
  }
  if (compare_semver(*version, running) <= 0) return std::optional<AvailableUpdate>{};
  return std::optional<AvailableUpdate>{std::move(offer)};
}

ChannelAnswer choose_beta_answer(const ChannelAnswer& stable, const ChannelAnswer& beta) {
  if (!stable && !beta)
    return fail(Error("Stable and Beta update checks failed: stable=" + stable.error().full_text() +
                      "; beta=" + beta.error().full_text()));
  if (!stable) {
    TLOG_WARN(kTarget, "[updater_check] stable manifest unavailable: {}", stable.error().full_text());
    return beta;
  }
  if (!beta) {
    TLOG_WARN(kTarget, "[updater_check] beta manifest unavailable: {}", beta.error().full_text());
    return stable;
  }
  if (!*stable || !*beta) return *stable ? stable : beta;
  auto s = parse_semver((*stable)->version);
  auto b = parse_semver((*beta)->version);
  if (s && b && compare_semver(*b, *s) > 0) return beta;
  return stable;
}

}  // namespace tarvo::updater
