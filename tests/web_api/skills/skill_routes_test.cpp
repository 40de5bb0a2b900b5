// The skill routes of the console program itself, signed in against the loopback account service, with the
// skill share service on the same loopback cloud.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/account_fixture.h"
#include "support/marketplace_fixture.h"
#include "support/skill_share_fixture.h"
#include "support/test_home.h"
#include "web_api/skill_program.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;

TEST_F(WorkspaceSkillRoutes, SignedOutTheInstalledListIsRefusedButAWorkspaceIsListed) {
  // The space in the folder name makes the request depend on correct encoding and decoding of the
  // query.
  const fs::path w = temp_.path() / "work space";
  write_text_file(w / "SKILL.md", skill_md("zeta"));
  // The label and the English display name both differ from `alpha`, so the checks below can tell
  // which field each value was taken from.
  skill(w / "skills", "a",
        skill_md("alpha", "", "metadata:\n  label: Beta\n  displayI18n:\n    en-US:\n      name: B\n"));
  auto refused = get("/api/v1/skills");
  EXPECT_EQ(refused.status(), 422);
  EXPECT_EQ(refused.text(), R"({"error":"未登录"})");
  // The login check comes before the path is looked at any further: even an export of a skill that
  // was never installed answers with the login error.
  for (const auto& path : {"/api/v1/skills/shares", "/api/v1/skills/custom", "/api/v1/skills/demo/export"})
    EXPECT_EQ(get(path).text(), R"({"error":"未登录"})") << path;

  // The conversation id consists of two encoded spaces, and the listing still comes from the
  // workspace path. Both the SKILL.md in the workspace root and the one below `skills` are found.
  auto listed = get("/api/v1/skills/workspace?conversationId=%20%20&workspacePath=" + encoded(w.string()));
  ASSERT_EQ(listed.status(), 200) << listed.text();
  auto items = json::parse(listed.text());
  ASSERT_EQ(items.size(), 2u) << listed.text();
  // The label `Beta` wins over the name `alpha`. Sorting is by bytes, where `B` (0x42) comes
  // before `z` (0x7A).
  EXPECT_EQ(items[0]["displayName"], "Beta") << "byte order: capital letters first";
  EXPECT_EQ(items[0]["displayNameEn"], "B");
  EXPECT_EQ(items[1]["displayName"], "zeta");
  // A skill without translations reports null for the English fields, so a client can tell "not
  // given" from a real text.
  EXPECT_TRUE(items[1]["displayNameEn"].is_null());
  EXPECT_TRUE(items[1]["shortDescriptionEn"].is_null());
  for (const auto& item : items) {
    EXPECT_EQ(item["readOnly"], true);
    EXPECT_TRUE(item["updatedAt"].is_null());
    EXPECT_EQ(item["enabled"], true);
    EXPECT_EQ(item["toggleable"], false);
    EXPECT_EQ(item["source"], "workspace");
  }
  EXPECT_EQ(get("/api/v1/skills/workspace").text(), "[]") << "the default folder has no skills";

  auto open = send(net::HttpMethod::post, "/api/v1/skills/agent-global/open-directory");
  EXPECT_EQ(open.text(), R"({"error":"Agent 全局技能目录不存在"})");
  // The refused request must not create the folder as a side effect; the test creates it itself
  // before asking again.
  EXPECT_FALSE(fs::exists(home_ / ".agents" / "skills"));
  fs::create_directories(home_ / ".agents" / "skills");
  EXPECT_EQ(send(net::HttpMethod::post, "/api/v1/skills/agent-global/open-directory").text(), "null");
  EXPECT_EQ(read_text_file(opened_), "open " + (home_ / ".agents" / "skills").string() + "\n");
}

