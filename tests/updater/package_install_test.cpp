// The kinds of entry an update package may hold and the permission bits they are unpacked with: a
// signed package is still outside bytes, and the program may be updated by root.
#include "updater/package_install.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::updater {
namespace {

namespace fs = std::filesystem;

// Type and permission bits are given outright, so a test can write entries that no ordinary
// packing of a folder would produce.
struct Item {
  std::string name;
  unsigned type;  // AE_IF*
  unsigned perm;
  // Also ignored for folders and hard links, which have no bytes of their own.
  std::string content = {};  // a link's target for AE_IFLNK
  std::string hardlink = {};  // a second name of this earlier entry
};

// The archive is made in memory from entry headers alone. No device node or setuid file is created
// on disk, so the tests need no special rights to build one.
std::string tar_gz(const std::vector<Item>& items) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& item : items) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_filetype(entry, item.type);
    archive_entry_set_perm(entry, item.perm);
    // A tar header for a device carries its device number; the other types have none.
    if (item.type == AE_IFCHR || item.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 5));
    if (item.type == AE_IFLNK) archive_entry_set_symlink(entry, item.content.c_str());
    if (!item.hardlink.empty()) archive_entry_set_hardlink(entry, item.hardlink.c_str());
    // A hard link is also `AE_IFREG` but has no bytes, so the type alone does not decide. Size and
    // data depend on the same flag and must agree, since the header announces how many bytes
    // follow.
    const bool data = item.type == AE_IFREG && item.hardlink.empty();
    if (data) archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    archive_write_header(a.get(), entry);
    if (data) archive_write_data(a.get(), item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  // Writes out the remaining blocks and the gzip trailer; without it the returned text would be a
  // cut-off archive.
  archive_write_close(a.get());
  return out;
}

// Uses `lstat`, so a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so one that slipped through makes a comparison fail. A missing path
// gives 0, which matches no expected mode here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(UpdatePackageTypes, OnlyFilesFoldersAndLinksAreUnpacked) {
  struct Row {
    const char* name;
    Item odd;
    const char* error_part;
  };
  const Row rows[] = {
      {"character device", {"dev/zero", AE_IFCHR, 0666}, "a character device: `dev/zero`"},
      {"block device", {"disk", AE_IFBLK, 0660}, "a block device: `disk`"},
      {"FIFO", {"lib/pipe", AE_IFIFO, 0644}, "a FIFO: `lib/pipe`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir root;
    const fs::path install = root.path() / "app" / "tarvo";
    testing::write_text_file(install / "tarvo", "old program");
    // The odd entry comes after ordinary ones, so a package is refused as a whole, not up to it.
    const auto package = tar_gz({{"tarvo", AE_IFREG, 0755, "new"}, {"lib", AE_IFDIR, 0755}, row.odd});
    auto done = install_package(package, install);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().full_text().find(row.error_part), std::string::npos) << done.error().full_text();
    EXPECT_EQ(testing::read_text_file(install / "tarvo"), "old program") << "the old install stays";
    EXPECT_FALSE(fs::exists(staging_dir_for(install)));
    // No old folder means the refusal came before the existing install was moved aside.
    EXPECT_FALSE(fs::exists(old_dir_for(install)));
  }
}

TEST(UpdatePackageTypes, PermissionBitsAreMaskedToProgramModes) {
  struct Row {
    const char* name;
    unsigned type;
    unsigned perm;
    unsigned expected;
  };
  // The expected modes follow one rule: folders, and files with any execute bit, become 0755;
  // other files become 0644. So 02711 gives 0755, 0641 gives 0755 through the single bit for
  // others, and 0600 is widened to 0644.
  const Row rows[] = {
      {"setuid program", AE_IFREG, 04755, 0755}, {"setgid program", AE_IFREG, 02711, 0755},
      {"sticky file", AE_IFREG, 01644, 0644},    {"world-writable file", AE_IFREG, 0666, 0644},
      {"owner-only file", AE_IFREG, 0600, 0644}, {"setgid sticky folder", AE_IFDIR, 03777, 0755},
      {"closed folder", AE_IFDIR, 0700, 0755},   {"executable by others only", AE_IFREG, 0641, 0755},
  };
  // A package without the program is refused as a whole, so `tarvo` has to be there for the other
  // modes to be seen.
  std::vector<Item> items = {{"tarvo", AE_IFREG, 0755, "program"}};
  // The row's name is also the entry's path, so names must be unique and hold no slash. Folder
  // rows get the content too, which `tar_gz` leaves out.
  for (const auto& row : rows) items.push_back({row.name, row.type, row.perm, "x"});
  testing::TempDir root;
  const fs::path install = root.path() / "app" / "tarvo";
  auto done = install_package(tar_gz(items), install);
  ASSERT_TRUE(done) << done.error().full_text();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mode_of(install / row.name), row.expected) << std::oct << mode_of(install / row.name);
  }
}

