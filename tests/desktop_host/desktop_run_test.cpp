/*
 * Checks that the log level saved in config.json is read in lower case, and that a missing file,
 * broken JSON, a wrong type or an unknown level gives "info" instead of an error.
 */
#include "desktop_host/desktop_run.h"

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::desktop_host {
namespace {

TEST(DesktopRun, SavedLevelRows) {
  struct Row {
    const char* file;  // config.json's text; nullptr: no file
    const char* level;
  };
  const Row rows[] = {
      {R"({"log_level":"WARN"})", "warn"},
      {R"({"log_level":"debug"})", "debug"},
      {R"({"log_level":"trace"})", "trace"},
      {R"({"log_level":"verbose"})", "info"},
      {R"({"log_level":""})", "info"},
      {R"({"other":"x"})", "info"},
      {"not json", "info"},
      {nullptr, "info"},
      {R"({"log_level":3})", "info"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file ? row.file : "(none)");
    // A new folder per row, so the row without a file cannot find an earlier one.
    testing::TempDir dir;
    if (row.file) testing::write_text_file(dir.path() / "global" / "config.json", row.file);
    EXPECT_EQ(read_saved_log_level(dir.path() / "global"), row.level);
  }
}

}  // namespace
}  // namespace tarvo::desktop_host
