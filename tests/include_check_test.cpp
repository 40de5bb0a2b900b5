// scripts/check-includes.py, run for real on small build folders: a verdict on a source file (exit 1, the
// file named) only when its compiler ran to its end and refused it; whatever keeps the check from running is
// exit 2 with one line saying what is missing, and no file is blamed.
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first, and truncation lets a case call this again to replace a file
// that lay() wrote. The function returns void because ASSERT_TRUE needs that; a failure here
// leaves this function only, and the caller runs on.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// A source folder with one file and a build folder whose compile commands compile it with `compiler`.
struct BuildFolder {
  // Must stay the first member: members are initialised in declaration order, and the three paths
  // below are built from dir.path().
  TempDir dir;
  fs::path src = dir.path() / "src";
  fs::path build = dir.path() / "build";
  fs::path cache = dir.path() / "record";

  // Writes a complete, consistent pair of folders. Cases call it first and then spoil one thing,
  // so the message they get can only be about that thing. The default source needs no header, so
  // it compiles alone.
  void lay(const std::string& compiler, const std::string& source = "int one() { return 1; }\n") {
    write_file(src / "one.cpp", source);
    // This cache entry is how the build folder names its source folder.
    write_file(build / "CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=" + src.string() + "\n");
    commands(nlohmann::json::array({{{"directory", build.string()},
                                      {"command", compiler + " -std=c++20 -c " + (src / "one.cpp").string() + " -o one.o"},
                                      {"file", (src / "one.cpp").string()}}}));
  }
  // Replaces the whole compile database, so a case can call it after lay() to put in entries of
  // its own.
  void commands(const nlohmann::json& entries) { write_file(build / "compile_commands.json", entries.dump()); }

  // The record file lies in this object's own temporary folder, so no result from another test can
  // count as unchanged here.
  ChildResult check(const fs::path& folder) const {
    ChildRun run;
    run.args = {(fs::path(TARVO_SOURCE_DIR) / "scripts" / "check-includes.py").string(), folder.string(), "--cache",
                cache.string(), "--progress", "0", "--jobs", "1"};
    run.timeout = std::chrono::seconds(120);
    return run_child("/usr/bin/python3", run);
  }
  ChildResult check() const { return check(build); }
};

// Splits at newlines without adding an empty line for a final one: "a\n" gives one line, "a\n\nb"
// gives three with an empty middle, and empty text gives none. The test can therefore count lines
// of stderr exactly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One way to keep the check from running. The setup is a plain function pointer, so the lambdas in
// the table cannot capture anything and work only on the folder they are handed.
struct CannotRun {
  const char* name;
  void (*lay)(BuildFolder&);
  const char* said;  // what the one line names
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const CannotRun& c, std::ostream* os) { *os << c.name; }

class IncludeCheckCannotRun : public ::testing::TestWithParam<CannotRun> {};

TEST_P(IncludeCheckCannotRun, ExitsTwoWithOneLineNamingWhatIsMissing) {
  BuildFolder folder;
  GetParam().lay(folder);
  auto result = folder.check(folder.build);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  auto lines = lines_of(result.err);
  // An ASSERT, because the lines below index lines[0]. Exactly one line also rules out a Python
  // traceback, which would span several.
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_TRUE(lines[0].starts_with("include check: ")) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().said), std::string::npos) << lines[0];
  // These are the words a verdict on a source file uses, as the last test in this file shows, so
  // their absence means that no file was blamed.
  EXPECT_EQ(result.out.find("does not compile"), std::string::npos) << result.out;
}

