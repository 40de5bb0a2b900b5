/*
 * Unpacks small tar and zip archives, built on the spot by Python, and checks what reaches the
 * disk. Each archive is written beside the extraction root, so an entry that climbs out would land
 * in the same temporary folder, where a test can look for it. Refusals are checked by error kind
 * or message, and accepted archives by file type, content, mode and time. The entries' order in an
 * archive matters, because a link is resolved against what has already been unpacked.
 */
#include "runtime/managed_runtimes/installer.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "runtime_fixture.h"
#include "support/test_home.h"

namespace {

using namespace tarvo::runtime::managed_runtimes;
using namespace tarvo::test::runtime_fixture;

// Writes a tar.gz with Python's tarfile, so entries can carry any name, type and link target.
fs::path make_tar(const fs::path& archive, const std::string& entries_py) {
  // The caller's lines are appended at top level, so they must be unindented Python. Entries are
  // stored in the order of the add calls. Only regular files get a size and data; links and
  // devices consist of a header alone. The fixed mtime gives the tests an exact time to compare
  // with.
  const std::string script = R"PY(
import io, sys, tarfile
t = tarfile.open(sys.argv[1], "w:gz")
def add(name, data=b"x", kind=tarfile.REGTYPE, link="", mode=0o644):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.mode = mode; i.mtime = 1000000000
    if kind == tarfile.REGTYPE: i.size = len(data); t.addfile(i, io.BytesIO(data))
    else: t.addfile(i)
)PY" + entries_py + "\nt.close()\n";
  // ASSERT_TRUE can't be used in a function that returns a value, so a failed script is recorded
  // here and the path is returned all the same.
  EXPECT_TRUE(run({"python3", "-c", script, archive.string()}));
  return archive;
}

fs::path make_zip(const fs::path& archive, const std::string& entries_py) {
  // A zip entry keeps its Unix mode in the upper 16 bits of external_attr, and create_system 3
  // marks the entry as made on Unix so that readers honour it. Mode 0o755 is stored as 0o100755 <<
  // 16, where 0o100000 is the regular file type.
  const std::string script = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w")
def add(name, data=b"x", mode=0o644):
    i = zipfile.ZipInfo(name); i.external_attr = (0o100000 | mode) << 16; i.create_system = 3
    z.writestr(i, data)
)PY" + entries_py + "\nz.close()\n";
  EXPECT_TRUE(run({"python3", "-c", script, archive.string()}));
  return archive;
}

class RuntimeArchiveTest : public ::testing::Test {
 protected:
  tarvo::testing::TempDir tmp;
  fs::path root() const { return tmp.path() / "root"; }
  void SetUp() override { fs::create_directories(root()); }
};
using RuntimeArchive = RuntimeArchiveTest;

TEST_F(RuntimeArchive, EntryNames) {
  // A null expectation means the name must be refused. Outer spaces, a leading "./" and doubled or
  // trailing slashes are dropped, but a name with nothing left after that is refused. "a/../b" is
  // refused too, although it would end up inside the root.
  const std::pair<const char*, const char*> cases[] = {
      {"node/bin/node", "node/bin/node"}, {"./node/node.exe", "node/node.exe"}, {" a/b ", "a/b"},
      {"a//b/", "a/b"},                   {"../evil.txt", nullptr},             {"/etc/x", nullptr},
      {"C:/x", nullptr},                  {"dir\\x", nullptr},                  {".", nullptr},
      {"", nullptr},                      {"a/../b", nullptr},                  {"./", nullptr},
  };
  for (const auto& [name, expected] : cases) {
    auto r = sanitize_archive_entry_path(root(), name);
    if (expected == nullptr) {
      EXPECT_FALSE(r) << name;
    } else {
      ASSERT_TRUE(r) << name;
      EXPECT_EQ(*r, root() / expected) << name;
    }
  }
}