// The program is runnable however the package writes it: as a second name of a 0644 file it gets a copy of
// its own, and the file it named keeps its mode.
TEST(UpdatePackageTypes, AProgramThatIsAHardLinkToAPlainFileIsInstalledRunnable) {
  // Two names of one file share one mode: making `tarvo` 0755 in place would also make `lib/x`
  // 0755. Hence the expectation of two different modes with the same content.
  const std::vector<Item> items = {{"lib/x", AE_IFREG, 0644, "program"},
                                   {"tarvo", AE_IFREG, 0644, "", "lib/x"}};
  testing::TempDir root;
  const fs::path install = root.path() / "app" / "tarvo";
  auto done = install_package(tar_gz(items), install);
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_EQ(mode_of(install / "tarvo"), 0755u) << std::oct << mode_of(install / "tarvo");
  EXPECT_EQ(mode_of(install / "lib" / "x"), 0644u) << std::oct << mode_of(install / "lib" / "x");
  EXPECT_EQ(testing::read_text_file(install / "tarvo"), "program");
  EXPECT_EQ(::access((install / "tarvo").c_str(), X_OK), 0);
  // No helper file of this name may be left in the installed folder.
  EXPECT_FALSE(fs::exists(install / "tarvo.runnable"));
}

// Links are judged by where they lead through the links already laid, and the whole tree once more at the
// end; a package is the program folder, so one without the program is no package.
TEST(UpdaterLinkChains, ChainsOutAndPackagesWithoutTheProgramAreRefused) {
  const Item program{"tarvo", AE_IFREG, 0755, "new"};
  struct Row {
    const char* name;
    // Written in this order, which is part of the case. In "laid in the other order", `a` comes
    // before the `s` it goes through, so only the check of the finished tree can catch it. In
    // "hard link through a chain", `s` is there by the time `h` is laid, so `h` is refused first.
    // "Hard link to an inner link" gives `sub/l` a second name at the top: its `..` means the
    // package root from `sub`, but the folder above it from `h`.
    std::vector<Item> items;
    const char* error_part;  // empty: installed
  };
  // Shortening the text of a link is not enough. `s/..` looks like the package root, but `s` leads
  // to `.`, so following it and then taking `..` leaves the package. Likewise `p`, `q` and `q/p`
  // all end at the root, and the last `..` of `r` climbs out. A loop ends nowhere and is refused
  // too. In "chains inside", `lib/up` goes from `lib` to the root, through `cur` into `lib`, back
  // to the root and on to `tarvo`.
  const Row rows[] = {
      {"chain out", {program, {"s", AE_IFLNK, 0777, "."}, {"a", AE_IFLNK, 0777, "s/.."}},
       "the link `a` points out of the package"},
      {"chain out, laid in the other order",
       {program, {"a", AE_IFLNK, 0777, "s/.."}, {"s", AE_IFLNK, 0777, "."}},
       "the link `a` points out of the package"},
      {"chain out of a folder",
       {program, {"d/x", AE_IFLNK, 0777, ".."}, {"d/y", AE_IFLNK, 0777, "x/.."}},
       "the link `d/y` points out of the package"},
      {"three links deep",
       {program, {"p", AE_IFLNK, 0777, "."}, {"q", AE_IFLNK, 0777, "p/p"}, {"r", AE_IFLNK, 0777, "q/p/.."}},
       "the link `r` points out of the package"},
      {"hard link through a chain",
       {program, {"a", AE_IFLNK, 0777, "s/.."}, {"s", AE_IFLNK, 0777, "."}, {"h", AE_IFREG, 0644, "", "a/secret"}},
       "the hard link `h` points out of the package"},
      {"hard link to an inner link",
       {program, {"sub/l", AE_IFLNK, 0777, ".."}, {"h", AE_IFREG, 0644, "", "sub/l"}},
       "the link `h` points out of the package"},
      {"loop", {program, {"l1", AE_IFLNK, 0777, "l2"}, {"l2", AE_IFLNK, 0777, "l1"}}, "points out of the package"},
      {"empty package", {}, "the update package holds no program `tarvo`"},
      {"only resources", {{"resources/a.txt", AE_IFREG, 0644, "r"}}, "the update package holds no program `tarvo`"},
      {"program is a folder", {{"tarvo", AE_IFDIR, 0755}}, "the update package holds no program `tarvo`"},
      {"program is a link", {{"bin/tarvo", AE_IFREG, 0755, "p"}, {"tarvo", AE_IFLNK, 0777, "bin/tarvo"}},
       "the update package holds no program `tarvo`"},
      {"chains inside",
       {program, {"lib/x", AE_IFREG, 0644, "x"}, {"cur", AE_IFLNK, 0777, "lib"}, {"y", AE_IFLNK, 0777, "cur/x"},
        {"lib/up", AE_IFLNK, 0777, "../cur/../tarvo"}},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir root;
    const fs::path install = root.path() / "app" / "tarvo";
    testing::write_text_file(install / "tarvo", "old program");
    // Gives the chains something real to reach just outside the install folder, so a refusal does
    // not rest on a missing target.
    testing::write_text_file(root.path() / "app" / "secret", "outside");
    auto done = install_package(tar_gz(row.items), install);
    EXPECT_FALSE(fs::exists(staging_dir_for(install)));
    if (*row.error_part == '\0') {
      ASSERT_TRUE(done) << done.error().full_text();
      // Reading follows the links: `y` goes through `cur` to `lib/x`. These two paths exist only
      // in the one accepted row.
      EXPECT_EQ(testing::read_text_file(install / "y"), "x");
      EXPECT_EQ(testing::read_text_file(install / "lib" / "up"), "new");
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().full_text().find(row.error_part), std::string::npos) << done.error().full_text();
    EXPECT_EQ(testing::read_text_file(install / "tarvo"), "old program") << "the old install stays";
    EXPECT_FALSE(fs::exists(old_dir_for(install)));
  }
}

}  // namespace
}  // namespace tarvo::updater
