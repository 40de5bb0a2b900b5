/*
 * Builds zip packages in memory, lists them back, and can falsify the size an entry declares. A
 * test turns ZipItems into bytes with make_zip, may alter those bytes in place with
 * set_declared_size, and gets ReadItems from read_zip. Archives travel as std::string, so no file
 * is touched. A refused open, header or data write throws std::runtime_error with libarchive's
 * message.
 */
#pragma once
// Office packages made at test time: zip archives written and read back with libarchive, independent of
// the zip code under test.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::test {

struct ZipItem {
  std::string name;
  std::string content;
  std::time_t mtime = 978307200;           // 2001-01-01, so copies and rewrites tell apart
};

struct ReadItem {
  std::string name;
  std::string content;
  std::time_t mtime = 0;
};

// Entries keep the order of `items`, and a repeated name is written twice, not merged. `out` is
// declared before the writer because the callback appends to it through a raw pointer.
inline std::string make_zip(const std::vector<ZipItem>& items) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(a.get());
  // Stops libarchive from padding the last block with zeros, so the string ends where the zip
  // ends.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  const auto write_cb = [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_set_options(a.get(), "zip:compression=deflate");
  if (archive_write_open(a.get(), &out, nullptr, write_cb, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  for (const auto& item : items) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), item.name.c_str());
    // A trailing slash makes a directory: "word/" gets mode 0755, "word/a.xml" becomes a file with
    // 0644.
    const bool dir = !item.name.empty() && item.name.back() == '/';
    archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), dir ? 0755 : 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(item.content.size()));
    archive_entry_set_mtime(e.get(), item.mtime, 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    if (!item.content.empty() &&
        archive_write_data(a.get(), item.content.data(), item.content.size()) != static_cast<la_ssize_t>(item.content.size()))
      throw std::runtime_error(archive_error_string(a.get()));
  }
  // Closing writes the central directory through write_cb, so `out` is a complete zip only after
  // this call.
  archive_write_close(a.get());
  return out;
}

inline std::vector<ReadItem> read_zip(const std::string& bytes) {
  std::vector<ReadItem> items;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  // Owned by the archive and reused by the next header read, so name and time are copied out at
  // once.
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    ReadItem item;
    item.name = archive_entry_pathname(e);
    item.mtime = archive_entry_mtime(e);
    char buf[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) throw std::runtime_error(archive_error_string(a.get()));
      if (n == 0) break;
      item.content.append(buf, static_cast<std::size_t>(n));
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Rewrites the declared uncompressed size of the entry `name` in its local and central headers (where one
// is written there), so its data runs past or stops short of what the package claims.
inline void set_declared_size(std::string& zip, const std::string& name, std::uint32_t size) {
  // Zip integers are little-endian: 0x00012345 is stored as 45 23 01 00.
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto get16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(zip[at]) | (static_cast<unsigned char>(zip[at + 1]) << 8));
  };
  bool patched = false;
  for (std::size_t at = 0; (at = zip.find("PK", at)) != std::string::npos; at += 2) {
    // A central header has 46 fixed bytes. Stopping here keeps the fixed offsets used below inside
    // the string.
    if (at + 46 > zip.size()) break;
    // The stored name length must match too, or "a.xml" would also hit "a.xml.rels".
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, name.size(), name) == 0 &&
        get16(at + 26) == name.size()) {
      // A zero here means the local header records no size, so it stays zero and the central one
      // alone is changed.
      if (zip.compare(at + 22, 4, std::string(4, '\0')) != 0) put32(at + 22, size);
    } else if (zip.compare(at, 4, "PK\x01\x02") == 0 && zip.compare(at + 46, name.size(), name) == 0 &&
               get16(at + 28) == name.size()) {
      put32(at + 24, size);
      patched = true;
    }
  }
  if (!patched) throw std::runtime_error("no central header for " + name);
}

}  // namespace tarvo::test