TEST_F(SkillRoutes, ListDetailSwitchAndRefreshWorkOnFreshScans) {
  sign_in();
  // One skill in each of the three places that are scanned: the user's own folder, the program's
  // data folder and the agent folder in the home directory.
  skill(user_skills_, "mine", skill_md("mine", "1.0"));
  skill(data_ / "skills", "browser", skill_md("browser"));
  skill(home_ / ".agents" / "skills", "agent", skill_md("agent"));
  auto list = json::parse(get("/api/v1/skills").text());
  ASSERT_EQ(list.size(), 3u) << list.dump();
  std::vector<std::string> ids;
  for (auto& item : list) ids.push_back(item["id"]);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Ids in this list are canonical folder paths, so they have to be encoded before they go into a
  // URL and are compared after links are resolved.
  const std::string mine = canonical(user_skills_ / "mine");
  const std::string agent = canonical(home_ / ".agents" / "skills" / "agent");

  auto detail = json::parse(get("/api/v1/skills/" + encoded(mine)).text());
  // Pins the number of fields, so a field added to or dropped from the answer is noticed here.
  EXPECT_EQ(detail.size(), 17u);
  EXPECT_EQ(detail["id"], mine);
  EXPECT_EQ(detail["version"], "1.0");
  EXPECT_EQ(detail["rawContent"], skill_md("mine", "1.0"));
  // An id that matches nothing is answered with null in the detail route, whereas the switch
  // further down reports an unknown skill as an error.
  EXPECT_EQ(get("/api/v1/skills/" + encoded(mine + "x")).text(), "null");

  // The extra field `x` is ignored. Switching off is stored as an entry in `disabledSkillIds`, so
  // a skill that is not in that list counts as enabled.
  auto off = send(net::HttpMethod::patch, "/api/v1/skills/" + encoded(mine), R"({"enabled":false,"x":1})");
  ASSERT_EQ(off.status(), 200) << off.text();
  EXPECT_EQ(json::parse(off.text())["enabled"], false);
  EXPECT_EQ(json::parse(read_text_file(user_root_ / "skillsConfig.json"))["disabledSkillIds"],
            json::array({mine}));
  // The body may also be an array whose first element is the `enabled` value. Switching on removes
  // the id from the list and leaves an empty array behind.
  EXPECT_EQ(send(net::HttpMethod::patch, "/api/v1/skills/" + encoded(mine), "[true]").status(), 200);
  EXPECT_EQ(json::parse(read_text_file(user_root_ / "skillsConfig.json"))["disabledSkillIds"], json::array());

  // Skills from the agent folder are read-only, so the switch is refused and the message names the
  // id.
  auto agent_off = send(net::HttpMethod::patch, "/api/v1/skills/" + encoded(agent), R"({"enabled":false})");
  EXPECT_EQ(json::parse(agent_off.text())["error"], "只读 Agent 全局技能不能修改状态：" + agent);
  auto unknown = send(net::HttpMethod::patch, "/api/v1/skills/nope", R"({"enabled":false})");
  EXPECT_EQ(json::parse(unknown.text())["error"], "Unknown skill: nope");
  // A value of the wrong type is refused and not converted: the string `no` does not count as
  // false.
  EXPECT_EQ(send(net::HttpMethod::patch, "/api/v1/skills/nope", R"({"enabled":"no"})").status(), 422);
  EXPECT_EQ(send(net::HttpMethod::post, "/api/v1/skills/registry/refresh").text(), "null");
}

