#pragma once
// The secret values the program holds (API keys, bot and app tokens and secrets, MCP environment values and
// headers, cloud tokens and session keys, the pairing token), remembered where they are read or set, so that
// every text the redactor masks loses them by value whatever form surrounds them: as they are, in upper or
// lower case, escaped at any depth (JSON's "\uHHHH" behind any run of backslashes, "\xHH", "\u{H}", octal),
// %-encoded at any depth ("%uHHHH" too), as hex digits, in base64 (either alphabet, at any of the three
// alignments a longer text puts them at, glued after any character, of the value's UTF-8 or UTF-16 bytes,
// of base64 again, of a gzip, zlib, raw deflate, bzip2 or xz stream or a zip member, layers within layers),
// as HTML entities, in UTF-16 (either byte order), cut by a line break, a blank or an invisible character,
// or split across two joined strings.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::logging::redact {

// Remembers `value` for the life of the process. Values too short or too plain to tell from ordinary words
// (fewer than 8 bytes, or white space in them, or a JSON text) are not remembered.
void remember_secret(std::string_view value);
// Whether `value` is one `remember_secret` keeps.
bool is_rememberable_secret(std::string_view value);
// Whether a named setting's value (an environment variable a user gives a server) is a secret: its name
// names one (key, token, secret, password, credential, auth, cookie, session, private ...), or the value
// has a secret's shape (a credential form the redaction rules know, a long token of high entropy). A
// locale, a plain URL, a folder, a number or an option is not.
bool is_secret_setting(std::string_view name, std::string_view value);
// Remembers `value` when it is a secret setting, and the password of a URL it is in any case.
void remember_secret_setting(std::string_view name, std::string_view value);
// Forgets every remembered value (tests and fuzzing start from none).
void forget_remembered_secrets();

// `text` with every spelling of a remembered value replaced by `mask`, nothing else changed: for a text sent
// whole (a diagnostics upload) whose parts were masked when they were written.
std::string mask_remembered_secrets(std::string_view text, std::string_view mask = "[REDACTED]");

// `text` with each range replaced by `mask`: ranges that overlap or touch become one, an empty one still
// receives the mask.
std::string apply_masks(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>> ranges,
                        std::string_view mask);

// The byte ranges of `text` that spell a remembered value.
void add_remembered_secret_ranges(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out);

}  // namespace tarvo::logging::redact
