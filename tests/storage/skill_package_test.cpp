/*
 * Builds skill archives, unpacks them through extract_skill_archive and compares the extracted
 * files, the skill's name or the exact error text. Ordinary and forged archives come from a
 * python3 child process, zstd ones from a small writer in C++. The fixture has one archive path
 * and one staging folder, so loops over cases empty staging first; otherwise files of the previous
 * case would be counted. The chunk copier, the name normaliser and the front matter parser are
 * also called directly, where an archive could not pin down a single step.
 */
#include "storage/skill_package.h"

#include <zlib.h>
#include <zstd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "common/path_text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "plugin/skill/frontmatter.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kSkillMd = "---\nname: Report Writer\ndescription: writes reports\n---\n# Body\n";

// Builds a zip with Python's zipfile. Each entry: {"name", "text"} or {"name", "size", "fill"|"random"},
// optional "method" (store, deflate, bzip2, lzma) and "declare" (uncompressed size written into both
// headers instead of the real one).
void python_zip(const fs::path& out, const json& entries) {
  // Forging happens after zipfile has closed the archive, so the data, checksum and compressed
  // size stay true and just the declared size lies. That size is at byte 22 of a local header and
  // byte 24 of a central one; the name starts at byte 30 or 46. Comparing the name picks the right
  // entry and passes over signature bytes that occur by chance in the data. Both headers are
  // patched so that they agree with each other.
  static const char* kScript = R"PY(
import json, os, struct, sys, zipfile
spec = json.load(sys.stdin)
methods = {"store": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}
forged = []
with zipfile.ZipFile(spec["path"], "w") as z:
    for e in spec["entries"]:
        if "text" in e: data = e["text"].encode()
        elif e.get("random"): data = os.urandom(e["size"])
        else: data = e.get("fill", "\0").encode() * e.get("size", 0)
        info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = methods[e.get("method", "deflate")]
        z.writestr(info, data)
        if "declare" in e: forged.append((e["name"].encode(), e["declare"]))
if forged:
    b = bytearray(open(spec["path"], "rb").read())
    for name, size in forged:
        for sig, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
            pos = 0
            while True:
                pos = b.find(sig, pos)
                if pos < 0: break
                nlen_at = 26 if sig == b"PK\x03\x04" else 28
                hdr = 30 if sig == b"PK\x03\x04" else 46
                nlen = struct.unpack_from("<H", b, pos + nlen_at)[0]
                if bytes(b[pos + hdr:pos + hdr + nlen]) == name:
                    struct.pack_into("<I", b, pos + at, size)
                pos += 4
    open(spec["path"], "wb").write(bytes(b))
)PY";
  // The entries travel as JSON on stdin, so names with backslashes or dots reach zipfile unchanged
  // and thousands of entries do not hit the argument length limit.
  json spec = {{"path", out.string()}, {"entries", entries}};
  auto r = platform::Command("python3").arg("-c").arg(kScript).output(
      spec.dump(), {.deadline = std::chrono::seconds(120)});
  // A fatal assertion returns from this helper, not from the calling test, which is marked as
  // failed but runs on.
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_TRUE(r->status.success()) << r->err;
}

// A zip writer of our own for the zstd method (93), which Python's zipfile cannot write.
void zstd_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Zip numbers are little-endian: 0x1234 is written as 0x34, 0x12, and le32 writes the low half
  // first.
  auto le16 = [](std::string& s, std::uint16_t v) { s.push_back(char(v & 0xFF)), s.push_back(char(v >> 8)); };
  auto le32 = [&](std::string& s, std::uint32_t v) {
    le16(s, std::uint16_t(v & 0xFFFF)), le16(s, std::uint16_t(v >> 16));
  };
  // body collects each local header with its data and cd the matching central records; the file is
  // body, cd, then the end record.
  std::string body, cd;
  for (const auto& [name, data] : entries) {
    // The buffer starts at zstd's worst-case size and is then cut to the bytes really produced,
    // because packed.size() goes into the headers.
    std::string packed(ZSTD_compressBound(data.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 3));
    // The checksum covers the unpacked data, as a reader verifies it after decompression.
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the local header is appended, so it is where this entry starts: 0 for the first
    // one.
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    // Both header kinds share the run from the needed version to the extra-field length. The
    // central one adds the writer's version in front and, before the name, comment length, disk
    // number, attributes and the offset of the local header.
    auto header = [&](std::string& s, bool central) {
      le32(s, central ? 0x02014b50 : 0x04034b50);
      if (central) le16(s, 63);
      le16(s, 63), le16(s, 0), le16(s, 93), le16(s, 0), le16(s, 0x5821);
      le32(s, crc), le32(s, std::uint32_t(packed.size())), le32(s, std::uint32_t(data.size()));
      le16(s, std::uint16_t(name.size())), le16(s, 0);
      if (central) le16(s, 0), le16(s, 0), le16(s, 0), le32(s, 0), le32(s, offset);
      s += name;
    };
    header(body, false);
    body += packed;
    header(cd, true);
  }
  std::string eocd;
  // The entry count appears twice, for this disk and in total. The central directory starts right
  // after body, so body.size() is its offset.
  le32(eocd, 0x06054b50), le16(eocd, 0), le16(eocd, 0), le16(eocd, std::uint16_t(entries.size())),
      le16(eocd, std::uint16_t(entries.size())), le32(eocd, std::uint32_t(cd.size())),
      le32(eocd, std::uint32_t(body.size())), le16(eocd, 0);
  std::ofstream(out, std::ios::binary | std::ios::trunc) << body + cd + eocd;
}

