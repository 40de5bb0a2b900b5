#pragma once
// Named fields of a log record and the "fields text" they make: the message, then name=value pairs.
//
//   TLOG_INFO("app_lib::web_api", "web API ready", field("port", 18891));   ->  web API ready port=18891
//
// Values: texts are written as they are; numbers and booleans plainly (a float always shows a fraction, 1.0);
// errors, paths and any other value known only through its formatted form are written in their debug form,
// quoted and escaped ("a \"b\"\n"). debug(x) forces the quoted form, display(x) the plain one.
// Field names "message" (replaces the text so far), "log.target" and "log.line" (override the record's
// target and line) are special; any other name beginning "log." is ignored.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "common/result.h"

namespace tarvo::logging {

template <class T>
struct Field {
  std::string_view name;
  const T& value;
};

// The value is referenced, not copied: a field lives only for the log statement that names it.
template <class T>
Field<T> field(std::string_view name, const T& value) {
  return Field<T>{name, value};
}

template <class T>
struct DebugValue {
  const T& value;
};
template <class T>
struct DisplayValue {
  const T& value;
};
template <class T>
DebugValue<T> debug(const T& value) {
  return DebugValue<T>{value};
}
template <class T>
DisplayValue<T> display(const T& value) {
  return DisplayValue<T>{value};
}

namespace detail {

using Buffer = fmt::memory_buffer;

template <class T>
struct is_field : std::false_type {};
template <class T>
struct is_field<Field<T>> : std::true_type {};
template <class T>
inline constexpr bool is_field_v = is_field<std::remove_cvref_t<T>>::value;

template <class T>
struct is_debug_value : std::false_type {};
template <class T>
struct is_debug_value<DebugValue<T>> : std::true_type {};
template <class T>
struct is_display_value : std::false_type {};
template <class T>
struct is_display_value<DisplayValue<T>> : std::true_type {};

// Writes `text` between double quotes with quotes, backslashes and control characters escaped.
void append_quoted(Buffer& out, std::string_view text);
// Shortest round-trip form that always shows it is a float: 3.0, 0.25, 1e-7, inf, NaN.
void append_float(Buffer& out, double value);

inline void append_text(Buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

template <class T>
void append_display(Buffer& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_text(out, std::string_view(value));
  } else if constexpr (std::is_same_v<U, Error>) {
    append_text(out, value.full_text());
  } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
    append_text(out, value.string());
  } else {
    fmt::format_to(fmt::appender(out), "{}", value);
  }
}

template <class T>
void append_debug(Buffer& out, const T& value) {
  Buffer plain;
  append_display(plain, value);
  append_quoted(out, std::string_view(plain.data(), plain.size()));
}

template <class T>
void append_value(Buffer& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (is_debug_value<U>::value) {
    append_debug(out, value.value);
  } else if constexpr (is_display_value<U>::value) {
    append_display(out, value.value);
  } else if constexpr (std::is_same_v<U, bool>) {
    append_text(out, value ? "true" : "false");
  } else if constexpr (std::is_same_v<U, char>) {
    out.push_back(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_text(out, std::string_view(value));
  } else if constexpr (std::is_integral_v<U>) {
    fmt::format_to(fmt::appender(out), "{}", value);
  } else if constexpr (std::is_floating_point_v<U>) {
    append_float(out, static_cast<double>(value));
  } else {
    append_debug(out, value);
  }
}

// The fields text of one record being built, with the overrides that special fields carry.
struct FieldsText {
  Buffer text;
  std::optional<std::string> target;
  std::optional<std::int64_t> line;

  template <class T>
  void add(std::string_view name, const T& value) {
    using U = std::remove_cvref_t<T>;
    if (name == "message") {
      text.clear();
      append_value(text, value);
    } else if (name == "log.target") {
      if constexpr (std::is_convertible_v<const T&, std::string_view>)
        target.emplace(std::string_view(value));
    } else if (name == "log.line") {
      if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>)
        line = static_cast<std::int64_t>(value);
    } else if (name.substr(0, 4) == "log.") {
      // other facade metadata (module path, file) is not written
    } else {
      if (text.size() != 0) text.push_back(' ');
      append_text(text, name);
      text.push_back('=');
      append_value(text, value);
    }
  }

  std::string_view view() const { return std::string_view(text.data(), text.size()); }
};

// The format string type for a statement's arguments: it checks only the arguments that are not fields.
template <class T>
struct format_string_of;
template <class... T>
struct format_string_of<std::tuple<T...>> {
  using type = fmt::format_string<T...>;
};
template <class... A>
struct message_format {
  using args = decltype(std::tuple_cat(
      std::declval<std::conditional_t<is_field_v<A>, std::tuple<>, std::tuple<A>>>()...));
  using type = typename format_string_of<args>::type;
};

template <class A>
auto message_arg(A& a) {
  if constexpr (is_field_v<A>) {
    return std::tuple<>();
  } else {
    return std::tuple<A&>(a);
  }
}

template <class A>
void add_if_field(FieldsText& out, A& a) {
  if constexpr (is_field_v<A>) out.add(a.name, a.value);
}

}  // namespace detail

// Format string of a log statement: `{}` placeholders for the leading non-field arguments.
template <class... A>
using log_format = typename detail::message_format<A...>::type;

namespace detail {

// The message formatted from the non-field arguments, then the fields in order.
template <class... A>
void build_fields_text(FieldsText& out, fmt::string_view format, A&... args) {
  auto message_args = std::tuple_cat(message_arg(args)...);
  Buffer message;
  std::apply(
      [&](auto&... m) { fmt::vformat_to(fmt::appender(message), format, fmt::make_format_args(m...)); },
      message_args);
  out.add("message", std::string_view(message.data(), message.size()));
  (add_if_field(out, args), ...);
}

}  // namespace detail
}  // namespace tarvo::logging