// The lambda at the end turns each row's name into the test's suffix, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    IncludeCheck, IncludeCheckCannotRun,
    ::testing::Values(
        CannotRun{"CompilerPathGone", [](BuildFolder& f) { f.lay("/usr/bin/no-such-compiler-12"); },
                  "/usr/bin/no-such-compiler-12"},
        CannotRun{"CompilerNotOnPath", [](BuildFolder& f) { f.lay("no-such-compiler-on-path"); },
                  "no-such-compiler-on-path"},
        CannotRun{"CompilerNotExecutable",
                  [](BuildFolder& f) {
                    // A file created through ofstream has no execute permission, so this compiler
                    // exists but cannot be started, unlike the two cases above where it is not
                    // found.
                    write_file(f.dir.path() / "cc", "#!/bin/sh\nexit 0\n");
                    f.lay((f.dir.path() / "cc").string());
                  },
                  "not executable"},
        // A compiler ended by a signal (the machine's memory ran out, say) gave no verdict on the file.
        CannotRun{"CompilerEndedBySignal",
                  [](BuildFolder& f) {
                    // The shell expands $$ to its own process id, so the script kills itself with
                    // SIGKILL, which is signal 9.
                    write_file(f.dir.path() / "cc", "#!/bin/sh\nkill -KILL $$\n");
                    // Without the execute bit this would turn into the not-executable case and
                    // never reach the signal.
                    fs::permissions(f.dir.path() / "cc", fs::perms::owner_all);
                    f.lay((f.dir.path() / "cc").string());
                  },
                  "signal 9"},
        CannotRun{"NoCompileCommands",
                  [](BuildFolder& f) {
                    f.lay("/usr/bin/c++");
                    fs::remove(f.build / "compile_commands.json");
                  },
                  "compile_commands.json"},
        CannotRun{"CompileCommandsNotJson",
                  [](BuildFolder& f) {
                    f.lay("/usr/bin/c++");
                    // The text stops after the first key, so the file is present but cannot be
                    // parsed.
                    write_file(f.build / "compile_commands.json", "[{\"directory\": ");
                  },
                  "compile_commands.json"},
        CannotRun{"CompileCommandWithoutCommand",
                  [](BuildFolder& f) {
                    f.lay("/usr/bin/c++");
                    // Valid JSON this time, but the entry has no "command" key.
                    f.commands(nlohmann::json::array({{{"directory", f.build.string()}, {"file", "one.cpp"}}}));
                  },
                  "compile_commands.json"},
        CannotRun{"UnityUnitNotBuilt",
                  [](BuildFolder& f) {
                    f.lay("/usr/bin/c++");
                    // The unit is listed in the compile database but never written to disk.
                    auto unit = f.build / "unity" / "lib" / "lib_0.cpp";
                    f.commands(nlohmann::json::array({{{"directory", f.build.string()},
                                                       {"command", "/usr/bin/c++ -c " + unit.string() + " -o u.o"},
                                                       {"file", unit.string()}}}));
                  },
                  "lib_0.cpp"},
        CannotRun{"CacheNamesNoSourceFolder",
                  [](BuildFolder& f) {
                    f.lay("/usr/bin/c++");
                    // Overwrites the cache with one that is readable but lacks the
                    // CMAKE_HOME_DIRECTORY entry.
                    write_file(f.build / "CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=Check\n");
                  },
                  "names no source folder"},
        CannotRun{"NoBuildFolder",
                  [](BuildFolder& f) {
                    f.lay("/usr/bin/c++");
                    fs::remove_all(f.build);
                  },
                  "cannot read the build folder"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same folders with a compiler that runs: a file that does not compile is named and the check exits 1;
// one that does passes.
TEST(IncludeCheck, AFileThatDoesNotCompileIsNamedAndOneThatDoesPasses) {
  {
    BuildFolder folder;
    // Uses std::string without including <string>, so the compiler itself runs to its end and
    // refuses the file.
    folder.lay("/usr/bin/c++", "std::string one() { return {}; }\n");
    auto result = folder.check();
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("does not compile on its own: one.cpp"), std::string::npos) << result.out;
  }
  {
    BuildFolder folder;
    folder.lay("/usr/bin/c++");
    auto result = folder.check();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // The record starts out empty, so the single file counts as checked and not as unchanged.
    EXPECT_NE(result.out.find("1 files, 1 checked, 0 unchanged, 0 failed"), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace tarvo::testing