TEST_F(CustomSkillImport, AddRefuseForceAndDeleteThroughTheRoutes) {
  sign_in();
  const fs::path md = temp_.path() / "x.md";
  write_text_file(md, skill_md("demo", "1.1.0"));
  const std::string body = json{{"sourcePath", md.string()}}.dump();
  auto added = send(net::HttpMethod::post, "/api/v1/skills/custom", body);
  ASSERT_EQ(added.status(), 200) << added.text();
  // The body is a bare JSON string with the path of the installed folder, which ends in the
  // skill's id.
  EXPECT_TRUE(json::parse(added.text()).get<std::string>().ends_with("/skills/demo")) << added.text();
  // Rewrites the installed copy as 1.0.0 while the source stays at 1.1.0. With equal versions, the
  // conflict below could not show that each one is reported in its own field.
  write_text_file(user_skills_ / "demo" / "SKILL.md", skill_md("demo", "1.0.0"));

  auto again = send(net::HttpMethod::post, "/api/v1/skills/custom", body);
  ASSERT_EQ(again.status(), 422);
  // The failure is JSON text inside the `error` string, hence the two parses. Comparing parsed
  // values leaves the field order out of it.
  auto failure = json::parse(json::parse(again.text())["error"].get<std::string>());
  EXPECT_EQ(
      failure,
      json::parse(
          R"({"kind":"alreadyExists","detail":{"skillId":"demo","existingVersion":"1.0.0","incomingVersion":"1.1.0"}})"));
  // A refused import leaves the installed file as it was.
  EXPECT_EQ(read_text_file(user_skills_ / "demo" / "SKILL.md"), skill_md("demo", "1.0.0"));

  auto forced = send(net::HttpMethod::post, "/api/v1/skills/custom",
                     json{{"sourcePath", md.string()}, {"force", true}}.dump());
  ASSERT_EQ(forced.status(), 200) << forced.text();
  EXPECT_EQ(read_text_file(user_skills_ / "demo" / "SKILL.md"), skill_md("demo", "1.1.0"));
  auto listed = json::parse(get("/api/v1/skills/custom").text());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["version"], "1.1.0");

  // The ids arrive percent-encoded: `a%2Fb` is `a/b` and `C%3Ax` is `C:x`. A decoded slash could
  // otherwise lead the delete out of the skills folder, so the id is checked after decoding.
  for (const std::string bad : {"a%2Fb", "_x", "C%3Ax"}) {
    auto r = send(net::HttpMethod::del, "/api/v1/skills/custom/" + bad);
    EXPECT_EQ(r.text(), R"({"error":"无效的技能 ID"})") << bad;
  }
  auto gone = send(net::HttpMethod::del, "/api/v1/skills/custom/demo");
  // The answer is a JSON string, so the double quotes belong to the body.
  EXPECT_EQ(gone.text(), "\"Uninstalled skill 'demo'\"");
  EXPECT_FALSE(fs::exists(user_skills_ / "demo"));
  const fs::path config = user_root_ / "skillsConfig.json";
  // The file may be absent, since nothing was switched off in this test. If it exists, it must not
  // keep the id of the deleted skill.
  if (fs::exists(config)) {
    EXPECT_EQ(json::parse(read_text_file(config))["disabledSkillIds"], json::array());
  }
}

TEST_F(SkillLabelEdit, TheRouteAnswersTheBareLabelAndRefusesBadOnes) {
  sign_in();
  skill(user_skills_, "demo", skill_md("demo"));
  auto renamed = send(net::HttpMethod::patch, "/api/v1/skills/custom/demo", R"({"label":"演示"})");
  EXPECT_EQ(renamed.text(), "\"演示\"");
  // The new label is what the list shows as `name`, and the folder and id stay `demo`, as the next
  // requests still use that id.
  EXPECT_EQ(json::parse(get("/api/v1/skills/custom").text())[0]["name"], "演示");
  // A space inside the label is refused with the same message that covers leading and trailing
  // ones.
  auto spaced = send(net::HttpMethod::patch, "/api/v1/skills/custom/demo", R"({"label":"a b"})");
  EXPECT_EQ(spaced.text(), R"({"error":"技能名称前后不能有空格，中间也不能有空格"})");
  // A body without a label is an invalid request; it is not taken as a wish to clear the label.
  EXPECT_EQ(send(net::HttpMethod::patch, "/api/v1/skills/custom/demo", R"({})").status(), 422);
}

