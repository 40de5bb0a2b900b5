/*
 * Pins down the text of the runtime environment section and the rules of the helpers that probe
 * for programs, compare paths and take skill ids from Markdown. Most section tests fill a
 * RuntimeEnvironmentInput, render it and compare a line, a block or the whole text, while the
 * others call a helper directly. The fixture lays out real files in a temporary folder, because
 * the probe depends on file types and execute bits on disk. Apart from one look at the process's
 * PATH, probes get a search path from the test, so programs installed on the machine do not change
 * the result.
 */
#include "runtime/chat/context_builder.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"

namespace tarvo::runtime::chat {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;
using testing::TempDir;
using testing::write_text_file;

// Program folders for a search path: executable and plain files, folders named like programs.
class EnvironmentSection : public ::testing::Test {
 protected:
  // Sets the mode explicitly, so the outcome does not depend on how the file was first created.
  // With executable = false the file gets 0644, which has no execute bit for anyone.
  fs::path program(const fs::path& folder, const std::string& name, bool executable = true) {
    write_text_file(dir_.path() / folder / name, "#!/bin/sh\n");
    ::chmod((dir_.path() / folder / name).c_str(), executable ? 0755 : 0644);
    return dir_.path() / folder / name;
  }
  // Only joins the text and creates nothing, so it can also name an entry that does not exist,
  // such as "missing".
  std::string folder(const fs::path& relative) const { return (dir_.path() / relative).string(); }
  // The newline in the search makes head match only at the start of a line. For the last line the
  // inner find gives npos, the count becomes huge and substr stops at the end of the text. A
  // missing line yields a readable marker, so a failed comparison shows which head was sought.
  std::string line_of(const std::string& section, const std::string& head) const {
    const std::size_t at = section.find("\n" + head);
    if (at == std::string::npos) return "<no line " + head + ">";
    return section.substr(at + 1, section.find('\n', at + 1) - at - 1);
  }