class SkillPackage : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path zip_path() const { return root() / "skill.zip"; }
  fs::path staging() const { return root() / "staging"; }
  // Passing std::nullopt turns the limits off; leaving the argument out applies the standard ones.
  Result<ExtractedSkill> extract(std::optional<SkillArchiveLimits> limits = kSkillArchiveLimits) {
    return extract_skill_archive(zip_path(), limits, staging());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing skill folder gives the end iterator and thus an empty list
    // instead of an exception.
    for (auto it = fs::recursive_directory_iterator(staging() / "skill", ec);
         it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file())
        out.push_back(fs::relative(it->path(), staging() / "skill").generic_string());
    // Directory order is unspecified, so the names are sorted bytewise: digits, then capitals,
    // then small letters, as in "2", "SKILL.md". Expected lists must follow that order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SkillPackage, EveryCompressionMethodExtracts) {
  // 100000 equal bytes pack very tightly but stay under 1 MiB, below which the ratio limit does
  // not apply. They also span more than one 65536-byte copy chunk.
  const std::string script(100000, 'p');
  for (std::string method : {"store", "deflate", "bzip2", "lzma", "zstd"}) {
    SCOPED_TRACE(method);
    fs::remove_all(staging());
    if (method == "zstd") {
      zstd_zip(zip_path(), {{"SKILL.md", kSkillMd}, {"scripts/run.ps1", script}});
    } else {
      // The "scripts/" entry is a folder of its own; files() lists regular files, so it must not
      // appear in the result.
      python_zip(zip_path(),
                 json::array({{{"name", "SKILL.md"}, {"text", kSkillMd}, {"method", method}},
                              {{"name", "scripts/"}, {"text", ""}, {"method", "store"}},
                              {{"name", "scripts/run.ps1"}, {"text", script}, {"method", method}}}));
    }
    auto r = extract();
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->name, "Report Writer");
    EXPECT_EQ(r->skill_dir, staging() / "skill");
    EXPECT_EQ(files(), (std::vector<std::string>{"SKILL.md", "scripts/run.ps1"}));
    EXPECT_EQ(read_text_file(staging() / "skill" / "scripts" / "run.ps1"), script);
  }
}

TEST_F(SkillPackage, TheSkillFolderIsChosenAndOnlyItIsExtracted) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> files;
    std::string name;
  };
  const std::string bare = "# no front matter\n";
  // A SKILL.md at the root makes the whole archive the skill, nested SKILL.md included. Otherwise
  // its folder is the skill and its prefix is cut off: my-skill/a.txt becomes a.txt and README.md
  // is left out. Without front matter the name falls back to the folder, as with "two", or to
  // "unknown" at the root.
  const Case cases[] = {
      {"folder",
       {{"my-skill/SKILL.md", kSkillMd}, {"my-skill/a.txt", "a"}, {"README.md", "r"}},
       {"SKILL.md", "a.txt"},
       "Report Writer"},
      {"root wins",
       {{"sub/SKILL.md", bare}, {"SKILL.md", kSkillMd}, {"sub/x", "x"}},
       {"SKILL.md", "sub/SKILL.md", "sub/x"},
       "Report Writer"},
      {"last folder wins",
       {{"one/SKILL.md", kSkillMd}, {"one/1", "1"}, {"two/SKILL.md", bare}, {"two/2", "2"}},
       {"2", "SKILL.md"},
       "two"},
      {"root without front matter", {{"SKILL.md", bare}}, {"SKILL.md"}, "unknown"},
      {"dot components",
       {{"./pkg/./SKILL.md", kSkillMd}, {"pkg\\b.txt", "b"}},
       {"SKILL.md", "b.txt"},
       "Report Writer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(staging());
    json entries = json::array();
    for (const auto& [n, t] : c.entries) entries.push_back({{"name", n}, {"text", t}});
    python_zip(zip_path(), entries);
    auto r = extract();
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(files(), c.files);
    EXPECT_EQ(r->name, c.name);
  }
}

