/*
 * Opens a path, or shows it in a file manager, by starting an outside program and waiting for it
 * to end. Both entry points first look for an override program in the environment, which gets a
 * verb and the path, and whose result is final. Without one, opening goes to xdg-open, and
 * revealing tries a D-Bus call before falling back to it.
 */
#include "platform/shell_open.h"

#include <string>
#include <vector>

#include "common/percent_coding.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace tarvo::platform {

namespace fs = std::filesystem;

namespace {

// The status the shell gives a program it cannot start.
constexpr int kNotStarted = 127;

Status run(const std::string& program, std::vector<std::string> args) {
  Command cmd(program);
  cmd.args(std::move(args)).set_stdin(Stdio::discard).set_stdout(Stdio::discard).set_stderr(Stdio::discard);
  auto child = cmd.spawn();
  if (!child) return fail(Error::os(child.error().full_text(), kNotStarted));
  auto status = child->wait();
  if (!status) return fail(Error::os(status.error().full_text(), kNotStarted));
  if (!status->success())
    return fail(Error::os(program + " ended with status " + std::to_string(status->code), status->code));
  return {};
}

// A path byte a file URI writes as it is: the separators and the unreserved bytes.
bool is_file_uri_plain(unsigned char c) { return c == '/' || is_url_unreserved(c); }

// A comma becomes %2C, which reveal_path needs: dbus-send splits an array argument at commas, so a
// raw one would break the path in two.
std::string file_uri(const fs::path& path) {
  return "file://" + percent_encode(path.string(), {.keep = is_file_uri_plain});
}

}  // namespace

Status open_path(const fs::path& path) {
  if (auto opener = env_var("TARVO_OPENER_PROGRAM")) return run(*opener, {"open", path.string()});
  return run("xdg-open", {path.string()});
}

Status reveal_path(const fs::path& path) {
  if (auto opener = env_var("TARVO_OPENER_PROGRAM")) return run(*opener, {"reveal", path.string()});
  if (env_var("DBUS_SESSION_BUS_ADDRESS") && find_program("dbus-send", env_var("PATH"))) {
    auto shown = run("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                   "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                   "array:string:" + file_uri(path), "string:"});
    if (shown) return shown;
  }
  // The fallback opens the containing folder; a failure of the D-Bus call itself is not reported.
  return run("xdg-open", {path.parent_path().string()});
}

}  // namespace tarvo::platform
