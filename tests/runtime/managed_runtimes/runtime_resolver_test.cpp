/*
 * Puts the same bundle folder before two judges, resolve_managed_runtime_install and
 * is_managed_runtime_ready, and pins where they differ: readiness is stricter about the pointer's
 * form but looks at fewer files. The fixture lays down a complete install without a pointer, so a
 * test has to call point() before anything can resolve. Tests then spoil the pointer or the files
 * and compare the full error text.
 */
#include "runtime/managed_runtimes/resolver.h"

#include <gtest/gtest.h>

#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/managed_runtime_resolver.h"
#include "runtime_fixture.h"
#include "support/test_home.h"

namespace {

using namespace tarvo::runtime::managed_runtimes;
using namespace tarvo::test::runtime_fixture;

// A bundle root with one complete install at versions/1.0.6 and a pointer the test writes.
class RuntimeResolverTest : public ::testing::Test {
 protected:
  RuntimeResolverTest() {
    make_stub_tree(install());
    write_file(install() / "install.json", "{}");
  }
  // resolve_error() starts from this path while ready() starts from its parent "cache" and lets
  // the layout derive the rest. The folder name here must therefore match the layout's, or the two
  // would look at different places.
  fs::path bundle() const { return tmp.path() / "cache" / "vostrand-primary-runtime"; }
  fs::path install() const { return bundle() / "versions" / "1.0.6"; }
  // Writes the text exactly as given, with no line break added, so that the cases control the
  // whitespace around it.
  void point(const std::string& text) { write_file(bundle() / "current", text); }
  // Success is turned into the word "resolved", so one comparison covers both outcomes.
  std::string resolve_error() {
    auto r = resolve_managed_runtime_install(bundle());
    return r ? std::string("resolved") : r.error().message();
  }
  bool ready() { return is_managed_runtime_ready(*ManagedRuntimeLayout::create(tmp.path() / "cache")); }

  tarvo::testing::TempDir tmp;
};
using RuntimeResolver = RuntimeResolverTest;

TEST_F(RuntimeResolver, PointerTexts) {
  const std::string unavailable = "runtime resolver is unavailable: ";
  struct Case {
    std::string pointer;
    std::string error;  // "resolved" when it resolves
    bool ready;
  };
  // Outer whitespace, including a Windows line end, is trimmed before the check, which is why the
  // blank pointer is reported with nothing after the colon. "1..2" is refused although its dots
  // are no path step of their own. "versions/1.0.7" is well formed, so it gets past the pointer
  // check and fails on the first file looked for.
  const Case cases[] = {
      {"", unavailable + "runtime current pointer is invalid: ", false},
      {"  ", unavailable + "runtime current pointer is invalid: ", false},
      {"/x", unavailable + "runtime current pointer is invalid: /x", false},
      {"a/../b", unavailable + "runtime current pointer is invalid: a/../b", false},
      {"1..2", unavailable + "runtime current pointer is invalid: 1..2", false},
      {"versions/1.0.6\r\n", "resolved", true},
      {"  versions/1.0.6  ", "resolved", true},
      // Resolves without the prefix, but only the strict "versions/<segment>" form counts as ready.
      {"versions/./1.0.6", "resolved", false},
      {"versions/1.0.7",
       "runtime dependency node is missing: " + (bundle() / "versions/1.0.7/node/bin/node").string(), false},
  };
  for (const auto& c : cases) {
    point(c.pointer);
    EXPECT_EQ(resolve_error(), c.error) << '"' << c.pointer << '"';
    EXPECT_EQ(ready(), c.ready) << '"' << c.pointer << '"';
  }
}

TEST_F(RuntimeResolver, UnreadablePointerAndRelativeRoot) {
  auto relative = resolve_managed_runtime_install("relative/root");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(),
            "runtime dependency runtime_bundle_root must be absolute: relative/root");
  const fs::path pointer = bundle() / "current";
  // No test step has written a pointer yet, so this is the plain missing-file case, with the
  // system's text and error number included.
  EXPECT_EQ(resolve_error(), "runtime resolver is unavailable: failed to read runtime current pointer " +
                                 pointer.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(ready());
  // Now a folder stands where the pointer file should be. Only the start of the message is
  // compared, as the system's reason is a different one.
  fs::create_directories(pointer);
  EXPECT_EQ(resolve_error().rfind("runtime resolver is unavailable: failed to read runtime current pointer " +
                                      pointer.string() + ": ",
                                  0),
            0u);
  EXPECT_FALSE(ready());
}

// The first missing file in the fixed order names the error; readiness looks at node, python and uv only.
TEST_F(RuntimeResolver, MissingFilesInOrder) {
  point("versions/1.0.6");
  struct Case {
    const char* remove;
    const char* name;
    bool ready;
  };
  // Removed files are not put back, so the rows depend on their order, which runs backwards
  // through the resolver's checks. When uvx goes, install.json is already missing, yet the error
  // names uvx because it is checked earlier. For the same reason readiness stays false from the uv
  // row onwards.
  const Case cases[] = {
      {"install.json", "install_json", true},  {"uv/bin/uvx", "uvx", true},    {"uv/bin/uv", "uv", false},
      {"python/bin/python3", "python", false}, {"node/bin/npx", "npx", false}, {"node/bin/npm", "npm", false},
      {"node/bin/node", "node", false},
  };
  for (const auto& c : cases) {
    fs::remove(install() / c.remove);
    EXPECT_EQ(resolve_error(), std::string("runtime dependency ") + c.name +
                                   " is missing: " + (install() / c.remove).string());
    EXPECT_EQ(ready(), c.ready) << c.remove;
  }
}

TEST_F(RuntimeResolver, FolderInPlaceOfAnExecutableIsMissing) {
  point("versions/1.0.6");
  // The file has to go first, because a folder cannot be created over it. The path still exists
  // afterwards, so the test shows that mere existence does not count.
  fs::remove(install() / "node/bin/node");
  fs::create_directories(install() / "node/bin/node");
  EXPECT_EQ(resolve_error(), "runtime dependency node is missing: " + (install() / "node/bin/node").string());
  EXPECT_FALSE(ready());
}

// Nothing is cached: each call reads the pointer again.
TEST_F(RuntimeResolver, EveryCallReadsThePointerAgain) {
  auto resolver = make_bundle_runtime_resolver(bundle());
  point("versions/1.0.6");
  auto first = resolver->resolve();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->python, install() / "python/bin/python3");
  // The stub tree contains neither this folder nor site-packages, so both paths are worked out
  // from the install root without having to exist.
  EXPECT_EQ(first->node_modules, install() / "node/lib/node_modules");
  EXPECT_EQ(first->python_site_packages, install() / "python/lib/python3.12/site-packages");
  // The files are untouched and the resolver is the same object, so only a fresh read of the
  // pointer can turn the earlier success into this error.
  point("versions/../../x");
  auto second = resolver->resolve();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "runtime resolver is unavailable: runtime current pointer is invalid: versions/../../x");
}

}  // namespace
