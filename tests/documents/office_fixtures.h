/*
 * Builds zip packages in memory through libarchive, reads them back, and supplies two ready Office
 * packages made with the same writer. A test lists ZipItem values, make_zip turns them into bytes,
 * the code under test works on those bytes, and read_zip returns ReadItem values to compare with
 * the input. set_declared_size edits finished bytes, so it comes after make_zip and before the
 * package is handed on. TempFolder and read_file serve tests that need files on disk. A failed
 * mkdtemp or checked libarchive call is thrown as std::runtime_error, so a broken fixture is not
 * taken for a result of the code under test.
 */
#pragma once
// Office packages made at test time: zip archives written and read back with libarchive, independent of
// the zip code under test.
#include <archive.h>
#include <archive_entry.h>

#include <stdlib.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::test {

// Binary mode keeps the bytes as they are on disk, zeros and line ends included. A file that
// cannot be opened gives an empty string, the same as an empty file, so a caller that must tell
// the two apart has to check for existence itself.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder under the temporary directory, removed with its contents at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& stem) {
    // mkdtemp needs the six X characters at the very end of the pattern, so nothing may be
    // appended after them. The stem becomes part of one folder name and should hold no slash.
    std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    // mkdtemp creates the folder and writes the chosen name over the X characters in this same
    // buffer, which is why the string is not const. On failure the constructor throws, so the
    // destructor does not run and nothing is removed.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The object owns its folder. A copy would remove the same folder a second time, possibly while
  // the first object is still in use. Declaring these also suppresses the implicit moves.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    // The error_code overload reports failure through ec rather than by an exception, since an
    // exception leaving a destructor would end the program. A folder that cannot be removed is
    // left behind without a message.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Set once mkdtemp has succeeded, so it names a folder this object created. References from
  // path() last as long as the object.
  std::filesystem::path path_;
};

// One entry to write. It is an aggregate, so tests give {name, content} and leave the time at its
// default; the order of the members is therefore part of its use. A name that ends in a slash
// makes a folder entry.
struct ZipItem {
  std::string name;
  std::string content;
  std::time_t mtime = 978307200;  // 2001-01-01, so copies and rewrites tell apart
};

// One entry as read back. The time starts at 0 rather than at the ZipItem default, so an item that
// was not filled in cannot pass for one with its time preserved.
struct ReadItem {
  std::string name;
  std::string content;
  std::time_t mtime = 0;
};

// Entries are written in the order of the vector, and names are not checked for duplicates. The
// string must be declared before the archive handle: locals are destroyed in reverse, and freeing
// an archive still open after an exception may write once more into the string.
inline std::string make_zip(const std::vector<ZipItem>& items) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(a.get());
  // Without this libarchive pads the last block of callback output with zeros to its full block
  // size. A last block size of 1 makes the package end right after the zip end record.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // The lambda captures nothing, so it converts to the plain function pointer libarchive takes;
  // the output string reaches it through the client data pointer. Returning n reports that the
  // whole block was taken.
  const auto write_cb = [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  // The option is addressed to the zip module, so the format has to be chosen first. Deflate makes
  // the code under test decompress instead of reading stored bytes.
  archive_write_set_options(a.get(), "zip:compression=deflate");
  if (archive_write_open(a.get(), &out, nullptr, write_cb, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  for (const auto& item : items) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), item.name.c_str());
    // The test for an empty name comes first because back() on an empty string is undefined.
    const bool dir = !item.name.empty() && item.name.back() == '/';
    archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), dir ? 0755 : 0644);
    // The size has to be known before the header is written, and libarchive does not accept more
    // data for the entry than was declared here.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(item.content.size()));
    archive_entry_set_mtime(e.get(), item.mtime, 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a.get()));
    // An empty entry, such as a folder, needs its header alone. A count below the content size is
    // treated as a failure like a negative result, so a package with a shortened entry is not
    // returned.
    if (!item.content.empty() && archive_write_data(a.get(), item.content.data(), item.content.size()) !=
                                     static_cast<la_ssize_t>(item.content.size()))
      throw std::runtime_error(archive_error_string(a.get()));
  }
  // Closing writes the central directory through the callback. It must happen before the return:
  // left to the handle's destructor, it would come after the return value was made, and the
  // directory could be lost.
  archive_write_close(a.get());
  return out;
}