TEST_F(SkillExport, DownloadSaveAndRevealTheArchive) {
  sign_in();
  skill(user_skills_, "demo", skill_md("demo"));
  write_text_file(user_skills_ / "demo" / "scripts" / "a.py", "print(1)\n");
  // A hidden file, present only to prove that the download leaves it out: the exact listing below
  // names just the two others.
  write_text_file(user_skills_ / "demo" / ".hidden", "x");
  auto download = get("/api/v1/skills/demo/export");
  ASSERT_EQ(download.status(), 200) << download.text();
  EXPECT_NE(download.headers().get("content-disposition").value_or("").find("demo-v0.1.0.zip"),
            std::string::npos);
  const fs::path zip = temp_.path() / "d.zip";
  // Written in binary mode so that the bytes reach `zipinfo` exactly as they were received.
  std::ofstream(zip, std::ios::binary) << download.body;
  EXPECT_EQ(command_output("zipinfo -1 '" + zip.string() + "'"), "demo/SKILL.md\ndemo/scripts/a.py\n");
  const std::string times = command_output("zipinfo -T '" + zip.string() + "'");
  EXPECT_NE(times.find("19800101.000000 demo/SKILL.md"), std::string::npos) << times;
  EXPECT_NE(times.find("19800101.000000 demo/scripts/a.py"), std::string::npos) << times;

  // Without a body the export goes to the staging folder below the user's root. Its size equals
  // that of the download, so both routes give archives of the same length for the same skill.
  auto staged = json::parse(send(net::HttpMethod::post, "/api/v1/skills/demo/export").text());
  EXPECT_EQ(
      staged,
      (json{{"fileName", "demo-v0.1.0.zip"}, {"location", "staging"}, {"sizeBytes", download.body.size()}}));
  EXPECT_TRUE(fs::is_regular_file(user_root_ / "downloads" / "skill-exports" / "demo-v0.1.0.zip"));
  // The destination is trimmed, so the spaces around it do no harm, but its letter case must
  // match: `SystemDownloads` is refused below.
  const std::string to_downloads = R"({"destination":"  systemDownloads "})";
  EXPECT_EQ(
      json::parse(send(net::HttpMethod::post, "/api/v1/skills/demo/export", to_downloads).text())["fileName"],
      "demo-v0.1.0.zip");
  // The first export took the plain name, so this one becomes `demo-v0.1.0 (1).zip`; an existing
  // download is not overwritten.
  auto second = json::parse(send(net::HttpMethod::post, "/api/v1/skills/demo/export", to_downloads).text());
  EXPECT_EQ(second["fileName"], "demo-v0.1.0 (1).zip");
  EXPECT_EQ(second["location"], "systemDownloads");
  EXPECT_EQ(json::parse(send(net::HttpMethod::post, "/api/v1/skills/demo/export",
                             R"({"destination":"SystemDownloads"})")
                            .text())["error"],
            "无效的技能导出目标");

  auto reveal = [&](const std::string& name, const std::string& location) {
    return send(net::HttpMethod::post, "/api/v1/skills/demo/export/reveal",
                json{{"fileName", name}, {"location", location}}.dump())
        .text();
  };
  // Only the last part of the given name is used. The folders before it are dropped and the file
  // is looked up in the downloads folder, so a caller cannot point the reveal at another place.
  EXPECT_EQ(reveal("/any/where/demo-v0.1.0 (1).zip", "systemDownloads"), "null");
  EXPECT_EQ(read_text_file(opened_), "reveal " + (downloads_ / "demo-v0.1.0 (1).zip").string() + "\n");
  // The name has a valid numbered form but no such file exists, which gives a different message
  // from a malformed name.
  EXPECT_EQ(reveal("demo-v0.1.0 (7).zip", "systemDownloads"),
            R"({"error":"技能导出文件不存在，请重新导出"})");
  // Unlike the export destination, the location is not trimmed, so a trailing space is enough to
  // be refused.
  EXPECT_EQ(reveal("demo-v0.1.0.zip", "staging "), R"({"error":"无效的技能导出位置"})");
  EXPECT_EQ(reveal("demo-v0.1.0.ZIP", "staging"), R"({"error":"无效的技能导出文件名"})");
  // Raises the installed version to 2.0, so the expected name is now `demo-v2.0.zip`. The staged
  // 0.1.0 file still exists, but it no longer belongs to the current version and is not revealed.
  write_text_file(user_skills_ / "demo" / "SKILL.md", skill_md("demo", "2.0"));
  EXPECT_EQ(reveal("demo-v0.1.0.zip", "staging"), R"({"error":"技能导出文件与当前技能版本不匹配"})");
  // The encoded slash decodes to `../x`, which is treated as a skill that is not installed and not
  // as a path to follow.
  EXPECT_EQ(json::parse(get("/api/v1/skills/..%2Fx/export").text())["error"], "已安装技能 '../x' 不存在");
}