TEST_F(RuntimeArchive, UnsafeEntriesAreRefusedInTarAndZip) {
  // libarchive reads a backslash in a zip name as a separator (so "dir\\x" lands at dir/x, still inside the
  // root, and "..\\x" is refused as ".."); tar names keep it and are refused.
  for (const char* name : {"../evil.txt", "/etc/x", "C:/x", "dir\\x", "..\\evil.txt"}) {
    // The raw Python string keeps the backslash as it is. Without the r, Python would take the \x
    // in dir\x for the start of an escape and reject the script.
    const std::string entry = std::string("add(r'") + name + "')";
    std::vector<fs::path> archives = {make_tar(tmp.path() / "a.tar.gz", entry)};
    if (std::string_view(name) != "dir\\x") archives.push_back(make_zip(tmp.path() / "a.zip", entry));
    for (const fs::path& archive : archives) {
      auto r = extract_runtime_archive(archive, root());
      ASSERT_FALSE(r) << name << " " << archive;
      const std::string prefix = "runtime install path is invalid: unsafe archive entry path: ";
      // Tar errors repeat the entry name exactly, so the whole message is compared. For zip just
      // the prefix is, as the backslash may already have become a slash.
      if (archive.extension() == ".gz") {
        EXPECT_EQ(r.error().message(), prefix + name);
      } else {
        EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
      }
    }
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt"));
}

TEST_F(RuntimeArchive, TarKeepsModesTimesAndMaterialisesLinks) {
  auto archive = make_tar(tmp.path() / "rt.tgz", R"PY(
add("./python/bin/python3.12", b"#!/bin/sh\n", mode=0o755)
add("python/bin/python3", kind=tarfile.SYMTYPE, link="python3.12")
add("python/bin/hard", kind=tarfile.LNKTYPE, link="python/bin/python3.12")
add("dev", kind=tarfile.CHRTYPE)
add("ro.txt", b"ro", mode=0o444)
)PY");
  auto r = extract_runtime_archive(archive, root());
  ASSERT_TRUE(r) << r.error().message();
  // The link is laid as a regular file holding its target's content. This works because python3.12
  // comes earlier in the archive.
  const fs::path copy = root() / "python/bin/python3";
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(read_file(copy), "#!/bin/sh\n");
  // Hard links and devices are left out without failing the extraction, so a bundle must not rely
  // on them.
  EXPECT_FALSE(fs::exists(root() / "python/bin/hard"));
  EXPECT_FALSE(fs::exists(root() / "dev"));
  struct stat st {};
  ASSERT_EQ(::stat((root() / "python/bin/python3.12").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  ASSERT_EQ(::stat((root() / "ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0200, 0u);
}

TEST_F(RuntimeArchive, TarLinksOutsideOrForwardFail) {
  // From a/b, three steps up pass a and the root and end one level above the root, so the target
  // is outside by a single step.
  auto outside = make_tar(tmp.path() / "out.tar.gz", R"(add("a/b/link", kind=tarfile.SYMTYPE, link="../../../outside"))");
  auto r = extract_runtime_archive(outside, root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RuntimeInstallError::Kind::InvalidPath);
  auto absolute = make_tar(tmp.path() / "abs.tar.gz", R"(add("a/link", kind=tarfile.SYMTYPE, link="/etc/passwd"))");
  r = extract_runtime_archive(absolute, root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "archive symlink target is absolute: " + (root() / "a/link").string() + " -> /etc/passwd");
  // The target would be inside the root, but it has not been unpacked yet when the link is
  // reached, so there is nothing to copy. That makes it an Io error and not InvalidPath.
  auto forward = make_tar(tmp.path() / "fwd.tar.gz", R"(
add("a/link", kind=tarfile.SYMTYPE, link="later")
add("a/later", b"later")
)");
  r = extract_runtime_archive(forward, root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RuntimeInstallError::Kind::Io);
}

// Confinement follows links: an entry under a folder of the root that is a link out of it lands outside, and
// is refused before anything is written there.
TEST_F(RuntimeArchive, EntriesThroughALinkOutOfTheRootAreRefused) {
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root() / "lib");
  auto archive = make_tar(tmp.path() / "through.tar.gz", R"(add("lib/evil.txt", b"evil"))");
  auto r = extract_runtime_archive(archive, root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RuntimeInstallError::Kind::InvalidPath);
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / "evil.txt"));
}

// The updater's rules hold here too: a link is judged by where it leads through what is already laid
// (`s -> .` then `a -> s/..` climbs out although each text stays inside), no setuid, setgid or sticky bit
// and nothing writable by others is laid, and devices and FIFOs are never made.
TEST_F(RuntimeArchive, UpdaterRulesForLinksModesAndDevices) {
  // Extraction goes into inner, one level below root(), so that a file named secret can exist both
  // inside and just outside the extraction root.
  const fs::path inner = root() / "inner";
  fs::create_directories(inner);
  fs::create_directory_symlink(".", inner / "s");  // a link already in the tree, as an earlier entry leaves it
  { std::ofstream(root() / "secret") << "outside inner"; }
  { std::ofstream(inner / "secret") << "inside"; }  // what the text alone, read without the link, names
  // Read as text, s/../secret shortens to secret, inside inner. Followed on disk, s is inner
  // itself, its parent is root(), and the link would reach root()/secret. The second reading has
  // to decide.
  auto chain = make_tar(tmp.path() / "chain.tar.gz", R"(add("a", kind=tarfile.SYMTYPE, link="s/../secret"))");
  auto r = extract_runtime_archive(chain, inner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RuntimeInstallError::Kind::InvalidPath) << r.error().message();
  EXPECT_FALSE(fs::exists(inner / "a"));

  auto modes = make_tar(tmp.path() / "modes.tar.gz", R"PY(
add("bin/su", b"#!/bin/sh\n", mode=0o4755)
add("bin/sg", b"#!/bin/sh\n", mode=0o2775)
add("open.txt", b"x", mode=0o1666)
add("ro.txt", b"ro", mode=0o444)
add("pipe", kind=tarfile.FIFOTYPE)
add("disk", kind=tarfile.BLKTYPE)
)PY");
  const fs::path out = tmp.path() / "modes";
  fs::create_directories(out);
  ASSERT_TRUE(extract_runtime_archive(modes, out));
  // The special bits go, and so does write permission for group and others: 04755 and 02775 both
  // become 0755, and 01666 becomes 0644. 0444 has nothing to lose and stays.
  const std::pair<const char*, unsigned> rows[] = {{"bin/su", 0755}, {"bin/sg", 0755}, {"open.txt", 0644}, {"ro.txt", 0444}};
  for (const auto& [name, mode] : rows) {
    struct stat st {};
    ASSERT_EQ(::lstat((out / name).c_str(), &st), 0) << name;
    // The mask is 07777 so that a leftover setuid, setgid or sticky bit shows up; 0777 would hide
    // it.
    EXPECT_EQ(st.st_mode & 07777, mode) << name << " " << std::oct << (st.st_mode & 07777);
  }
  EXPECT_FALSE(fs::exists(out / "pipe"));
  EXPECT_FALSE(fs::exists(out / "disk"));
}

TEST_F(RuntimeArchive, FormatIsChosenByName) {
  fs::create_directories(tmp.path() / "tree");
  make_stub_tree(tmp.path() / "tree");
  auto tgz = pack_tree(tmp.path() / "tree", tmp.path() / "runtime.tgz");
  // The bytes are the same under both names, so the refusal shows that the suffix is matched with
  // its case and the content is not consulted. The copy needs a file system that tells the two
  // names apart.
  fs::copy_file(tgz, tmp.path() / "runtime.TGZ");
  auto upper = extract_runtime_archive(tmp.path() / "runtime.TGZ", root());
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().kind, RuntimeInstallError::Kind::Io);
  ASSERT_TRUE(extract_runtime_archive(tgz, root()));
  EXPECT_TRUE(fs::is_regular_file(root() / "node/bin/node"));
  EXPECT_FALSE(extract_runtime_archive(tmp.path() / "missing.tar.gz", root()));
}

TEST_F(RuntimeArchive, ZipFoldersAndExecBits) {
  // A name ending in a slash is how zip records a folder. It is written directly because add()
  // would mark the entry as a regular file.
  auto zip = make_zip(tmp.path() / "rt.zip", R"(
z.writestr("empty/", b"")
add("uv/bin/uv", b"#!/bin/sh\n", mode=0o755)
)");
  ASSERT_TRUE(extract_runtime_archive(zip, root()));
  EXPECT_TRUE(fs::is_directory(root() / "empty"));
  struct stat st {};
  ASSERT_EQ(::stat((root() / "uv/bin/uv").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);
}

}  // namespace
