#pragma once
// HttpHeaders: an ordered list of header fields with case-insensitive names. A name may occur several
// times (Set-Cookie, Vary); get() gives the first value, get_all() every value in order.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::net {

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping earlier ones of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of this name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

  // "name: value" lines for logs, with the values of sensitive fields masked.
  std::string to_log_text() const;

 private:
  std::vector<Field> fields_;
};

bool header_name_equals(std::string_view a, std::string_view b);

// Authorization, cookies, API keys and tokens: values that must never reach a log.
bool is_sensitive_header(std::string_view name);

}  // namespace tarvo::net
