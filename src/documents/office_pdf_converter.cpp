/*
 * Turns docx, xlsx and pptx files into PDF bytes by running the soffice program. convert_path
 * picks the format from the extension and reads the file, then hands the bytes to convert_bytes,
 * which writes them into a scratch folder, runs the suite on that copy and reads the PDF back. The
 * folder goes when its owner object does; one left by a killed process is removed later by
 * sweep_abandoned_office_scratch, which goes by the process id in its name.
 */
#include "documents/office_pdf_converter.h"


#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "common/unicode.h"
#include "platform/private_folder.h"
#include "platform/process.h"

namespace tarvo::documents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompoundFileMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kEncrypted = "file is encrypted/password-protected and cannot be converted";
constexpr std::string_view kSuiteProgram = "soffice";

std::string errno_text(int code) { return std::generic_category().message(code); }

// A directory is turned away first, since opening one as a stream can succeed on Linux and fail
// only on reading. An empty file gives an empty string, not an error.
Result<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fail(errno_text(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno_text(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(errno_text(errno));
  return bytes;
}

const char* extension_of(OfficeFormat format) {
  switch (format) {
    case OfficeFormat::docx:
      return "docx";
    case OfficeFormat::pptx:
      return "pptx";
    case OfficeFormat::xlsx:
      return "xlsx";
  }
  return "docx";
}

constexpr std::string_view kScratchPrefix = "tarvo-office-";

// A temporary folder that is removed with everything in it when the object goes.
class ScratchFolder {
 public:
  static Result<ScratchFolder> make() {
    // The maker's id in the name: a start sweeps the folders of a converter that was killed.
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return fail(ec.message());
    auto made = platform::make_private_folder(
        temp, std::string(kScratchPrefix) + std::to_string(platform::current_process_id()) + "-");
    if (!made) return fail(made.error().message());
    return ScratchFolder(std::move(*made));
  }
  // The source's path is cleared so that its destructor removes nothing, as a moved-from path is
  // not sure to be empty. Otherwise handing the object out of make() could delete the folder still
  // in use.
  ScratchFolder(ScratchFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

class HeadlessSuiteConverter final : public OfficePdfConverter {
 public:
  std::string source() const override { return "libreoffice"; }

  std::string version() const override {
    static std::once_flag once;
    static std::string cached;
    // The program runs at most once per process, and the result is shared by all instances and
    // threads. A failed run counts too: cached then stays empty and is not tried again.
    std::call_once(once, [] {
      auto out = platform::Command(std::string(kSuiteProgram))
                     .arg("--version")
                     .set_stdin(platform::Stdio::discard)
                     .output({}, {.deadline = std::chrono::seconds(30)});
      if (!out) return;
      // "LibreOffice 7.4.7.2 40(Build:2)": the version is the second word.
      const std::string_view text = unicode::trim(out->out);
      const std::size_t first = text.find(' ');
      if (first == std::string_view::npos) return;
      const std::string_view rest = text.substr(first + 1);
      cached = std::string(rest.substr(0, rest.find(' ')));
    });
    return cached;
  }

  Result<OfficePdf> convert_bytes(std::string_view document, OfficeFormat format) override {
    // The signature alone decides here, without the search for the encrypted stream that
    // is_encrypted_office_file makes, so any compound file gets this text.
    if (document.starts_with(kCompoundFileMagic)) return fail(std::string(kEncrypted));
    if (!platform::find_program(kSuiteProgram, std::nullopt))
      return fail("render error: LibreOffice (soffice) is not installed");
    auto scratch = ScratchFolder::make();
    if (!scratch) return fail("I/O error: " + scratch.error().message());
    // The fixed stem matters: the suite names its result after the input, so document.docx becomes
    // document.pdf, the name read back below. It also keeps the caller's file name off the command
    // line.
    const fs::path input = scratch->path() / (std::string("document.") + extension_of(format));
    {
      std::ofstream out(input, std::ios::binary);
      out.write(document.data(), static_cast<std::streamsize>(document.size()));
      // Closing flushes the buffered bytes, so a full disk shows up in the check that follows
      // instead of leaving the suite a truncated document.
      out.close();
      if (!out) return fail("I/O error: " + errno_text(errno));
    }
    // The suite stays in our process group, so the host's kill at its time limit ends it too.
    auto run =
        platform::Command(std::string(kSuiteProgram))
            .args({"--headless", "--convert-to", "pdf", "--outdir", scratch->path().string(),
                   "-env:UserInstallation=file://" + (scratch->path() / "profile").string(), input.string()})
            .env("HOME", scratch->path().string())
            .set_stdin(platform::Stdio::discard)
            .own_process_group(false)
            .output();
    if (!run) return fail("render error: " + run.error().full_text());
    // The suite exits 0 even when it fails: the PDF is the only sign of success.
    auto pdf = read_whole(scratch->path() / "document.pdf");
    if (pdf) return OfficePdf{std::move(*pdf), {}};
    // The text goes into the error, so invalid UTF-8 is replaced first. One known message becomes
    // a parse error, other output is passed on as a render error, and silence gets a text of its
    // own.
    const std::string err(unicode::trim(unicode::to_valid_utf8_lossy(run->err)));
    if (err.find("source file could not be loaded") != std::string::npos)
      return fail("parse error: source file could not be loaded");
    return fail("render error: " + (err.empty() ? std::string("no PDF was produced") : err));
  }
};

}  // namespace

// "Report.tar.DOCX" gives "DOCX": the case is kept so that convert_path can quote the extension as
// written, and is lowered there only for the comparison.
std::optional<std::string> office_file_extension(const fs::path& path) {
  const fs::path ext = path.filename().extension();
  if (ext.empty()) return std::nullopt;
  std::string text = ext.string().substr(1);
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

Result<OfficePdf> OfficePdfConverter::convert_path(const fs::path& path) {
  const auto ext = office_file_extension(path);
  if (!ext) return fail("unsupported file format: no file extension");
  const std::string lower = unicode::ascii_lower(*ext);
  OfficeFormat format;
  if (lower == "docx")
    format = OfficeFormat::docx;
  else if (lower == "xlsx")
    format = OfficeFormat::xlsx;
  else if (lower == "pptx")
    format = OfficeFormat::pptx;
  else
    return fail("unsupported file format: " + *ext);
  auto bytes = read_whole(path);
  if (!bytes) return fail("I/O error: " + bytes.error().message());
  return convert_bytes(*bytes, format);
}

std::unique_ptr<OfficePdfConverter> make_office_pdf_converter() {
  return std::make_unique<HeadlessSuiteConverter>();
}

std::size_t sweep_abandoned_office_scratch() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kScratchPrefix)) continue;
    // "tarvo-office-<pid>-XXXXXX"; a name without an id is not told apart from another program's: it stays.
    const std::string_view rest = std::string_view(name).substr(kScratchPrefix.size());
    const std::size_t dash = rest.find('-');
    // An id has at most nine digits, so the largest, 999999999, still fits an int. A dash at 0
    // means that the id is empty.
    if (dash == 0 || dash == std::string_view::npos || dash > 9) continue;
    int pid = 0;
    bool digits = true;
    for (const char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9') digits = false;
      else pid = pid * 10 + (c - '0');
    }
    // An id since taken over by an unrelated process also keeps the folder; it then waits for a
    // later sweep.
    if (!digits || platform::process_is_running(pid)) continue;
    if (!platform::is_own_folder(it->path())) continue;
    // A code of its own, so that a folder which cannot be removed does not end the walk, whose
    // condition tests ec.
    std::error_code gone;
    if (fs::remove_all(it->path(), gone) != static_cast<std::uintmax_t>(-1) && !gone) ++removed;
  }
  return removed;
}

}  // namespace tarvo::documents
