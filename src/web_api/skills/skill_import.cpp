/*
 * Turns a source on disk (a Markdown file, a zip or a folder) into an installed skill folder, or
 * into a typed refusal. install_custom_skill looks at the source and hands it to one of three
 * importers. Each importer checks the name and content, refuses an occupied target unless forced,
 * then calls place_skill_folder with a callback that fills the new folder. Nothing under the
 * target's name changes until that callback has succeeded. A refusal travels back as a
 * SkillImportFailure, which import_result_to_api turns into an API error carrying JSON text.
 */
#include "web_api/skills/skill_import.h"

#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "common/uuid.h"
#include "plugin/skill/frontmatter.h"
#include "plugin/skill/identity.h"
#include "server/skills/share_link.h"
#include "storage/fs_atomic.h"
#include "web_api/skills/skill_export.h"

namespace tarvo::web_api {
namespace fs = std::filesystem;

namespace {

using Kind = SkillImportFailure::Kind;

SkillImportFailure failure(Kind kind, std::string detail = {}) {
  SkillImportFailure f;
  f.kind = kind;
  f.detail = std::move(detail);
  return f;
}

tl::unexpected<SkillImportFailure> refuse(SkillImportFailure f) { return tl::unexpected(std::move(f)); }

// Follows links, so a dangling link counts as absent; the Markdown and folder imports test the
// link itself with symlink_status instead. An error while probing also reads as absent.
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

struct PlaceTexts {
  std::string remove_existing;  // prefix of a failure to move the old folder aside
  std::string populate;         // prefix of a failure to fill the new folder
};

// Fills a hidden sibling of the target, then moves it in. An existing target (only with `force`) is moved
// aside first and restored if the move in fails; it is deleted only once the new folder is in place.
SkillImportOutcome place_skill_folder(const fs::path& skills_root, const std::string& name,
                                      const std::function<Status(const fs::path&)>& populate,
                                      const PlaceTexts& texts) {
  const fs::path target = skills_root / name;
  const std::string tag = new_uuid_v4_text();
  // Both scratch folders sit beside the target, so the renames stay within one directory, and the
  // fresh uuid keeps two imports of the same skill from sharing them. For the name pdf and a tag T
  // they are .pdf.import-T and .pdf.replaced-T.
  const fs::path staging = skills_root / ("." + name + ".import-" + tag);
  const fs::path aside = skills_root / ("." + name + ".replaced-" + tag);
  std::error_code ec;
  // Filling comes before the target is touched, so a failed copy costs only the half-filled
  // staging folder.
  if (auto filled = populate(staging); !filled) {
    fs::remove_all(staging, ec);
    return refuse(failure(Kind::Io, texts.populate + filled.error().full_text()));
  }
  // symlink_status sees the link itself, so even a dangling link is moved aside; on POSIX a folder
  // cannot be renamed onto a link.
  const bool replacing = fs::exists(fs::symlink_status(target, ec));
  if (replacing) {
    fs::rename(target, aside, ec);
    if (ec) {
      // Copied out first, because remove_all reuses ec and would overwrite the reason for the
      // failure.
      const std::string why = ec.message();
      fs::remove_all(staging, ec);
      return refuse(failure(Kind::Io, texts.remove_existing + why));
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    const std::string why = ec.message();
    // The undo steps report into their own code and are best effort; the caller is told why the
    // move in failed.
    std::error_code undo;
    if (replacing) fs::rename(aside, target, undo);
    fs::remove_all(staging, undo);
    return refuse(failure(Kind::Io, texts.populate + why));
  }
  if (replacing)
    fs::remove_all(aside, ec);  // the new skill is in place; a leftover hidden folder is harmless
  return target.string();
}

}  // namespace

std::string skill_import_failure_json(const SkillImportFailure& f) {
  // ordered_json keeps keys in insertion order, so kind comes first. An occupied target named pdf
  // gives {"kind":"alreadyExists","detail":{"skillId":"pdf"}}, plus whichever versions are known.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (f.kind) {
    case Kind::MissingSkillMd:
      out["kind"] = "missingSkillMd";
      break;
    case Kind::ParseFailed:
      out["kind"] = "parseFailed";
      out["detail"] = f.detail;
      break;
    case Kind::InvalidName:
      out["kind"] = "invalidName";
      out["detail"] = f.detail;
      break;
    case Kind::Io:
      out["kind"] = "io";
      out["detail"] = f.detail;
      break;
    case Kind::AlreadyExists: {
      out["kind"] = "alreadyExists";
      nlohmann::ordered_json detail = nlohmann::ordered_json::object();
      detail["skillId"] = f.detail;
      if (f.existing_version) detail["existingVersion"] = *f.existing_version;
      if (f.incoming_version) detail["incomingVersion"] = *f.incoming_version;
      out["detail"] = std::move(detail);
      break;
    }
  }
  // Details can hold file names or system messages that are not valid UTF-8. The replace handler
  // substitutes such bytes, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SkillImportFailure> inspect_skill_folder(const fs::path& folder) {
  std::string name = folder.filename().string();
  if (name.empty()) name = folder.parent_path().filename().string();  // "a/b/" names b
  // A name that is not UTF-8 is emptied, so its raw bytes do not end up in the failure's detail.
  if (!unicode::is_valid_utf8(name)) name.clear();
  if (!plugin::skill::is_valid_skill_dir_name(name)) return failure(Kind::InvalidName, name);
  std::error_code ec;
  if (!fs::is_regular_file(folder / "SKILL.md", ec)) return failure(Kind::MissingSkillMd);
  auto text = plugin::skill::read_utf8_file(folder / "SKILL.md");
  if (!text) return failure(Kind::ParseFailed, text.error().full_text());
  if (auto doc = plugin::skill::parse_skill_frontmatter(*text); !doc)
    return failure(Kind::ParseFailed, doc.error().message());
  return std::nullopt;
}

SkillImportFailure already_exists_failure(std::string skill_id, const fs::path& existing,
                                          std::optional<std::string> incoming_version) {
  SkillImportFailure f = failure(Kind::AlreadyExists, std::move(skill_id));
  // Read from the folder already installed; a missing or unreadable version leaves the field
  // empty, and the JSON then omits its key.
  f.existing_version = read_skill_version(existing);
  if (incoming_version) {
    // A version of only spaces counts as none, which matches how read_skill_version treats the
    // installed one.
    auto trimmed = unicode::trim(*incoming_version);
    if (!trimmed.empty()) f.incoming_version = std::string(trimmed);
  }
  return f;
}

SkillImportOutcome import_skill_archive(const fs::path& archive, const fs::path& unpack_dir,
                                        const fs::path& skills_root, bool force,
                                        const std::optional<storage::SkillArchiveLimits>& limits) {
  if (!exists_following_links(archive)) return refuse(failure(Kind::ParseFailed, "open " + archive.string()));
  // Everything up to the target check works on the unpacked copy only, so a refused package leaves
  // the skills folder as it was.
  auto extracted = storage::extract_skill_archive(archive, limits, unpack_dir);
  if (!extracted) return refuse(failure(Kind::ParseFailed, extracted.error().message()));
  const std::string name = extracted->name;
  if (!plugin::skill::is_valid_skill_dir_name(name)) return refuse(failure(Kind::InvalidName, name));
  // The unpacked folder is named "skill"; its own check is of its content, under the skill's name.
  std::error_code ec;
  if (!fs::is_regular_file(extracted->skill_dir / "SKILL.md", ec))
    return refuse(failure(Kind::MissingSkillMd));
  auto text = plugin::skill::read_utf8_file(extracted->skill_dir / "SKILL.md");
  if (!text) return refuse(failure(Kind::ParseFailed, text.error().full_text()));
  if (auto doc = plugin::skill::parse_skill_frontmatter(*text); !doc)
    return refuse(failure(Kind::ParseFailed, doc.error().message()));
  const fs::path target = skills_root / name;
  if (exists_following_links(target) && !force)
    return refuse(already_exists_failure(name, target, read_skill_version(extracted->skill_dir)));
  // Copied, not moved, out of the unpack folder, which stays whole for the caller to remove.
  const fs::path source = extracted->skill_dir;
  return place_skill_folder(
      skills_root, name,
      [&](const fs::path& to) { return server::skills::copy_skill_dir_recursive(source, to); },
      {"remove existing: ", "copy unpacked: "});
}

SkillImportOutcome import_skill_markdown(const fs::path& file, const fs::path& skills_root, bool force) {
  auto text = plugin::skill::read_utf8_file(file);
  if (!text) return refuse(failure(Kind::Io, "read md: " + text.error().full_text()));
  auto doc = plugin::skill::parse_skill_frontmatter(*text);
  if (!doc) return refuse(failure(Kind::ParseFailed, doc.error().message()));
  // The file's own name plays no part: notes.md with the front matter name " pdf " installs as
  // pdf/SKILL.md.
  const std::string name(unicode::trim(doc->frontmatter.name));
  if (!plugin::skill::is_valid_skill_dir_name(name)) return refuse(failure(Kind::InvalidName, name));
  const fs::path target = skills_root / name;
  std::error_code ec;
  // Tests the entry itself, so a dangling link under this name also needs force.
  if (fs::exists(fs::symlink_status(target, ec)) && !force)
    return refuse(already_exists_failure(name, target, doc->frontmatter.version));
  // Moved only after the last use of doc. The callback holds bytes by reference, which works
  // because place_skill_folder calls it before returning.
  const std::string bytes = std::move(*text);
  return place_skill_folder(skills_root, name,
                            [&](const fs::path& to) -> Status {
                              std::error_code mk;
                              // Staging does not exist yet, so the callback has to create it
                              // before writing SKILL.md into it.
                              fs::create_directories(to, mk);
                              if (mk) return fail(mk.message());
                              if (auto w = storage::write_atomic(to / "SKILL.md", bytes); !w)
                                return fail("write SKILL.md: " + w.error().full_text());
                              return {};
                            },
                            {"remove existing: ", ""});
}

SkillImportOutcome import_skill_folder(const fs::path& folder, const std::string& source_text,
                                       const fs::path& skills_root, bool force) {
  if (auto refused = inspect_skill_folder(folder)) return refuse(std::move(*refused));
  // Same rule as inspect_skill_folder, so the name checked is the name installed. The front matter
  // name is not consulted: a folder tools/pdf installs as pdf whatever its SKILL.md calls itself.
  std::string name = folder.filename().string();
  if (name.empty()) name = folder.parent_path().filename().string();
  if (name.empty()) return refuse(failure(Kind::Io, "Source '" + source_text + "' has no basename"));
  const fs::path target = skills_root / name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec)) && !force)
    return refuse(already_exists_failure(name, target, read_skill_version(folder)));
  return place_skill_folder(
      skills_root, name,
      [&](const fs::path& to) { return server::skills::copy_skill_dir_recursive(folder, to); },
      {"Failed to remove existing skill: ", "Failed to copy skill: "});
}