// Unpacks a package fully into memory. libarchive reads straight from the caller's string without
// a copy, so that string must stay unchanged until the function returns.
inline std::vector<ReadItem> read_zip(const std::string& bytes) {
  std::vector<ReadItem> items;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  // The seekable reader works from the central directory, so names, sizes and times come from
  // there and not just from the local headers passed on the way.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    ReadItem item;
    // The entry belongs to the archive and is reused for the next header, so its name and time are
    // copied at once.
    item.name = archive_entry_pathname(e);
    item.mtime = archive_entry_mtime(e);
    char buf[65536];
    for (;;) {
      // A call may return less than a full buffer, so the loop runs until 0 marks the end of the
      // entry. A 300,000-byte entry takes at least five calls with this 65,536-byte buffer. A
      // negative count is an error and must be caught before the cast to size_t, which would make
      // it huge.
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) throw std::runtime_error(archive_error_string(a.get()));
      if (n == 0) break;
      // The explicit length keeps zero bytes inside the content.
      item.content.append(buf, static_cast<std::size_t>(n));
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Rewrites the declared uncompressed size of the entry `name` in its local and central headers (where one
// is written there), so its data runs past or stops short of what the package claims.
inline void set_declared_size(std::string& zip, const std::string& name, std::uint32_t size) {
  // Zip numbers are stored lowest byte first, whatever the byte order of the machine. A size of
  // 300 is 0x12C and is written as 2C 01 00 00.
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      zip[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // Both bytes go through unsigned char, because a plain char of 0x80 or more may be negative and
  // would spoil the upper bits. The bytes 15 00 give 21, the length of ppt/slides/slide1.xml.
  const auto get16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(zip[at]) |
                                      (static_cast<unsigned char>(zip[at + 1]) << 8));
  };
  bool patched = false;
  // The whole string is searched, compressed data included, so a bare PK proves nothing;
  // signature, name and name length have to agree as well. The search goes on after a hit, so
  // duplicate entries of that name are changed too.
  for (std::size_t at = 0; (at = zip.find("PK", at)) != std::string::npos; at += 2) {
    // A central header has 46 fixed bytes and a local one 30, so this one test keeps the fixed
    // fields of both in range. It also keeps the start of the name within the string, as compare
    // throws when its start lies past the end. The shorter end record normally stops the loop
    // here.
    if (at + 46 > zip.size()) break;
    // In a local header the name length is at offset 26 and the name at 30. Comparing the length
    // as well stops the name a.xml from matching an entry called a.xml.rels.
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, name.size(), name) == 0 &&
        get16(at + 26) == name.size()) {
      // Zero here can mean that the size follows the data in a descriptor. It is left alone, so
      // the entry keeps its form and the claim stands in the central header.
      if (zip.compare(at + 22, 4, std::string(4, '\0')) != 0) put32(at + 22, size);
    } else if (zip.compare(at, 4, "PK\x01\x02") == 0 && zip.compare(at + 46, name.size(), name) == 0 &&
               get16(at + 28) == name.size()) {
      // The central header has its size at 24 and its name at 46, not at 22 and 30 as in the local
      // one. Compressed size and checksum stay as they were, so just the claimed length disagrees
      // with the data.
      put32(at + 24, size);
      patched = true;
    }
  }
  // A misspelt name would leave the package intact and the test checking nothing, so it is an
  // error. A local header alone does not count as a hit.
  if (!patched) throw std::runtime_error("no central header for " + name);
}