TEST_F(SkillPackage, RefusedArchivesWriteNoSkillFile) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  // The error quotes the name as stored, backslashes included. "./." has nothing left once its dot
  // components are dropped, hence "empty path". The last two show that SKILL.md is looked for at
  // most one folder deep and by its exact case.
  const Case cases[] = {
      {{{"SKILL.md", kSkillMd}, {"../x", "evil"}}, "unsafe path component in ../x"},
      {{{"SKILL.md", kSkillMd}, {"/x", "evil"}}, "unsafe path component in /x"},
      {{{"SKILL.md", kSkillMd}, {"C:/x", "evil"}}, "unsafe path component in C:/x"},
      {{{"SKILL.md", kSkillMd}, {"a\\..\\..\\x", "evil"}}, "unsafe path component in a\\..\\..\\x"},
      {{{"SKILL.md", kSkillMd}, {"./", "x"}, {"./.", "x"}}, "empty path"},
      {{{"a/b/SKILL.md", kSkillMd}}, "SKILL.md not found at root or one-level subdirectory"},
      {{{"skill.md", kSkillMd}}, "SKILL.md not found at root or one-level subdirectory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(staging());
    // "../x" taken from staging() lands here, so a leftover from one case would fail the next.
    fs::remove_all(root() / "x");
    json entries = json::array();
    for (const auto& [n, t] : c.entries) entries.push_back({{"name", n}, {"text", t}});
    python_zip(zip_path(), entries);
    auto r = extract();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Most cases put a valid SKILL.md before the bad entry. That no skill folder exists afterwards
    // means all names are checked before the first file is written.
    EXPECT_FALSE(fs::exists(staging() / "skill"));
    EXPECT_FALSE(fs::exists(root() / "x"));
  }
  write_text_file(zip_path(), "not a zip at all");
  auto r = extract();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open zip");
}

TEST_F(SkillPackage, DeclaredSizesAreLimited) {
  struct Case {
    const char* what;
    json entries;
    std::string error;  // empty: accepted
  };
  json skill = {{"name", "SKILL.md"}, {"text", kSkillMd}};
  // The files may be 128 MiB each: 134217729 is one byte more. That entry holds a single byte, so
  // its ratio is huge too, and the expected text fixes that the size is tested before the ratio.
  // In the last case four files declare 134217728 each, together 512 MiB, and f5 adds the one byte
  // too many. Their 200000 stored bytes keep the declared ratio near 671, low enough for the total
  // limit to be what refuses them.
  const Case cases[] = {
      {"2 MiB at ratio 1000+", json::array({skill, {{"name", "big"}, {"size", 2 << 20}}}),
       "skill archive entry exceeds the compression ratio limit"},
      {"512 KiB below the ratio floor", json::array({skill, {{"name", "half"}, {"size", 512 << 10}}}), ""},
      {"1 MiB of random data", json::array({skill, {{"name", "r"}, {"size", 1 << 20}, {"random", true}}}),
       ""},
      {"declared file too large",
       json::array({skill, {{"name", "f"}, {"text", "x"}, {"method", "store"}, {"declare", 134217729}}}),
       "skill archive entry exceeds the file size limit"},
      {"declared total too large",
       json::array(
           {skill,
            {{"name", "f1"}, {"size", 200000}, {"random", true}, {"method", "store"}, {"declare", 134217728}},
            {{"name", "f2"}, {"size", 200000}, {"random", true}, {"method", "store"}, {"declare", 134217728}},
            {{"name", "f3"}, {"size", 200000}, {"random", true}, {"method", "store"}, {"declare", 134217728}},
            {{"name", "f4"}, {"size", 200000}, {"random", true}, {"method", "store"}, {"declare", 134217728}},
            {{"name", "f5"}, {"text", "x"}, {"method", "store"}, {"declare", 1}}}),
       "skill archive exceeds the unpacked size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(staging());
    python_zip(zip_path(), c.entries);
    auto r = extract();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().full_text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // These refusals rest on the declared sizes alone, so they come before anything is
      // extracted.
      EXPECT_FALSE(fs::exists(staging() / "skill"));
    }
  }
}

