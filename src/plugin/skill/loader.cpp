#include "plugin/skill/loader.h"

#include <system_error>

#include "common/json.h"
#include "common/unicode.h"
#include "logging.h"
#include "platform/files.h"

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

namespace {

Result<std::optional<std::string>> json_text(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string");
  return std::optional<std::string>(v.get<std::string>());
}

Result<SkillDisplayI18nText> json_display_text(const nlohmann::json& v) {
  if (!v.is_object()) return fail("invalid type: expected struct SkillDisplayI18nText");
  SkillDisplayI18nText out;
  bool name = false, description = false;
  for (const auto& [k, value] : v.items()) {
    if (k == "name" || k == "Name") {
      if (name) return fail("duplicate field `name`");
      name = true;
      auto t = json_text(value, k);
      if (!t) return fail(t.error());
      out.name = *t;
    } else if (k == "description" || k == "Description") {
      if (description) return fail("duplicate field `description`");
      description = true;
      auto t = json_text(value, k);
      if (!t) return fail(t.error());
      out.description = *t;
    }
  }
  return out;
}

// The scope of a global skill: Tenant when its marker says "tenant".
SkillScope global_scope(const fs::path& folder) {
  auto text = read_utf8_file(folder / ".scope");
  if (text && unicode::trim(*text) == "tenant") return SkillScope::Tenant;
  return SkillScope::Global;
}

bool name_rule(SkillScope scope, const std::string& name, const fs::path& candidate) {
  switch (scope) {
    case SkillScope::Tenant:
      return is_valid_skill_id(name);
    case SkillScope::Global:
      if (!is_valid_skill_id(name)) return false;
      if (!is_required_global_skill(name)) {
        TLOG_INFO(kSkillLoaderTarget, "skip non-required global skill '{}' from {}", name,
                  candidate.string());
        return false;
      }
      return true;
    default:
      return is_valid_skill_dir_name(name);
  }
}

}  // namespace

Result<ZuvonMeta> parse_zuvon_meta(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected struct ZuvonMeta");
  ZuvonMeta meta;
  bool has_map = false;
  for (const auto& [k, value] : parsed->items()) {
    if (k == "category") {
      auto t = json_text(value, k);
      if (!t) return fail(t.error());
      meta.category = *t;
    } else if (k == "displayI18n" || k == "display_i18n") {
      if (has_map) return fail("duplicate field `displayI18n`");
      has_map = true;
      if (!value.is_object()) return fail("invalid type for `" + k + "`, expected a map");
      for (const auto& [locale, entry] : value.items()) {
        auto text = json_display_text(entry);
        if (!text) return fail(text.error());
        meta.display_i18n[locale] = std::move(*text);
      }
    }
  }
  return meta;
}

void merge_zuvon_meta(SkillFrontmatter& frontmatter, const ZuvonMeta& meta) {
  if (!meta.display_i18n.empty()) frontmatter.metadata.display_i18n = meta.display_i18n;
  const bool blank = !frontmatter.category || unicode::trim(*frontmatter.category).empty();
  if (blank && meta.category && !unicode::trim(*meta.category).empty())
    frontmatter.category = std::string(unicode::trim(*meta.category));
}

Result<SkillIndex> scan_skill_dir(const std::vector<SkillRoot>& roots) {
  SkillIndex skills;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root.folder, ec)) continue;
    fs::directory_iterator it(root.folder, ec);
    if (ec) return fail(platform::os_error("read skills root " + root.folder.string(), ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec)
        return fail(platform::os_error("read skills root entry in " + root.folder.string(), ec.value()));
      const std::string name = it->path().filename().string();
      const fs::path candidate = root.folder / name;
      std::error_code dir_ec;
      if (!fs::is_directory(candidate, dir_ec) || !unicode::is_valid_utf8(name)) continue;
      if (!name_rule(root.scope, name, candidate)) continue;
      const fs::path skill_md = candidate / "SKILL.md";
      if (!fs::is_regular_file(skill_md, dir_ec)) continue;
      auto id = canonicalize_skill_dir(candidate);
      if (!id) {
        TLOG_WARN(kSkillLoaderTarget, "skip invalid skill directory {}: {}", candidate.string(),
                  id.error().message());
        continue;
      }
      if (auto kept = skills.find(*id); kept != skills.end()) {
        TLOG_WARN(kSkillLoaderTarget, "duplicate canonical skill path '{}' kept from {}, ignored {}", *id,
                  scope_log_name(kept->second.scope), scope_log_name(root.scope));
        continue;
      }
      auto text = read_utf8_file(skill_md);
      if (!text) return fail(text.error().context("read " + skill_md.string()));
      auto doc = parse_skill_frontmatter(*text);
      if (!doc) {
        TLOG_ERROR(kSkillLoaderTarget, "Failed to parse skill {} at {}: {}", name, skill_md.string(),
                   doc.error().message());
        continue;
      }
      const fs::path sidecar = candidate / ".zuvon-meta.json";
      // A sidecar that cannot be read (normally: there is none) is no sidecar.
      if (auto bytes = read_file_bytes(sidecar)) {
        auto meta = parse_zuvon_meta(*bytes);
        if (meta)
          merge_zuvon_meta(doc->frontmatter, *meta);
        else
          TLOG_WARN(kSkillLoaderTarget, "parse .zuvon-meta.json at {} failed: {} (ignoring sidecar)",
                    sidecar.string(), meta.error().message());
      }
      const SkillScope scope = root.scope == SkillScope::Global ? global_scope(candidate) : root.scope;
      skills.emplace(
          *id, LoadedSkill{*id, name, candidate, std::move(doc->frontmatter), std::move(doc->body), scope});
    }
  }
  return skills;
}

}  // namespace tarvo::plugin::skill
