/*
 * Carries out one conversion inside the child process: reads a JSON request from stdin, converts
 * the named file, publishes the PDF and writes a JSON answer to stdout. Problems with the request
 * or the conversion travel as an error text in ConverterResponse, so the host still gets an answer
 * it can parse. The PDF is in place before the answer is written, which lets the host look for it
 * as soon as the child has ended.
 */
#include "documents/office_converter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_record.h"
#include "common/uuid.h"
#include "documents/office_pdf_converter.h"
#include "documents/pptx_color.h"

namespace tarvo::documents {

namespace fs = std::filesystem;

namespace {

struct ConverterRequest {
  std::string input_path;
  std::string output_path;
  static auto json_record() {
    return record("ConverterRequest", field("inputPath", &ConverterRequest::input_path),
                  field("outputPath", &ConverterRequest::output_path))
        .accept_array();
  }
};

std::string errno_text(int code) { return std::generic_category().message(code); }

// Reads until end of input or until the buffer is full, since a pipe may deliver the request in
// pieces. Input beyond the limit is cut off here without an error. A read interrupted by a signal
// is repeated.
Result<std::string> read_limited(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t done = 0;
  while (done < limit) {
    const ssize_t got = ::read(fd, bytes.data() + done, limit - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno_text(errno));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// Only `a` is lowered, so `b` must be given in lower case: ("PPTX", "pptx") is true, ("pptx",
// "PPTX") is false.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// A PPTX is loaded into memory so that its colours can be normalized before conversion; other
// formats are handed to the converter by path.
Result<OfficePdf> convert(const fs::path& input, OfficePdfConverter& converter) {
  const auto ext = office_file_extension(input);
  if (!ext || !ascii_iequals(*ext, "pptx")) return converter.convert_path(input);
  std::ifstream in(input, std::ios::binary);
  std::error_code ec;
  // On POSIX a directory can be opened for reading and fails only at the read, so it is tested for
  // by itself to give a clear cause.
  if (fs::is_directory(input, ec)) return fail("Cannot read PPTX for preview: " + errno_text(EISDIR));
  if (!in) return fail("Cannot read PPTX for preview: " + errno_text(errno));
  std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("Cannot read PPTX for preview: " + errno_text(errno));
  auto normalized = normalize_pptx_colors(package);
  if (!normalized) return fail(normalized.error().message());
  package.clear();
  package.shrink_to_fit();
  return converter.convert_bytes(*normalized, OfficeFormat::pptx);
}

// The PDF stands at `target` whole or not at all: written beside it under a temporary name, then renamed.
Status publish_pdf(const fs::path& folder, const fs::path& target, std::string_view pdf) {
  // The temporary file must lie in the target's own folder, because a rename replaces a file
  // atomically only within one file system. The random name keeps simultaneous conversions into
  // the same folder apart.
  const fs::path temp = folder / (".preview-" + Uuid::new_v4().to_string() + ".tmp");
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return fail("Cannot write preview PDF: " + errno_text(errno));
  const std::size_t written = pdf.empty() ? 0 : std::fwrite(pdf.data(), 1, pdf.size(), f);
  // Saved at once, since the later calls may overwrite errno. A failed flush replaces it, and a
  // failed close does so only if the flush succeeded. Buffered bytes may reach the disk only in
  // those two steps, so a full fwrite alone proves nothing.
  int code = errno;
  const bool flushed = std::fflush(f) == 0;
  if (!flushed) code = errno;
  const bool closed = std::fclose(f) == 0;
  if (!closed && flushed) code = errno;
  std::error_code ec;
  if (written != pdf.size() || !flushed || !closed) {
    fs::remove(temp, ec);
    return fail("Cannot write preview PDF: " + errno_text(code));
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail("Cannot finalize preview PDF: " + ec.message());
  }
  return {};
}

ConverterResponse failure(std::string message) { return ConverterResponse{{}, std::move(message)}; }

}  // namespace

ConverterResponse answer_office_conversion_request(std::string_view request_text,
                                                   OfficePdfConverter& converter) {
  auto request = from_json_text<ConverterRequest>(request_text);
  if (!request) return failure("Invalid conversion request: " + request.error().message());
  const fs::path output(request->output_path);
  // Refuses an empty path and a bare root: "/" has a root but an empty relative part, so it names
  // no file.
  if (output.empty() || (output.has_root_path() && output.relative_path().empty()))
    return failure("Invalid preview output path");
  // A bare file name has the empty parent: the working directory.
  const fs::path parent = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return failure("Cannot create preview cache: " + ec.message());

  auto converted = convert(fs::path(request->input_path), converter);
  if (!converted) return failure(converted.error().message());
  if (auto published = publish_pdf(parent, output, converted->pdf); !published)
    return failure(published.error().message());

  ConverterResponse response;
  // Keeps the first of equal warnings in their order: "a", "b", "a" becomes "a", "b".
  for (auto& warning : converted->warnings) {
    if (std::find(response.warnings.begin(), response.warnings.end(), warning) == response.warnings.end())
      response.warnings.push_back(std::move(warning));
  }
  return response;
}

// Both members are written in either case, and an error empties the warnings:
// {"warnings":[],"error":"text"} or {"warnings":["x"],"error":null}.
std::string converter_response_json(const ConverterResponse& response) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["warnings"] =
      response.error ? nlohmann::ordered_json::array() : nlohmann::ordered_json(response.warnings);
  answer["error"] =
      response.error ? nlohmann::ordered_json(*response.error) : nlohmann::ordered_json(nullptr);
  return to_json_text(answer);
}

int run_office_preview_converter() {
  ConverterResponse response;
  auto request = read_limited(STDIN_FILENO, kConverterRequestLimit);
  if (!request) {
    response = failure("Cannot read conversion request: " + request.error().message());
  } else {
    auto converter = make_office_pdf_converter();
    response = answer_office_conversion_request(*request, *converter);
  }
  const std::string answer = converter_response_json(response);
  // A host that went away makes the write fail (status 1) instead of ending the process by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  // A pipe may take only part of the answer, so writing resumes after the bytes already accepted.
  while (done < answer.size()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, answer.data() + done, answer.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return 1;
    done += static_cast<std::size_t>(wrote);
  }
  // Status 1 also follows a failed conversion whose answer was delivered in full.
  return response.error ? 1 : 0;
}

}  // namespace tarvo::documents