// The archive says 1 KiB; the entry inflates to 200 MiB. The copy stops at the limit.
TEST_F(SkillPackage, ForgedSizesAreCaughtWhileCopying) {
  python_zip(zip_path(), json::array({{{"name", "SKILL.md"}, {"text", kSkillMd}},
                                      {{"name", "bomb"}, {"size", 200 << 20}, {"declare", 1024}}}));
  SkillArchiveLimits limits = kSkillArchiveLimits;
  // The ratio is also applied to the bytes that come out, and zeros would break it soon after 1
  // MiB. Lifting it leaves the file size limit to stop the copy.
  limits.max_compression_ratio = UINT64_MAX;  // let the declared sizes pass, as a forger would make them
  auto r = extract(limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "skill archive entry exceeds the file size limit");
  std::error_code ec;
  // If the file is missing, file_size() returns the largest value and the check fails, so this
  // also proves that copying had begun.
  EXPECT_LE(fs::file_size(staging() / "skill" / "bomb", ec), limits.max_file_bytes);
}

TEST_F(SkillPackage, EntryCountLimit) {
  // SKILL.md is one of the entries: the loop from 1 adds count - 1 more, so 4096 is the last
  // accepted number.
  for (int count : {4096, 4097}) {
    SCOPED_TRACE(count);
    fs::remove_all(staging());
    json entries = json::array({{{"name", "SKILL.md"}, {"text", kSkillMd}}});
    for (int i = 1; i < count; ++i)
      entries.push_back({{"name", "d/" + std::to_string(i)}, {"text", ""}, {"method", "store"}});
    python_zip(zip_path(), entries);
    auto r = extract();
    if (count == 4096) {
      EXPECT_TRUE(r) << r.error().full_text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "skill archive has too many entries");
      // Not even the staging folder exists, so the count is checked before any folder is made.
      EXPECT_FALSE(fs::exists(staging()));
    }
  }
  // Without limits the same archive extracts, and so do 5000 entries.
  json entries = json::array({{{"name", "SKILL.md"}, {"text", kSkillMd}}});
  for (int i = 1; i < 5000; ++i)
    entries.push_back({{"name", "d/" + std::to_string(i)}, {"text", "x"}, {"method", "store"}});
  python_zip(zip_path(), entries);
  auto r = extract(std::nullopt);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(files().size(), 5000u);
}

// The reader never reports an end, so a limit has to stop the copy.
TEST_F(SkillPackage, CopyChecksEachChunkBeforeWritingIt) {
  auto dest = platform::File::create_truncate(root() / "out");
  ASSERT_TRUE(dest);
  std::size_t calls = 0;
  SkillEntryReader reader = [&](std::span<char> buf) -> Result<std::size_t> {
    EXPECT_EQ(buf.size(), 65536u);
    ++calls;
    std::fill(buf.begin(), buf.end(), 'z');
    return buf.size();
  };
  std::uint64_t total = 10;
  // Three chunks fill the limit of 196608 bytes exactly and are written. The fourth is added to
  // the total, then refused, so the total ends at 10 + 262144 = 262154 while the file keeps
  // 196608. Starting at 10 shows that the total is carried over from earlier entries, not reset.
  auto st = copy_skill_archive_entry(reader, *dest, 3 * 65536, UINT64_MAX, total);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "skill archive entry exceeds the file size limit");
  EXPECT_EQ(total, 10 + 4 * 65536u);
  dest->close();
  EXPECT_EQ(fs::file_size(root() / "out"), 3 * 65536u);

  auto dest2 = platform::File::create_truncate(root() / "out2");
  std::uint64_t total2 = 0;
  // The first chunk brings the total to 65536, within 65537; the second would make it 131072. It
  // is dropped whole, not cut to the one byte still allowed.
  st = copy_skill_archive_entry(reader, *dest2, UINT64_MAX, 65536 + 1, total2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "skill archive exceeds the unpacked size limit");
  dest2->close();
  EXPECT_EQ(fs::file_size(root() / "out2"), 65536u);

  // The reader fails on its first call, so there is no chunk to write. The caller sees the outer
  // message, not the reader's own.
  SkillEntryReader broken = [](std::span<char>) -> Result<std::size_t> { return fail("crc mismatch"); };
  std::uint64_t total3 = 0;
  st = copy_skill_archive_entry(broken, *dest2, 1, 1, total3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "extract file");
}