TEST_F(SkillShares, ShareListAndRevokeKeepTheTokenOutOfTheBrowser) {
  sign_in();
  skill(user_skills_, "demo", skill_md("demo", "1.0", "metadata:\n  label: 演示\n"));
  auto shared = send(net::HttpMethod::post, "/api/v1/skills/demo/shares");
  ASSERT_EQ(shared.status(), 200) << shared.text();
  auto answer = json::parse(shared.text());
  const std::string first_id = answer["storageId"];
  EXPECT_EQ(answer["deleteToken"], "");
  ASSERT_EQ(shares_.uploads().size(), 1u);
  const auto upload = shares_.uploads()[0];
  EXPECT_EQ(upload.file_name, "demo.zip");
  EXPECT_EQ(upload.content_type, "application/zip");
  // The upload carries the session key issued last, so a renewed key is picked up.
  EXPECT_EQ(upload.authorization, "Bearer " + account_.issued_session_keys().back());
  EXPECT_EQ(answer["packageSize"], upload.bytes.size());
  // From here the share service answers with snake_case field names; the second share must succeed
  // with them as well.
  shares_.use_snake_case(true);
  ASSERT_EQ(send(net::HttpMethod::post, "/api/v1/skills/demo/shares").status(), 200);

  const fs::path history = user_root_ / "skill-share-history.json";
  auto stored = json::parse(read_text_file(history));
  ASSERT_EQ(stored.size(), 2u);
  // The history holds the token as two runs of hex digits joined by a colon, while the delete
  // request further down carries the readable `token-of-` text. The stored form therefore has to
  // be turned back before a revoke.
  EXPECT_TRUE(
      std::regex_match(stored[0]["deleteToken"].get<std::string>(), std::regex("^[0-9a-f]+:[0-9a-f]+$")));
  // New records go to the front, so the first share is now at index 1.
  EXPECT_EQ(stored[1]["storageId"], first_id);
  // The record keeps the label as the skill's name, not the id `demo`.
  EXPECT_EQ(stored[1]["skillName"], "演示");
  EXPECT_EQ(stored[1]["skillVersion"], "1.0");
  EXPECT_TRUE(fs::exists(history.string() + ".bak"));
  EXPECT_TRUE(empty_or_missing(data_ / "tmp")) << "the work folder is removed";

  auto listed = get("/api/v1/skills/shares");
  // Searches the raw text because a parsed object loses the field order. It requires `storageId`
  // directly before `shareUrl`, which a serialiser that sorts its keys would reverse.
  EXPECT_NE(listed.text().find(R"("storageId":")" + first_id + R"(","shareUrl")"), std::string::npos)
      << listed.text();
  for (auto& record : json::parse(listed.text())) EXPECT_EQ(record["deleteToken"], "");

  EXPECT_EQ(send(net::HttpMethod::del, "/api/v1/skills/shares/not%20an%20id").text(),
            R"({"error":"无效的分享 ID"})");
  EXPECT_EQ(send(net::HttpMethod::del, "/api/v1/skills/shares/share-0000000000000").text(),
            R"({"error":"本地分享记录不存在"})");
  // Neither a malformed id nor a well-formed one without a local record reaches the service:
  // without the record there is no token to send.
  EXPECT_TRUE(shares_.deletes().empty());

  shares_.set_delete_answer(500, "boom");
  auto failed = send(net::HttpMethod::del, "/api/v1/skills/shares/" + first_id);
  EXPECT_EQ(failed.text(), R"({"error":"Delete API error: boom"})");
  // After a server error both records stay, so the token is still there for another attempt.
  EXPECT_EQ(json::parse(read_text_file(history)).size(), 2u);
  EXPECT_EQ(json::parse(shares_.deletes().at(0).body), (json{{"deleteToken", "token-of-" + first_id}}));

  // A 404 means the share is already gone on the server, so the revoke counts as done and the
  // local record is removed.
  shares_.set_delete_answer(404, "gone");
  // The whole link is encoded into one path segment. The id is read from its `storageId`
  // parameter, and the `from` parameter after it must not become part of the id.
  auto link = encoded("https://share.example/skills?storageId=" + first_id + "&from=chat");
  auto revoked = send(net::HttpMethod::del, "/api/v1/skills/shares/" + link);
  EXPECT_EQ(revoked.status(), 200) << revoked.text();
  EXPECT_EQ(revoked.text(), "null");
  stored = json::parse(read_text_file(history));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0]["storageId"], first_id);
}