SkillImportOutcome install_custom_skill(const std::string& source_path, const fs::path& data_home,
                                        const fs::path& skills_root, bool force) {
  std::error_code ec;
  // Staging folders are created directly under this root, so it has to exist before an importer
  // runs.
  fs::create_directories(skills_root, ec);
  if (ec) return refuse(failure(Kind::Io, ec.message()));
  const fs::path source(source_path);
  // status follows links, so a link to a file or folder is handled as what it points to. A missing
  // source is neither and reaches the last refusal.
  const auto status = fs::status(source, ec);
  if (fs::is_regular_file(status)) {
    // Lowercased before comparing, so README.MD is taken as Markdown too; other regular files are
    // treated as a package whatever their extension.
    if (unicode::to_lower(source.extension().string()) == ".md")
      return import_skill_markdown(source, skills_root, force);
    const fs::path work = data_home / "tmp" / ("skill-import-" + new_uuid_v4_text());
    fs::create_directories(work, ec);
    if (ec) return refuse(failure(Kind::Io, ec.message()));
    // A package from disk is as untrusted as one from the cloud: the same limits and refusals apply.
    auto outcome =
        import_skill_archive(source, work / "unpacked", skills_root, force, storage::kSkillArchiveLimits);
    // Runs after success and refusal alike. The installed skill is a copy, so removing the work
    // folder does not affect it, and a cleanup error does not change the outcome.
    fs::remove_all(work, ec);
    return outcome;
  }
  if (fs::is_directory(status)) return import_skill_folder(source, source_path, skills_root, force);
  return refuse(failure(Kind::Io, "Source path '" + source_path + "' is not a file or directory"));
}

ApiResult<std::string> import_result_to_api(const SkillImportOutcome& outcome) {
  if (outcome) return *outcome;
  return tl::unexpected(unprocessable_error(skill_import_failure_json(outcome.error())));
}

}  // namespace tarvo::web_api