TEST_F(SkillPackage, RelativeNamesAreNormalised) {
  struct Case {
    std::string name;
    std::string result;  // generic form, or the error
  };
  // Backslashes separate components on every platform, and empty and "." components vanish. A ".."
  // is refused even where it would stay inside, as in a/../b, and so are drive prefixes and
  // leading separators.
  const Case cases[] = {
      {"a/b", "a/b"},
      {"a\\b\\c", "a/b/c"},
      {"./a/./b", "a/b"},
      {"a//b/", "a/b"},
      {"..", "unsafe path component in .."},
      {"a/../b", "unsafe path component in a/../b"},
      {"\\\\server\\share\\x", "unsafe path component in \\\\server\\share\\x"},
      {"c:x", "unsafe path component in c:x"},
      {"", "empty path"},
      {"./.", "empty path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalize_relative_path(c.name);
    EXPECT_EQ(r ? r->generic_string() : r.error().message(), c.result);
  }
}

TEST_F(SkillPackage, FrontMatterRules) {
  struct Case {
    std::string text;
    std::string result;  // the name, or the error
  };
  // A byte order mark and CRLF line ends are accepted. A missing field and a blank one give
  // different errors: the first comes from reading the YAML, the second from a check of the value
  // afterwards.
  const Case cases[] = {
      {kSkillMd, "Report Writer"},
      {"\xEF\xBB\xBF" + kSkillMd, "Report Writer"},
      {"---\r\nname: n\r\ndescription: d\r\n---\r\n", "n"},
      {"# title\n", "SKILL.md missing YAML frontmatter"},
      {"---\nname: n\ndescription: d\n", "SKILL.md frontmatter is not closed with ---"},
      {"---\nname: [unclosed\ndescription: d\n---\n", "Failed to parse SKILL.md YAML frontmatter: "},
      {"---\ndescription: d\n---\n", "Failed to parse SKILL.md YAML frontmatter: missing field `name`"},
      {"---\nname: '  '\ndescription: d\n---\n", "SKILL.md frontmatter field 'name' is required"},
      {"---\nname: n\n---\n", "Failed to parse SKILL.md YAML frontmatter: missing field `description`"},
      {"---\nname: n\ndescription: ' '\n---\n", "SKILL.md frontmatter field 'description' is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = plugin::skill::parse_skill_frontmatter(c.text);
    std::string got = r ? r->frontmatter.name : r.error().message();
    // Just the start is compared, because the text after "frontmatter: " for broken YAML is the
    // parser's own.
    EXPECT_EQ(got.substr(0, c.result.size()), c.result);
  }
  auto doc = plugin::skill::parse_skill_frontmatter(kSkillMd);
  ASSERT_TRUE(doc);
  // The body starts after the line that closes the front matter, without the "---".
  EXPECT_EQ(doc->body, "# Body\n");
  EXPECT_EQ(doc->frontmatter.description, "writes reports");
}

// An entry that declares 100 bytes skips the declared ratio test; the bytes it really yields are held to
// the ratio once they pass 1 MiB, before the chunk that crosses it is written.
using SkillRatio = SkillPackage;

TEST_F(SkillRatio, HoldsForTheBytesThatComeOut) {
  for (std::string method : {"bzip2"}) {
    SCOPED_TRACE(method);
    fs::remove_all(staging());
    // 3 MiB is far below the file size limit, so the ratio alone can refuse this entry.
    python_zip(zip_path(),
               json::array({{{"name", "SKILL.md"}, {"text", kSkillMd}},
                            {{"name", "bomb"}, {"size", 3 << 20}, {"declare", 100}, {"method", method}}}));
    auto r = extract();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "skill archive entry exceeds the compression ratio limit");
    std::error_code ec;
    // A missing file would give the largest value and fail the comparisons below, so some output
    // must have been created.
    const auto written = fs::file_size(staging() / "skill" / "bomb", ec);
    EXPECT_LT(written, std::uint64_t(3) << 20);
    if (method == "bzip2") {
      EXPECT_LT(written, std::uint64_t(1) << 20) << "stopped at the 1 MiB floor";
    }
  }
}

}  // namespace
}  // namespace tarvo::storage
