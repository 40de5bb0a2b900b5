/*
 * Runs the console program against loopback fixtures, with its home, data, downloads and opener
 * all inside one temporary directory. The first request starts the program, so a test can lay out
 * skills on disk beforehand and then sign in and call the routes. The derived suites add helpers
 * for archives, installed skills and the share history, some of which work on files directly and
 * never start the program.
 */
#pragma once
// The console program signed in against the loopback account service, with the skill share service on the
// same loopback cloud, started on first use; and the suites of the skill routes over it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "storage/crypto.h"
#include "support/account_fixture.h"
#include "support/marketplace_fixture.h"
#include "support/skill_share_fixture.h"
#include "support/test_home.h"
#include "web_api/skills/skill_import.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// An empty version leaves its line out. The extra text has to end in a newline, because the
// closing "---" follows it directly.
inline std::string skill_md(const std::string& name, const std::string& version = "",
                            const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: about " + name + "\n" +
         (version.empty() ? "" : "version: " + version + "\n") + extra + "---\nbody of " + name + "\n";
}

// Collects standard output only. A pipe that cannot be opened looks the same as a command that
// prints nothing, and the exit status is dropped.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The existence check has to come first: is_empty throws on a missing path.
inline bool empty_or_missing(const fs::path& p) { return !fs::exists(p) || fs::is_empty(p); }

inline std::string encoded(const std::string& text) { return net::url_encode_component(text); }

class SkillProgram : public ::testing::Test {
 protected:
  SkillProgram() {
    account_.accept_login("alice", "pw");
    // Stands in for the desktop opener: each run appends its first two arguments as one line to
    // opened_, where a test can read what was opened.
    write_text_file(opener_, "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> '" + opened_.string() + "'\n");
    fs::permissions(opener_, fs::perms::owner_all);
  }
  // The environment is fixed by the first call; later calls return the same running program.
  WebApiProgram& program() {
    if (!program_)
      program_ = std::make_unique<WebApiProgram>(
          home_, data_, std::nullopt,
          std::vector<std::pair<std::string, std::string>>{{"TARVO_CLOUD_TENANT_URL", account_.base_url()},
                                                           {"TARVO_CLOUD_OPS_URL", account_.base_url()},
                                                           {"XDG_DOWNLOAD_DIR", downloads_.string()},
                                                           {"TARVO_OPENER_PROGRAM", opener_.string()}});
    return *program_;
  }
  void sign_in() {
    auto in =
        send(net::HttpMethod::post, "/api/v1/account/session", R"({"username":"alice","password":"pw"})");
    ASSERT_EQ(in.status(), 200) << in.text();
  }
  net::HttpResponse send(net::HttpMethod method, const std::string& path,
                         std::optional<std::string> body = std::nullopt) {
    auto r = net::HttpRequest::make(method, program().url(path));
    if (body) r.json(*body);
    return program().send(std::move(r));
  }
  net::HttpResponse get(const std::string& path) { return send(net::HttpMethod::get, path); }
  void skill(const fs::path& root, const std::string& id, const std::string& text) {
    fs::create_directories(root / id);
    write_text_file(root / id / "SKILL.md", text);
  }
  // Throws if the path does not exist, so create it first.
  std::string canonical(const fs::path& p) { return fs::canonical(p).string(); }

  // The order of these members matters: the paths are built from temp_, the fixtures register on
  // cloud_, and program_ comes last so that it is destroyed while the cloud and its files still
  // exist.
  tarvo::testing::TempDir temp_;
  fs::path home_ = temp_.path() / "home";
  fs::path data_ = temp_.path() / "data";
  fs::path downloads_ = temp_.path() / "Downloads";
  fs::path opener_ = temp_.path() / "opener.sh";
  fs::path opened_ = temp_.path() / "opened.txt";
  fs::path user_root_ = data_ / "users" / "t_42__u_7";
  fs::path user_skills_ = user_root_ / "skills";
  tarvo::test::HttpTestServer cloud_;
  tarvo::test::AccountApiFixture account_{cloud_};
  tarvo::test::SkillShareRoutes shares_{cloud_};
  std::unique_ptr<WebApiProgram> program_;
};

// One fixture class per suite: the route tests and the tests of each suite's parts share it.
class WorkspaceSkillRoutes : public SkillProgram {};
class SkillRoutes : public SkillProgram {};
class SkillExport : public SkillProgram {};
class SkillLabelEdit : public SkillProgram {};
class SharedSkillInstall : public SkillProgram {};
class CustomSkillImport : public SkillProgram {
 protected:
  fs::path zip(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path p = temp_.path() / name;
    // The temporary stream closes at the end of this statement, so the archive is complete on disk
    // before its path is returned.
    std::ofstream(p, std::ios::binary) << tarvo::test::make_zip(files);
    return p;
  }
  SkillImportOutcome import_zip(const fs::path& archive, bool force = false) {
    // Each import unpacks into a new directory (unpack-1, unpack-2), so leftovers of one cannot
    // affect the next.
    const fs::path unpack = temp_.path() / ("unpack-" + std::to_string(++unpacks_));
    return import_skill_archive(archive, unpack, skills_, force, storage::kSkillArchiveLimits);
  }
  void installed(const std::string& name, const std::string& version) {
    fs::create_directories(skills_ / name);
    write_text_file(skills_ / name / "SKILL.md", skill_md(name, version));
    // Not part of the archives' usual content, so its presence after an import tells whether the
    // old directory was merged into or replaced.
    write_text_file(skills_ / name / "old-only.txt", "old");
  }
  // Separate from user_skills_: the import is called directly here, without the program or an
  // account.
  fs::path skills_ = temp_.path() / "skills";
  int unpacks_ = 0;
};
class SkillShares : public SkillProgram {
 protected:
  // The base class is built first, so temp_ already exists when the key is loaded from it.
  SkillShares() : key_(*storage::load_master_key(temp_.path() / "crypto")) {}
  std::shared_ptr<const storage::SecureStorage> key_;
  fs::path file_ = temp_.path() / "user" / "skill-share-history.json";
};

}  // namespace tarvo::web_api::test
