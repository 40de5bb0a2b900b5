#pragma once
// Images for the share tests, made by Pillow (tests/support/share_images.py) so that they come from an
// encoder other than ours.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "tarvo_build_paths.h"

namespace tarvo::sharing {

inline void make_test_image(const std::string& kind, int width, int height, const std::filesystem::path& out,
                            int orientation = 0) {
  std::vector<std::string> args{std::string(TARVO_SOURCE_DIR) + "/tests/support/share_images.py", kind,
                                std::to_string(width), std::to_string(height), out.string()};
  if (orientation) args.push_back(std::to_string(orientation));
  auto r = tarvo::testing::run_child("/usr/bin/python3", {.args = args, .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace tarvo::sharing
