// Unpacking skill packages: the entry checks (names, links, declared sizes), the data check against the
// declared size, the folder left behind, and finding the skill folder in the result.
#include "plugin/skill/global_zip.h"
#include "plugin/skill/skill_folder_locator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_home.h"

namespace tarvo::plugin::skill {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// Writes its archives with Python's zipfile, so the reader is tested against another
// implementation and headers can be patched byte by byte. Needs python3 on the path. Each test
// unpacks into out_, which does not exist until an extraction creates it.
class GlobalSkillsZip : public ::testing::Test {
 protected:
  // Runs a Python body that writes the archive to `out` (zipfile imported as zipfile, path as out).
  fs::path zip(const std::string& name, const std::string& body) {
    const fs::path out = temp_.path() / name;
    const fs::path script = temp_.path() / (name + ".py");
    write_text_file(script, "import sys, zipfile\nout = sys.argv[1]\n" + body);
    // Paths go through the shell in single quotes, so a name passed in must not contain one.
    const std::string command = "python3 '" + script.string() + "' '" + out.string() + "'";
    // EXPECT is used because an ASSERT returns without a value and would not compile in a function
    // that returns a path.
    EXPECT_EQ(std::system(command.c_str()), 0) << body;
    return out;
  }
  // An archive with one stored file per name.
  fs::path zip_of(const std::string& name, const std::vector<std::string>& names) {
    std::string body = "with zipfile.ZipFile(out, 'w') as z:\n";
    for (const auto& n : names) body += "    z.writestr(" + python_text(n) + ", 'x')\n";
    return zip(name, body);
  }
  // Backslashes and quotes are escaped so that Python sees the name as given. Left alone, the name
  // \x would be read as the start of a hex escape and the script would not run.
  static std::string python_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += (c == '\\' || c == '\'') ? std::string("\\") + c : std::string(1, c);
    return out + "'";
  }
  // Gives the outermost message alone, which names the failed step; tests that care about the
  // cause use full_text() as well.
  std::string message(const Status& st) { return st ? std::string("(ok)") : st.error().message(); }

  tarvo::testing::TempDir temp_;
  fs::path out_ = temp_.path() / "out";
};

