/*
 * Checks which files validate_office_package accepts and the exact message for those it refuses.
 * Each table case describes its zip entries as JSON, python_zip has a script build the file in a
 * temporary folder, and the validator gets the path and the extension. Cases sit on both sides of
 * a limit or hold two faults at once, which fixes the order of the checks as well as their
 * results.
 */
#include "documents/office_package.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "documents/office_fixtures.h"
#include "tarvo_build_paths.h"

namespace tarvo::documents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A package written by Python's zipfile (tests/support/office_zip.py), independent of our zip reader.
fs::path python_zip(const fs::path& dir, const std::string& name, const json& spec) {
  // The output path and the spec path go between single quotes in the shell command, so neither
  // may contain one.
  const fs::path out = dir / name;
  const std::string spec_file = (dir / (name + ".json")).string();
  // The stream is a temporary that closes at the end of this statement, so the JSON is on disk
  // before the command reads it. Quoted command substitution then passes it as one argument, with
  // no need to escape the quotes inside.
  std::ofstream(spec_file) << spec.dump();
  const std::string command = "python3 '" + std::string(TARVO_SOURCE_DIR) + "/tests/support/office_zip.py' '" + out.string() +
                              "' \"$(cat '" + spec_file + "')\"";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("office_zip.py failed");
  return out;
}

// The data is 8 bytes long, and the size cases below subtract those 8. A braced list of pairs that
// begin with strings becomes a JSON object, while a list of such objects becomes an array, which
// is how the specs take their shape.
const json kContentTypes = {{"name", "[Content_Types].xml"}, {"data", "<Types/>"}};
json part(const std::string& name, std::uint64_t size = 0) {
  json p = {{"name", name}, {"data", "<x/>"}};
  // Zero leaves the key out, so this helper cannot ask for a declared size of zero.
  if (size) p["size"] = size;
  return p;
}

TEST(OfficePackageCheck, LimitsOrderAndRequiredParts) {
  test::TempFolder temp("tarvo-office-package");
  struct Case {
    const char* what;
    json spec;
    const char* extension;
    std::string error;  // empty: valid
  };
  // 250 MiB. With the 8 bytes of the content types, half + (half - 8) + 8 is 524,288,000, exactly
  // 500 MiB; one more byte must fail.
  const std::uint64_t half = 262144000;
  // Two faults in one package show which check wins: 1 + 10,000 entries with the docm extension
  // must report the count, and an oversized first entry must be reported before the encrypted one
  // behind it.
  const Case cases[] = {
      {"a minimal docx", {kContentTypes, part("word/document.xml")}, "docx", ""},
      {"a minimal xlsx, nothing else", {kContentTypes, part("xl/workbook.xml")}, "xlsx", ""},
      {"a minimal pptx", {kContentTypes, part("ppt/presentation.xml")}, "pptx", ""},
      {"10,000 entries",
       {kContentTypes, part("word/document.xml"), {{"repeat", 9998}, {"prefix", "p/"}}},
       "docx",
       ""},
      {"10,001 entries",
       {kContentTypes, part("word/document.xml"), {{"repeat", 9999}, {"prefix", "p/"}}},
       "docx",
       "Office document contains too many archive entries"},
      {"10,001 entries of another format: the count comes first",
       {kContentTypes, {{"repeat", 10000}, {"prefix", "p/"}}},
       "docm",
       "Office document contains too many archive entries"},
      {"docm", {kContentTypes, part("word/document.xml")}, "docm", "Unsupported Office format"},
      {"exactly 500 MiB declared",
       {kContentTypes, part("word/document.xml", half), part("a", half - 8)},
       "docx",
       ""},
      {"one byte more",
       {kContentTypes, part("word/document.xml", half), part("a", half - 8 + 1)},
       "docx",
       "Office document expands beyond the 500 MB preview limit"},
      {"a size near 2^64 does not wrap",
       {kContentTypes, part("word/document.xml", 18446744073709551000ull),
        part("b", 18446744073709551000ull)},
       "docx",
       "Office document expands beyond the 500 MB preview limit"},
      {"the limit is met before a later damaged entry",
       {part("big", 524288001), kContentTypes, {{"name", "word/document.xml"}, {"encrypted", true}}},
       "docx",
       "Office document expands beyond the 500 MB preview limit"},
      {"an encrypted entry that is no required part",
       {kContentTypes, part("word/document.xml"), {{"name", "media/x"}, {"encrypted", true}}},
       "docx",
       "Invalid Office document entry: encrypted entries are not supported"},
      {"no document part",
       {kContentTypes, part("word/styles.xml")},
       "docx",
       "Office document is missing required package entries"},
      {"content types in another letter case",
       {part("[content_types].xml"), part("word/document.xml")},
       "docx",
       "Office document is missing required package entries"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = python_zip(temp.path(), "case" + std::to_string(n++) + "." + c.extension, c.spec);
    auto checked = validate_office_package(file, c.extension);
    // The streamed message is evaluated when the expectation fails, so error() is not called on a
    // successful result.
    if (c.error.empty())
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().message();
    else
      EXPECT_EQ(checked ? std::string("valid") : checked.error().message(), c.error) << c.what;
  }
}

TEST(OfficePackageCheck, FilesThatAreNoPackage) {
  test::TempFolder temp("tarvo-office-package");
  const fs::path text = temp.path() / "notes.docx";
  std::ofstream(text) << "just some text, not a zip";
  auto checked = validate_office_package(text, "docx");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "Invalid Office document archive: not a zip archive");

  // This file was not created, so the open itself fails and the system's text for error 2 is
  // expected, not an archive message.
  auto missing = validate_office_package(temp.path() / "gone.docx", "docx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cannot read Office file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarvo::documents
