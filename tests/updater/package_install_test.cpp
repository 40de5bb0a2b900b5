// The kinds of entry an update package may hold and the permission bits they are unpacked with: a
// signed package is still outside bytes, and the program may be updated by root.
#include "updater/package_install.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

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

struct Item {
  std::string name;
  unsigned type;  // AE_IF*
  unsigned perm;
  std::string content = {};
};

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
    if (item.type == AE_IFCHR || item.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 5));
    if (item.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    archive_write_header(a.get(), entry);
    if (item.type == AE_IFREG) archive_write_data(a.get(), item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a.get());
  return out;
}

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
  const Row rows[] = {
      {"setuid program", AE_IFREG, 04755, 0755}, {"setgid program", AE_IFREG, 02711, 0755},
      {"sticky file", AE_IFREG, 01644, 0644},    {"world-writable file", AE_IFREG, 0666, 0644},
      {"owner-only file", AE_IFREG, 0600, 0644}, {"setgid sticky folder", AE_IFDIR, 03777, 0755},
      {"closed folder", AE_IFDIR, 0700, 0755},   {"executable by others only", AE_IFREG, 0641, 0755},
  };
  std::vector<Item> items;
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

}  // namespace
}  // namespace tarvo::updater