TEST_F(GlobalSkillsZip, SafeNameRule) {
  struct Case {
    std::string name;
    bool safe;
  };
  // A name is judged by the depth it reaches along the way. "a/../b" goes 1, 0, 1 and passes;
  // "a/../../b" drops to -1 and fails, although it ends on a plain name. "." leaves the depth as
  // it is, and a backslash separates like a slash. A leading separator, a drive prefix or a NUL is
  // refused outright.
  const std::vector<Case> cases = {
      {"a/../b", true}, {"./a", true},   {"a/b/c.txt", true},  {"dir\\a.txt", true}, {"../a", false},
      {"a/../../b", false}, {"/a", false}, {"\\a", false},     {"C:a", false},       {"c:/a", false},
      {std::string("a\0b", 3), false},   {"a/./../..", false}, {"..", false},        {"a/..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_zip_entry_name(c.name), c.safe) << c.name;
}

TEST_F(GlobalSkillsZip, UnsafeNamesAreRefusedAndSafeOnesStayInside) {
  for (const std::string name : {"../x", "a/../../x", "/x", "\\x", "C:x"}) {
    // The good entry comes first, so the archive is opened and partly unpacked before the refusal:
    // entries are checked one by one, not all in advance.
    const fs::path archive = zip_of("bad.zip", {"ok.txt", name});
    EXPECT_EQ(message(extract_global_skills_zip(archive, out_)), "unsafe zip entry: " + name);
    EXPECT_TRUE(fs::exists(out_ / "ok.txt")) << "entries before the refused one are on disk";
  }
  const fs::path fine = zip_of("fine.zip", {"a/../b", "./c", "dir\\d.txt", "e/"});
  ASSERT_EQ(message(extract_global_skills_zip(fine, out_)), "(ok)");
  // "a/../b" is resolved before writing and lands directly in the output folder. Likewise
  // "dir\\d.txt" becomes a file in a subfolder, not a file with a backslash in its name.
  EXPECT_TRUE(fs::is_regular_file(out_ / "b"));
  EXPECT_TRUE(fs::is_regular_file(out_ / "c"));
  EXPECT_TRUE(fs::is_regular_file(out_ / "dir" / "d.txt"));
  EXPECT_TRUE(fs::is_directory(out_ / "e"));
  // This is where "../x" would have landed, as out_ sits directly in the temporary folder.
  EXPECT_FALSE(fs::exists(temp_.path() / "x"));
}

TEST_F(GlobalSkillsZip, NulInAStoredNameIsRefused) {
  // zipfile cuts names at NUL, so the stored bytes are patched afterwards.
  const fs::path archive = zip("nul.zip",
                               "with zipfile.ZipFile(out, 'w') as z:\n"
                               "    z.writestr('aQb', 'x')\n"
                               "data = open(out, 'rb').read().replace(b'aQb', b'a\\x00b')\n"
                               "open(out, 'wb').write(data)\n");
  // The length is given because the literal would otherwise end at the NUL: 18 characters of
  // message plus the 3 of the name make 21.
  EXPECT_EQ(message(extract_global_skills_zip(archive, out_)), std::string("unsafe zip entry: a\0b", 21));
  // A reader that cut the name at the NUL would have created this file.
  EXPECT_FALSE(fs::exists(out_ / "a"));
}

TEST_F(GlobalSkillsZip, SymlinkEntriesAreRefusedAfterTheNameCheck) {
  // In a zip made on Unix (system 3) the file mode sits in the upper 16 bits of the external
  // attributes, and 0o120000 in that mode marks a symbolic link.
  const std::string link = "def link(z, name):\n"
                           "    i = zipfile.ZipInfo(name)\n"
                           "    i.create_system = 3\n"
                           "    i.external_attr = 0o120777 << 16\n"
                           "    z.writestr(i, 'target')\n";
  const fs::path archive = zip("link.zip", link + "with zipfile.ZipFile(out, 'w') as z:\n    link(z, 'l')\n");
  EXPECT_EQ(message(extract_global_skills_zip(archive, out_)), "unsafe zip entry symlink: l");
  // This entry breaks both rules, so the message tells which check runs first.
  const fs::path both = zip("both.zip", link + "with zipfile.ZipFile(out, 'w') as z:\n    link(z, '../l')\n");
  EXPECT_EQ(message(extract_global_skills_zip(both, out_)), "unsafe zip entry: ../l");
  // The same mode bits from a system other than Unix are no link.
  const fs::path dos = zip("dos.zip",
                           "with zipfile.ZipFile(out, 'w') as z:\n"
                           "    i = zipfile.ZipInfo('l')\n"
                           "    i.create_system = 0\n"
                           "    i.external_attr = 0o120777 << 16\n"
                           "    z.writestr(i, 'target')\n");
  EXPECT_EQ(message(extract_global_skills_zip(dos, out_)), "(ok)");
}

TEST_F(GlobalSkillsZip, DeclaredSizesUpToFiftyMegabytesInAll) {
  // Deflated zeros keep the archives small; the limit counts the declared (uncompressed) sizes.
  const std::string limit = "52428800";
  const fs::path exact = zip("exact.zip",
                             "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                             "    z.writestr('dir/', '')\n"
                             "    z.writestr('dir/a', b'\\0' * (" + limit + " - 10))\n"
                             "    z.writestr('b', b'\\0' * 10)\n");
  // 52428790 + 10 is exactly the limit, which is still allowed; the folder entry adds nothing.
  ASSERT_EQ(message(extract_global_skills_zip(exact, out_)), "(ok)");
  EXPECT_EQ(fs::file_size(out_ / "dir" / "a") + fs::file_size(out_ / "b"), 52428800u);

  const fs::path over = zip("over.zip",
                            "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                            "    z.writestr('a', b'\\0' * (" + limit + " - 10))\n"
                            "    z.writestr('b', b'\\0' * 11)\n");
  // 52428790 + 11 is one byte more than allowed. The sum runs over all entries, as neither is too
  // large by itself.
  EXPECT_EQ(message(extract_global_skills_zip(over, out_)), "global skills zip exceeds 50MB extraction limit");
  EXPECT_TRUE(fs::exists(out_ / "a")) << "the entry before the one that crossed the limit is on disk";
  EXPECT_FALSE(fs::exists(out_ / "b"));
}

TEST_F(GlobalSkillsZip, DataThatDisagreesWithTheDeclaredSizeFails) {
  // An entry "f" holding "hello" whose declared size is patched in both headers, so the data, not a
  // header, disagrees; the checksum still matches the data. A longer copy stops at the declared size.
  struct Case {
    const char* method;
    int declared;
  };
  // "hello" has 5 bytes, so 4 and 6 are one off on either side. Stored and deflated data are both
  // covered, since the size is checked in both cases.
  const Case cases[] = {{"ZIP_STORED", 4}, {"ZIP_STORED", 6}, {"ZIP_DEFLATED", 4}, {"ZIP_DEFLATED", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.declared));
    // The local header starts at offset 0 with its uncompressed size at 22. The central entry is
    // found by searching backwards for its signature and holds the same field at 24. The
    // compressed sizes stay correct, so the data can still be located.
    const fs::path archive = zip("size.zip",
                                 "import struct\n"
                                 "with zipfile.ZipFile(out, 'w', zipfile." + std::string(c.method) + ") as z:\n"
                                 "    z.writestr('f', 'hello')\n"
                                 "data = bytearray(open(out, 'rb').read())\n"
                                 "cd = data.rfind(b'PK\\x01\\x02')\n"
                                 "struct.pack_into('<I', data, 22, " + std::to_string(c.declared) + ")\n"
                                 "struct.pack_into('<I', data, cd + 24, " + std::to_string(c.declared) + ")\n"
                                 "open(out, 'wb').write(bytes(data))\n");
    EXPECT_EQ(message(extract_global_skills_zip(archive, out_)), "zip entry size changed while extracting: f");
    std::error_code ec;
    // With an error code the call does not throw on a missing file but returns the largest
    // possible value, so this check would fail in that case.
    EXPECT_LE(fs::file_size(out_ / "f", ec), 5u);
  }
}

TEST_F(GlobalSkillsZip, HeadersThatDisagreeOrABadChecksumFail) {
  struct Case {
    const char* what;
    std::string patch;  // Python over `data` (the archive's bytes) and `cd` (its central entry)
    bool file_created;
  };
  // In the central entry the checksum is at 16 and the uncompressed size at 24. The data begins at
  // 31, after the 30-byte local header and the one-letter name. "jello" is as long as "hello", so
  // the sizes still agree and the checksum alone can notice the change.
  const Case cases[] = {
      // Refused at the local header, before any byte of "f" is written.
      {"central size only", "struct.pack_into('<I', data, cd + 24, 4)\n", false},
      {"local size only", "struct.pack_into('<I', data, 22, 6)\n", false},
      {"central checksum only", "data[cd + 16] ^= 0xFF\n", false},
      // Both headers agree; the data does not match their checksum.
      {"data changed", "data[30 + 1:30 + 6] = b'jello'\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = zip("bad.zip",
                                 "import struct\n"
                                 "with zipfile.ZipFile(out, 'w') as z:\n"
                                 "    z.writestr('f', 'hello')\n"
                                 "data = bytearray(open(out, 'rb').read())\n"
                                 "cd = data.rfind(b'PK\\x01\\x02')\n" +
                                     c.patch + "open(out, 'wb').write(bytes(data))\n");
    auto st = extract_global_skills_zip(archive, out_);
    ASSERT_FALSE(st);
    if (c.file_created) {
      EXPECT_EQ(st.error().message(), "extract zip file '" + (out_ / "f").string() + "'");
      EXPECT_EQ(st.error().full_text(), "extract zip file '" + (out_ / "f").string() + "': crc mismatch");
    } else {
      EXPECT_EQ(st.error().message(), "read zip entry");
      EXPECT_EQ(st.error().full_text(), "read zip entry: local header missing or disagreeing with the central directory");
      // Extraction empties the folder first, so a file left by an earlier row cannot disturb this
      // check.
      EXPECT_FALSE(fs::exists(out_ / "f"));
    }
  }
}

TEST_F(GlobalSkillsZip, DamagedArchivesFailWithTheirStep) {
  const fs::path text = temp_.path() / "not.zip";
  write_text_file(text, "this is no zip archive at all, just text");
  EXPECT_EQ(message(extract_global_skills_zip(text, out_)), "open global skills zip");
  // An end record at offset 0 that claims an entry, or that bytes follow, is no empty archive.
  for (const std::string patch : {"struct.pack_into('<HH', data, 8, 1, 1)\n", "data += b'junk'\n"}) {
    // An archive without entries is just a 22-byte end record. The first patch sets both of its
    // entry counts, at offsets 8 and 10, to 1 with no entry to back them.
    const fs::path lone = zip("lone.zip",
                              "import struct\n"
                              "zipfile.ZipFile(out, 'w').close()\n"
                              "data = bytearray(open(out, 'rb').read())\n" +
                                  patch + "open(out, 'wb').write(bytes(data))\n");
    EXPECT_EQ(message(extract_global_skills_zip(lone, out_)), "open global skills zip") << patch;
  }
  const fs::path missing = temp_.path() / "missing.zip";
  // A file that cannot be opened is reported with its path, which sets it apart from one that
  // opens but is no archive.
  EXPECT_EQ(message(extract_global_skills_zip(missing, out_)), "open zip '" + missing.string() + "'");
  // Deflate data cut short inside an otherwise intact archive.
  const fs::path cut = zip("cut.zip",
                           "import os\n"
                           "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "    z.writestr('f', os.urandom(4096))\n"
                           "data = bytearray(open(out, 'rb').read())\n"
                           "start = 30 + 1\n"
                           "data[start:start + 2000] = b'\\xff' * 2000\n"
                           "open(out, 'wb').write(bytes(data))\n");
  // The compressed bytes are random, so the failure may surface while inflating or at the size
  // comparison; either message is accepted.
  const std::string cut_message = message(extract_global_skills_zip(cut, out_));
  EXPECT_TRUE(cut_message == "extract zip file '" + (out_ / "f").string() + "'" ||
              cut_message == "zip entry size changed while extracting: f")
      << cut_message;
}

TEST_F(GlobalSkillsZip, OutputFolderIsEmptiedFirst) {
  write_text_file(out_ / "stale" / "old.txt", "old");
  const fs::path archive = zip_of("new.zip", {"new.txt"});
  ASSERT_EQ(message(extract_global_skills_zip(archive, out_)), "(ok)");
  EXPECT_FALSE(fs::exists(out_ / "stale"));
  EXPECT_EQ(read_text_file(out_ / "new.txt"), "x");

  // No entries: the end record alone (22 bytes), and with an archive comment after it.
  for (const std::string body : {"zipfile.ZipFile(out, 'w').close()\n",
                                 "with zipfile.ZipFile(out, 'w') as z:\n    z.comment = b'no entries'\n"}) {
    // Planted again in each round, so an empty archive is shown to clear the folder as well, not
    // to return early.
    write_text_file(out_ / "stale.txt", "old");
    const fs::path empty = zip("empty.zip", body);
    ASSERT_EQ(message(extract_global_skills_zip(empty, out_)), "(ok)") << body;
    EXPECT_TRUE(fs::is_directory(out_));
    EXPECT_TRUE(fs::is_empty(out_));
  }

  const fs::path file_there = temp_.path() / "file-there";
  write_text_file(file_there, "a file");
  // A regular file at the output path is an error of the clearing step; no folder takes its place.
  EXPECT_EQ(message(extract_global_skills_zip(archive, file_there)), "clear output dir '" + file_there.string() + "'");
}

TEST_F(GlobalSkillsZip, Zip64RecordsAreRead) {
  struct Case {
    const char* what;
    std::string body;
  };
  // force_zip64 makes zipfile put 64-bit sizes into the local header's extra field even for small
  // data. Setting the entry limit to 0 makes a single entry exceed it, which brings out the zip64
  // end record without needing 65535 entries.
  const Case cases[] = {
      {"zip64 sizes in the local header",
       "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    with z.open('d/a.txt', 'w', force_zip64=True) as f:\n"
       "        f.write(b'hello' * 1000)\n"},
      {"zip64 end record",
       "zipfile.ZIP_FILECOUNT_LIMIT = 0\n"
       "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    z.writestr('d/a.txt', b'hello' * 1000)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = zip("zip64.zip", c.body);
    ASSERT_EQ(message(extract_global_skills_zip(archive, out_)), "(ok)");
    // 5 bytes written 1000 times; a reader that took the 32-bit placeholder fields for sizes would
    // not arrive at this number.
    EXPECT_EQ(fs::file_size(out_ / "d" / "a.txt"), 5000u);
  }
}

TEST_F(GlobalSkillsZip, SkillRootIsTheFolderOrItsFirstSkillSubfolder) {
  write_text_file(temp_.path() / "top" / "SKILL.md", "s");
  // A SKILL.md directly in the folder settles the search there; the plugin id does not have to
  // match the folder's name.
  EXPECT_EQ(*locate_skill_root(temp_.path() / "top", "demo"), temp_.path() / "top");
  write_text_file(temp_.path() / "nested" / "readme.txt", "r");
  write_text_file(temp_.path() / "nested" / "demo" / "SKILL.md", "s");
  // The readme beside the subfolder must not count as a skill or stop the search one level down.
  EXPECT_EQ(*locate_skill_root(temp_.path() / "nested", "demo"), temp_.path() / "nested" / "demo");
  // A subfolder without SKILL.md is not enough, and the error names the package by the id passed
  // in.
  fs::create_directories(temp_.path() / "none" / "sub");
  auto none = locate_skill_root(temp_.path() / "none", "demo");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "skill package 'demo' missing SKILL.md after extraction");
}

}  // namespace
}  // namespace tarvo::plugin::skill