// A one-paragraph Word document.
inline std::string make_docx(const std::string& text) {
  // The text goes into the XML as given, so characters such as & and < must already be escaped by
  // the caller. The package relationship leads from the root to word/document.xml; that path has
  // to agree in the relationship, the content type override and the entry name.
  return make_zip({
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
      {"word/document.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
       R"(<w:p><w:r><w:t>)" +
           text + R"(</w:t></w:r></w:p></w:body></w:document>)"},
  });
}

// A one-slide deck whose box is filled with the preset colour dkBlue and whose paragraph sets, through its
// default run properties, 40-point text in the HSL colour of pure red.
inline std::string make_colour_deck() {
  // The parts form a chain: the root relationship leads to the presentation, which names the
  // master as rId1 and the slide as rId2; slide, layout, master and theme are linked in turn. Ids
  // are local to their own .rels entry and targets are relative to the part's folder, so renaming
  // a part means changing both target and override. At 914,400 units an inch the slide is 10 by
  // 7.5 inches and the box 8 by 3. The run has no properties of its own, so size and colour must
  // come from defRPr.
  return make_zip(
      {
          {"[Content_Types].xml",
           R"__(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/><Override PartName="/ppt/slides/slide1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/><Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/><Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/><Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/></Types>)__"},
          {"_rels/.rels",
           R"__(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="ppt/presentation.xml"/></Relationships>)__"},
          {"ppt/presentation.xml",
           R"__(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:presentation xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst><p:sldId id="256" r:id="rId2"/></p:sldIdLst><p:sldSz cx="9144000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>)__"},
          {"ppt/_rels/presentation.xml.rels",
           R"__(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideMaster" Target="slideMasters/slideMaster1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide1.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="theme/theme1.xml"/></Relationships>)__"},
          {"ppt/slideMasters/slideMaster1.xml",
           R"__(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sldMaster xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/><p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst></p:sldMaster>)__"},
          {"ppt/slideMasters/_rels/slideMaster1.xml.rels", R"__(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="../slideLayouts/slideLayout1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="../theme/theme1.xml"/></Relationships>)__"},
          {"ppt/slideLayouts/slideLayout1.xml",
           R"__(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sldLayout xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld></p:sldLayout>)__"},
          {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
           R"__(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideMaster" Target="../slideMasters/slideMaster1.xml"/></Relationships>)__"},
          {"ppt/theme/theme1.xml",
           R"__(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="T"><a:themeElements><a:clrScheme name="C"><a:dk1><a:srgbClr val="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="1F497D"/></a:dk2><a:lt2><a:srgbClr val="EEECE1"/></a:lt2><a:accent1><a:srgbClr val="4F81BD"/></a:accent1><a:accent2><a:srgbClr val="C0504D"/></a:accent2><a:accent3><a:srgbClr val="9BBB59"/></a:accent3><a:accent4><a:srgbClr val="8064A2"/></a:accent4><a:accent5><a:srgbClr val="4BACC6"/></a:accent5><a:accent6><a:srgbClr val="F79646"/></a:accent6><a:hlink><a:srgbClr val="0000FF"/></a:hlink><a:folHlink><a:srgbClr val="800080"/></a:folHlink></a:clrScheme><a:fontScheme name="F"><a:majorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont><a:minorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme><a:fmtScheme name="M"><a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:fillStyleLst><a:lnStyleLst><a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln></a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>)__"},
          {"ppt/slides/slide1.xml",
           R"__(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/><p:sp><p:nvSpPr><p:cNvPr id="2" name="Box"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="914400" y="914400"/><a:ext cx="7315200" cy="2743200"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:solidFill><a:prstClr val="dkBlue"/></a:solidFill></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:pPr><a:defRPr sz="4000"><a:solidFill><a:hslClr hue="0" sat="100000" lum="50000"/></a:solidFill></a:defRPr></a:pPr><a:r><a:t>Colour deck</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>)__"},
          {"ppt/slides/_rels/slide1.xml.rels",
           R"__(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="../slideLayouts/slideLayout1.xml"/></Relationships>)__"},
      });
}

}  // namespace tarvo::test