  TempDir dir_;
};

TEST_F(EnvironmentSection, ManagedRuntimeProgramsAreLeftOutOfTheSystemProbe) {
  const fs::path a = program("sys1", "node");
  const fs::path b = program("sys2", "node");
  program("runtime/current/node/bin", "node");
  ManagedRuntimePaths managed;
  managed.current_dir = dir_.path() / "runtime" / "current";
  managed.node = managed.current_dir / "node/bin/node";
  managed.npm = managed.current_dir / "node/bin/npm";
  RuntimeEnvironmentInput input;
  input.working_folder = "/w";
  input.managed_runtime = managed;
  input.managed_runtime_enabled = true;
  // The managed folder comes first, so a probe that failed to filter it would list its node ahead
  // of the two system ones.
  input.search_path = folder("runtime/current/node/bin") + ":" + folder("sys1") + ":" + folder("sys2");
  const std::string section = render_runtime_environment_info(input);
  EXPECT_EQ(line_of(section, "- node:"), "- node: " + a.string() + "; " + b.string());
  // Also when the managed runtime is switched off, its folder is not the system's.
  input.managed_runtime_enabled = false;
  // The managed paths are still set in the input here; only the switch has changed, and the node
  // line must stay the same.
  EXPECT_EQ(line_of(render_runtime_environment_info(input), "- node:"),
            "- node: " + a.string() + "; " + b.string());
}

TEST_F(EnvironmentSection, ProbeSkipsWhatIsNoProgramAndListsEachOnce) {
  const fs::path good = program("bin", "uv");
  program("plain", "uv", false);                        // no execute bit
  fs::create_directories(dir_.path() / "dirs" / "uv");  // a folder named like the program
  write_text_file(dir_.path() / "afile", "x");          // a PATH entry that is a file
  // Besides the unusable folders, the list holds an empty entry ("::") and names the good folder
  // twice, once with a trailing slash. The program must still be reported once.
  const std::string path = folder("missing") + ":" + folder("afile") + "::" + folder("plain") + ":" +
                           folder("dirs") + ":" + folder("bin") + ":" + folder("bin") + "/";
  EXPECT_EQ(probe_system_program({"uv"}, std::nullopt, path), Paths{good});
  // An empty search path that is given is not the same as std::nullopt: it finds nothing and does
  // not fall back to the process's PATH.
  EXPECT_TRUE(probe_system_program({"uv"}, std::nullopt, std::string()).empty());

  // Without a given search path the process's PATH is read (never changed here: other threads may run).
  const char* process_path = std::getenv("PATH");
  // Must stop the test on null, because a std::string is built from this pointer below.
  ASSERT_NE(process_path, nullptr);
  const Paths shells = probe_system_program({"sh"}, std::nullopt);
  EXPECT_FALSE(shells.empty());
  EXPECT_EQ(shells, probe_system_program({"sh"}, std::nullopt, std::string(process_path)));

  // python first, then python3, each folder in PATH order.
  const fs::path p1 = program("b1", "python3");
  const fs::path p2 = program("b2", "python");
  // The order of names outranks the order of folders: python in b2 comes before python3 in b1,
  // although b1 is searched first.
  EXPECT_EQ(probe_system_program({"python", "python3"}, std::nullopt, folder("b1") + ":" + folder("b2")),
            (Paths{p2, p1}));
}

TEST_F(EnvironmentSection, ProbeLinesListAtMostThreePaths) {
  struct Case {
    Paths paths;
    const char* expected;
  };
  // The ellipsis appears only when paths were dropped: three paths are listed plainly, while five
  // give the first three and then "; ...".
  const Case cases[] = {
      {{}, "- python: 未发现"},
      {{"/a/python"}, "- python: /a/python"},
      {{"/a/python", "/b/python", "/c/python"}, "- python: /a/python; /b/python; /c/python"},
      {{"/a/python", "/b/python", "/c/python", "/d/python", "/e/python"},
       "- python: /a/python; /b/python; /c/python; ..."},
  };
  for (const Case& c : cases) EXPECT_EQ(format_probe_line("python", c.paths), c.expected);

  for (int i = 0; i < 5; ++i) program("py" + std::to_string(i), "python");
  std::string path;
  // The separator is left out before the first folder, so the path does not begin with an empty
  // entry.
  for (int i = 0; i < 5; ++i) path += (i ? ":" : "") + folder("py" + std::to_string(i));
  RuntimeEnvironmentInput input;
  input.search_path = path;
  const std::string line = line_of(render_runtime_environment_info(input), "- python:");
  // Only the last five characters are compared, because the temporary folder's name differs
  // between runs.
  EXPECT_EQ(line.substr(line.size() - 5), "; ...") << line;
}

TEST_F(EnvironmentSection, DisabledRuntimeSectionReadsExactly) {
  RuntimeEnvironmentInput input;
  input.working_folder = "/home/u/ws";
  input.search_path = "";
  // The full text is compared, so a change of wording, spacing or line order fails here. It starts
  // with two newlines and ends without one.
  const std::string expected =
      "\n\n[当前环境]\n工作目录: /home/u/ws\nPlatform: linux\n系统环境检测（未注入 Tarvo 托管运行时）:\n"
      "- node: 未发现\n- npm: 未发现\n- npx: 未发现\n- python: 未发现\n- uv: 未发现\n- uvx: 未发现\n"
      "说明: 当前默认就是系统环境；如果这里未发现对应命令，说明系统环境不可用，不要假设 Tarvo "
      "托管运行时已注入。\n"
      "Tarvo 托管运行时：已关闭（默认使用系统环境）\n规则:\n1. 本地 Bash / PowerShell / Skill / MCP "
      "子进程不会注入 Tarvo 托管运行时。\n2. 裸 `node`、`npm`、`npx`、`python`、`python3`、`uv`、`uvx` "
      "来自系统 "
      "PATH；如系统环境检测未发现对应命令，需要说明系统环境不可用。\n3. 工具没有 `runtime_env` "
      "参数，不要在工具调用里传这个字段。";
  EXPECT_EQ(render_runtime_environment_info(input), expected);
}

TEST_F(EnvironmentSection, EnabledRuntimeBlocksAndTheConnectedFolder) {
  RuntimeEnvironmentInput input;
  // A connected folder takes the place of the working folder line: the header shows its name and
  // path, and "/unused" must not appear there.
  input.connected_folder = std::pair<std::string, std::string>("项目", "/data/proj");
  input.working_folder = "/unused";
  input.search_path = "";
  input.managed_runtime_enabled = true;
  std::string section = render_runtime_environment_info(input);
  EXPECT_EQ(section.substr(0, section.find("\nPlatform")), "\n\n[当前环境]\n已连接目录: 项目 (/data/proj)");
  EXPECT_NE(section.find("\n说明: 用户明确说“用系统自带 / 我电脑上的 / 不要用你自带”时"), std::string::npos);
  // With the switch on but no managed paths given, the section says that no runtime was detected
  // instead of listing folders.
  EXPECT_NE(section.find("\nTarvo 托管运行时：已开启，但当前没有检测到可用的 Tarvo Runtime。\n当前不要假设"),
            std::string::npos);

  // The values are matched by position: current folder, python, node, npm, npx, uv, uvx. Swapping
  // two of them would still compile and only show up in the text compared below.
  ManagedRuntimePaths m{"/rt/current",
                        "/rt/current/python/bin/python3",
                        "/rt/current/node/bin/node",
                        "/rt/current/node/bin/npm",
                        "/rt/current/node/bin/npx",
                        "/rt/current/uv/uv",
                        "/rt/current/uv/uvx"};
  input.managed_runtime = m;
  section = render_runtime_environment_info(input);
  const std::string rules = section.substr(section.find("Tarvo 托管运行时：已开启（默认优先）"));
  // The Node command folder is derived from the npm path by going up two levels:
  // /rt/current/node/bin/npm gives /rt/current/node. The global package folder is node_modules
  // below it.
  EXPECT_EQ(rules.substr(0, rules.find("\n\n规则")),
            "Tarvo 托管运行时：已开启（默认优先）\nRuntime 当前目录: /rt/current\nPython: "
            "/rt/current/python/bin/python3\n"
            "Node: /rt/current/node/bin/node\nnpm: /rt/current/node/bin/npm\nnpx: /rt/current/node/bin/npx\n"
            "uv: /rt/current/uv/uv\nuvx: /rt/current/uv/uvx\nNode 全局包目录: /rt/current/node/node_modules\n"
            "Node 命令目录: /rt/current/node");
  // The newlines are part of each expected piece, so every sample command must keep its blank
  // lines and its indent of three spaces.
  for (const char* part :
       {"直接使用裸 `node`、`npm`、`npx`、`python`、`uv`、`uvx` 即可命中",
        "\n\n   uv pip install <包名> --python python --quiet\n\n",
        "\n\n   npm install -g <包名> --silent\n\n",
        "\n\n   node -e \"require('<包名>'); console.log('ok')\"\n\n",
        "\n\n   命令名 <参数>\n\n   不要用 npx 运行已安装的包；npx 只在需要临时执行未安装包时使用。"}) {
    EXPECT_NE(rules.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(rules.substr(rules.size() - std::string("需要临时执行未安装包时使用。").size()),
            "需要临时执行未安装包时使用。");

  // An npm path without two folder levels: the command folder is the runtime folder's "node".
  m.npm = "npm";
  input.managed_runtime = m;
  section = render_runtime_environment_info(input);
  // The newline at the end of the expected text matters: without it, a longer folder such as
  // /rt/current/node/bin would match too.
  EXPECT_NE(
      section.find("\nNode 全局包目录: /rt/current/node/node_modules\nNode 命令目录: /rt/current/node\n"),
      std::string::npos);
}

TEST_F(EnvironmentSection, BuiltOnABlockingWorkerTheSameAsInline) {
  program("bin", "npx");
  RuntimeEnvironmentInput input;
  input.working_folder = "/w";
  input.search_path = folder("bin");
  async::Runtime runtime(test::checked_runtime_options());
  runtime.start();
  // The runtime has to be running before this call, which holds the test thread until the section
  // is ready. The same input is then rendered inline for comparison.
  const std::string section = async::block_on(runtime.executor(), build_runtime_environment_info(input));
  runtime.stop();
  EXPECT_EQ(section, render_runtime_environment_info(input));
  EXPECT_NE(section.find("- npx: " + folder("bin") + "/npx\n"), std::string::npos);
}

TEST_F(EnvironmentSection, PathComparisonIgnoresSlashKindAndAsciiCase) {
  EXPECT_EQ(normalize_path_for_compare("C:\\Program Files\\Node\\NODE.EXE"),
            "c:/program files/node/node.exe");
  EXPECT_TRUE(same_path("C:\\Tools\\uv.exe", "c:/tools/UV.EXE"));
  EXPECT_FALSE(same_path("/a/Ä", "/a/ä"));  // only ASCII letters fold
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD,
  // instead of causing a failure.
  EXPECT_EQ(normalize_path_for_compare(fs::path(std::string("/a/\xff"))), "/a/\xEF\xBF\xBD");
}

TEST_F(EnvironmentSection, WindowsPathListAndExtensionRules) {
  using List = std::vector<std::string>;
  // Quotes protect a semicolon inside an entry and are then removed. Empty entries are kept, so
  // the two trailing separators in the next check give two empty strings.
  EXPECT_EQ(split_windows_path_list("C:\\a;\"C:\\b;c\";D:\\d"), (List{"C:\\a", "C:\\b;c", "D:\\d"}));
  EXPECT_EQ(split_windows_path_list("C:\\a;;"), (List{"C:\\a", "", ""}));
  struct Case {
    const char* name;
    std::optional<std::string> pathext;
    List expected;
  };
  // The bare name is tried first. In the "py" case " exe " is trimmed and gets a dot, ".Exe" is
  // dropped as a repeat that differs only in case, the empty entry is skipped, and "PY" keeps its
  // capitals. A name that already has an extension, such as node.exe, gets no further ones.
  const Case cases[] = {
      {"python", std::nullopt, {"python", "python.COM", "python.EXE", "python.BAT", "python.CMD"}},
      {"py", std::string(" exe ; .Exe;;.cmd;PY"), {"py", "py.exe", "py.cmd", "py.PY"}},
      {"node.exe", std::nullopt, {"node.exe"}},
      {"uv", std::string(""), {"uv"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(windows_candidate_file_names(c.name, c.pathext), c.expected) << c.name;
}

TEST_F(EnvironmentSection, SkillIdsComeFromLinksOnly) {
  struct Case {
    const char* markdown;
    std::vector<std::string> expected;
  };
  // Ids are normalised before repeats are dropped: backslashes become slashes, the drive letter is
  // capitalised and trailing slashes go, so /s/a/ and /s/a count once. Percent escapes are decoded
  // only if the result is valid UTF-8; otherwise the raw text stays, as with %FF%FE. Images, code
  // spans, relative or blank targets, a NUL byte and the bare root yield nothing.
  const Case cases[] = {
      {"Use [demo](skill_id:c:\\skills\\demo\\\\) now", {"C:/skills/demo"}},
      {"[a](skill_id:/s/a/) and [again](skill_id:/s/a) and [b](<skill_id: /s/b >)", {"/s/a", "/s/b"}},
      {"![img](skill_id:/s/image) [rel](skill_id:relative/path) [blank](skill_id:   )", {}},
      {"[pct](skill_id:/s/%E6%8A%80%E8%83%BD) [bad](skill_id:/s/%FF%FE)", {"/s/技能", "/s/%FF%FE"}},
      {"[nul](skill_id:/s/%00x) [other](https://x.io) `[code](skill_id:/s/code)`", {}},
      {"[ref][r]\n\n[r]: skill_id:D:/x/y", {"D:/x/y"}},
      {"[root](skill_id:/)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_skill_ids(c.markdown), c.expected) << c.markdown;
}

}  // namespace
}  // namespace tarvo::runtime::chat