TEST_F(SharedSkillInstall, InstallsFromALinkRefusesAnInstalledSkillAndReplacesWithForce) {
  sign_in();
  shares_.add_package(
      "pkg-0123456789abcdef",
      tarvo::test::make_zip({{"demo/SKILL.md", skill_md("demo", "2.0")}, {"demo/run.py", "print(2)"}}));
  shares_.add_package("deep-0123456789abcdef", tarvo::test::make_zip({{"a/b/SKILL.md", skill_md("deep")}}));
  shares_.add_package("trav-0123456789abcdef",
                      tarvo::test::make_zip({{"SKILL.md", skill_md("trav")}, {"../outside.txt", "x"}}));
  // Links and bare storage ids go through the same field, so the checks below can use either form.
  auto install = [&](const std::string& link, bool force = false) {
    return send(net::HttpMethod::post, "/api/v1/skills/shares/install",
                json{{"linkOrStorageId", link}, {"force", force}}.dump());
  };
  // The id is the last segment of the path; the trailing slash and the `#top` fragment have to be
  // removed to get it.
  auto done = install("https://share.example/s/pkg-0123456789abcdef/#top");
  ASSERT_EQ(done.status(), 200) << done.text();
  EXPECT_EQ(json::parse(done.text()), (user_skills_ / "demo").string());
  EXPECT_EQ(read_text_file(user_skills_ / "demo" / "run.py"), "print(2)");

  // Sets the installed copy back to 1.0, so the refusal can show both versions and the forced
  // install has something visible to change.
  write_text_file(user_skills_ / "demo" / "SKILL.md", skill_md("demo", "1.0"));
  auto again = install("pkg-0123456789abcdef");
  EXPECT_EQ(
      json::parse(json::parse(again.text())["error"].get<std::string>()),
      json::parse(
          R"({"kind":"alreadyExists","detail":{"skillId":"demo","existingVersion":"1.0","incomingVersion":"2.0"}})"));
  shares_.link_under_url(true);
  EXPECT_EQ(install("pkg-0123456789abcdef", true).status(), 200);
  EXPECT_EQ(read_text_file(user_skills_ / "demo" / "SKILL.md"), skill_md("demo", "2.0"));

  // `short` is rejected as a link, whereas the next id has an acceptable form and is only unknown
  // to the service, which gives another message.
  EXPECT_EQ(install("short").text(), R"({"error":"无效的分享链接"})");
  EXPECT_EQ(install("unknown-0123456789abcdef").text(), R"({"error":"技能不存在"})");
  // A package from a share fails with the same structured error as a local import, again as JSON
  // inside the `error` string.
  EXPECT_EQ(json::parse(json::parse(install("deep-0123456789abcdef").text())["error"].get<std::string>()),
            json::parse(
                R"({"kind":"parseFailed","detail":"SKILL.md not found at root or one-level subdirectory"})"));
  EXPECT_EQ(install("trav-0123456789abcdef").status(), 422);
  EXPECT_FALSE(fs::exists(user_skills_ / "trav"));
  // Checked last on purpose: by now installs have succeeded, met an existing skill and failed on
  // bad packages, and none of these ways out may leave its work folder.
  EXPECT_TRUE(empty_or_missing(data_ / "tmp")) << "no work folder is left behind";
}

}  // namespace
}  // namespace tarvo::web_api::test
