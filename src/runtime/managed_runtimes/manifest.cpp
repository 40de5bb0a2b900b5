/*
 * Turns the text of a runtime manifest into a checked RuntimeManifest and finds the artifact for a
 * runtime and platform in it. Text passes through three stages: StrictSax builds a JSON tree,
 * Reader and the read functions copy that tree into the structs, and validate_runtime_manifest
 * judges the values. A stage runs only if the one before it succeeded. Failures of the first two
 * come back as InvalidJson, while validation reports kinds of its own. Platform keys are compared
 * as plain strings, so runtime_platform_key has to match the spelling used in the manifest.
 */
#include "runtime/managed_runtimes/manifest.h"
#include "runtime/managed_runtimes/checksum.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::runtime::managed_runtimes {

using nlohmann::json;

std::string_view runtime_platform_name(RuntimePlatform p) {
  switch (p) {
    case RuntimePlatform::DarwinArm64: return "DarwinArm64";
    case RuntimePlatform::DarwinX64: return "DarwinX64";
    case RuntimePlatform::WindowsX64: return "WindowsX64";
    case RuntimePlatform::LinuxX64: return "LinuxX64";
  }
  // Reached only for a value outside the enumerators. With no default label, the compiler can warn
  // when a new enumerator has no case.
  return "LinuxX64";
}

std::string_view runtime_platform_key(RuntimePlatform p) {
  switch (p) {
    case RuntimePlatform::DarwinArm64: return "darwin-arm64";
    case RuntimePlatform::DarwinX64: return "darwin-x64";
    case RuntimePlatform::WindowsX64: return "win32-x64";
    case RuntimePlatform::LinuxX64: return "linux-x64";
  }
  return "linux-x64";
}

// A constant, so the resolver's install paths and its readiness check always use the LinuxX64
// layout.
RuntimePlatform host_runtime_platform() { return RuntimePlatform::LinuxX64; }

namespace {

RuntimeManifestError manifest_error(RuntimeManifestError::Kind kind, std::string text) {
  return {kind, std::move(text)};
}

RuntimeManifestError invalid_json(const std::string& text) {
  return manifest_error(RuntimeManifestError::Kind::InvalidJson, "invalid runtime manifest json: " + text);
}

// Builds the document like nlohmann's own parser, but refuses a key given twice in one object, except in
// the two maps (`runtimes` and each runtime's `platforms`), where the later entry replaces the earlier one.
class StrictSax : public nlohmann::json_sax<json> {
 public:
  explicit StrictSax(json& root) : root_(root) {}
  std::optional<std::string> error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  // JSON text has no binary values; the override is here because the interface declares it pure
  // virtual.
  bool binary(binary_t&) override { return put(json()); }
  bool start_object(std::size_t) override {
    if (!put(json::object())) return false;
    // The push has to follow put, which has just left last_ pointing at the stored object.
    // is_map_here runs before the frame is added, so it sees only the enclosing containers.
    frames_.push_back({last_, {}, {}, is_map_here()});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // For a map the test stops before the insert, so its key set stays empty and repeats pass. In
    // a record, a second "version" makes insert report false, and returning false ends the parse
    // without a call to parse_error.
    if (!f.is_map && !f.keys.insert(k).second) {
      error = "duplicate field `" + k + "`";
      return false;
    }
    f.key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!put(json::array())) return false;
    frames_.push_back({last_, {}, {}, false});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error) error = ex.what();
    return false;
  }

 private:
  // One object or array that is still open. The value pointer stays valid for the frame's life,
  // because a parent array gets no new element until the child inside it has closed.
  struct Frame {
    json* value;
    std::set<std::string> keys;
    std::string key;
    bool is_map;
  };
  // A new object is a map when it is the root's `runtimes` or a runtime's `platforms`.
  bool is_map_here() const {
    // At the opening brace of "platforms" in {"runtimes":{"node":{"platforms":{ three frames are
    // open: the root, the runtimes map and the node record. An object with either name at another
    // depth stays a strict record.
    if (frames_.size() == 1) return frames_[0].key == "runtimes";
    if (frames_.size() == 3) return frames_[1].is_map && frames_[2].key == "platforms";
    return false;
  }
  bool put(json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
      return true;
    }
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      last_ = &f.value->back();
    } else {
      // A new key first gets a null, which the assignment fills. A repeated map key has its whole
      // earlier value replaced, so {"node":A,"node":B} leaves B with nothing merged in from A.
      json& slot = (*f.value)[f.key];
      slot = std::move(v);
      last_ = &slot;
    }
    return true;
  }
  json& root_;
  json* last_ = nullptr;
  std::vector<Frame> frames_;
};

std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

// Typed access to the JSON tree that keeps the first error. A false result means the error is set,
// and the caller has to stop and pass the failure up.
struct Reader {
  std::optional<std::string> error;

  // Returns null for an absent field and records an error only if it was required. A field holding
  // JSON null still yields a pointer, so callers test is_null themselves.
  const json* field(const json& obj, const char* name, bool required) {
    auto it = obj.find(name);
    if (it == obj.end()) {
      if (required && !error) error = std::string("missing field `") + name + "`";
      return nullptr;
    }
    return &*it;
  }
  bool wrong(const json& v, const char* expected) {
    if (!error) error = "invalid type: " + type_name(v) + ", expected " + expected;
    return false;
  }
  bool text(const json& obj, const char* name, std::string& out) {
    const json* v = field(obj, name, true);
    if (!v) return false;
    if (!v->is_string()) return wrong(*v, "a string");
    out = v->get<std::string>();
    return true;
  }
  // Absent and null both succeed and leave `out` untouched, whereas text() refuses both.
  bool opt_text(const json& obj, const char* name, std::optional<std::string>& out) {
    const json* v = field(obj, name, false);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return wrong(*v, "a string");
    out = v->get<std::string>();
    return true;
  }
  bool object(const json& v, const char* what) {
    if (v.is_object()) return true;
    return wrong(v, what);
  }
};

bool read_artifact(Reader& r, const json& v, RuntimeArtifact& out) {
  if (!r.object(v, "struct RuntimeArtifact")) return false;
  if (!r.text(v, "url", out.url) || !r.text(v, "sha256", out.sha256)) return false;
  if (const json* s = r.field(v, "sizeBytes", false); s && !s->is_null()) {
    // The parser holds a non-negative literal as unsigned and a negative one as signed. 1024
    // passes; -1 is reported as an invalid value; 1.5, or an integer too large for 64 bits, is
    // held as a float and reported as an invalid type.
    if (!s->is_number_unsigned() && !(s->is_number_integer() && s->get<std::int64_t>() >= 0)) {
      if (s->is_number_integer()) {
        r.error = "invalid value: integer `" + s->dump() + "`, expected u64";
        return false;
      }
      return r.wrong(*s, "u64");
    }
    out.size_bytes = s->get<std::uint64_t>();
  }
  return r.opt_text(v, "archiveFormat", out.archive_format);
}

// Fields not named here are ignored. On failure `m` may be partly filled, so the caller has to
// discard it.
bool read_manifest(Reader& r, const json& v, RuntimeManifest& m) {
  if (!r.object(v, "struct RuntimeManifest")) return false;
  if (!r.text(v, "bundleVersion", m.bundle_version)) return false;
  if (!r.opt_text(v, "channel", m.channel) || !r.opt_text(v, "minimumAppVersion", m.minimum_app_version) ||
      !r.opt_text(v, "defaultProvider", m.default_provider) || !r.text(v, "source", m.source))
    return false;
  if (const json* rb = r.field(v, "rollback", false); rb && !rb->is_null()) {
    if (!r.object(*rb, "struct RuntimeRollback")) return false;
    RuntimeRollback roll;
    if (!r.text(*rb, "bundleVersion", roll.bundle_version) || !r.opt_text(*rb, "reason", roll.reason)) return false;
    m.rollback = roll;
  }
  // An absent list stays empty, but null is refused here because it is not an array, unlike the
  // optional strings above.
  if (const json* mirrors = r.field(v, "mirrors", false)) {
    if (!mirrors->is_array()) return r.wrong(*mirrors, "a sequence");
    for (const auto& e : *mirrors) {
      if (!e.is_string()) return r.wrong(e, "a string");
      m.mirrors.push_back(e.get<std::string>());
    }
  }
  const json* runtimes = r.field(v, "runtimes", true);
  if (!runtimes || !r.object(*runtimes, "a map")) return false;
  for (const auto& [name, spec_v] : runtimes->items()) {
    if (!r.object(spec_v, "struct RuntimeSpec")) return false;
    RuntimeSpec spec;
    if (!r.text(spec_v, "version", spec.version)) return false;
    const json* platforms = r.field(spec_v, "platforms", true);
    if (!platforms || !r.object(*platforms, "a map")) return false;
    for (const auto& [key, art_v] : platforms->items()) {
      RuntimeArtifact art;
      if (!read_artifact(r, art_v, art)) return false;
      spec.platforms[key] = std::move(art);
    }
    m.runtimes[name] = std::move(spec);
  }
  return true;
}

}  // namespace

bool is_development_manifest_source(std::string_view source) {
  return source == "test-fixture" || source == "unit-test" || source == "local-dev";
}

bool is_absolute_local_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool is_trusted_artifact_url(std::string_view url) {
  if (url.size() < 8 || url.substr(0, 8) != "https://") return false;
  std::string_view rest = url.substr(8);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority == "localhost" || authority == "::1" || authority == "0.0.0.0") return false;
  return authority.substr(0, 4) != "127.";
}

// Stops at the first failure. Runtimes and platforms are visited in sorted key order, not in text
// order, so that order decides which of several faults is reported.
ManifestResult<void> validate_runtime_manifest(const RuntimeManifest& m) {
  using K = RuntimeManifestError::Kind;
  if (m.runtimes.empty()) return tl::unexpected(manifest_error(K::MissingRuntimes, "runtime manifest must include runtimes"));
  const bool dev = is_development_manifest_source(m.source);
  for (const auto& [name, spec] : m.runtimes) {
    if (spec.platforms.empty())
      return tl::unexpected(manifest_error(K::MissingPlatforms, "runtime manifest must include platforms for " + name));
    for (const auto& [key, art] : spec.platforms) {
      if (!is_sha256_hex(art.sha256))
        return tl::unexpected(manifest_error(K::InvalidSha256, "invalid sha256 for runtime " + name + ": " + art.sha256));
      const bool local_ok = dev && art.url.size() >= 7 && art.url.compare(0, 7, "file://") == 0 &&
                            is_absolute_local_path(std::string_view(art.url).substr(7));
      if (!local_ok && !is_trusted_artifact_url(art.url))
        return tl::unexpected(manifest_error(
            K::UntrustedArtifactUrl, "untrusted runtime artifact url for " + name + " on " + key + ": " + art.url));
      // The size and the format are checked only when given; leaving them out is valid.
      if (art.size_bytes && *art.size_bytes == 0)
        return tl::unexpected(manifest_error(K::InvalidArtifactSize, "invalid artifact size for runtime " + name + ": 0"));
      if (art.archive_format && *art.archive_format != "tar.gz" && *art.archive_format != "tgz" &&
          *art.archive_format != "zip")
        return tl::unexpected(manifest_error(
            K::UnsupportedArchiveFormat, "unsupported archive format for runtime " + name + ": " + *art.archive_format));
    }
  }
  return {};
}

ManifestResult<RuntimeManifest> deserialize_RuntimeManifest(std::string_view text) {
  json doc;
  StrictSax sax(doc);
  bool ok = false;
  try {
    // The last two arguments make text after the document an error and refuse comments. A false
    // result covers both a syntax error and a repeated key, and sax.error tells which.
    ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return tl::unexpected(invalid_json(ex.what()));
  }
  if (!ok) return tl::unexpected(invalid_json(sax.error.value_or("invalid json")));
  Reader reader;
  RuntimeManifest m;
  if (!read_manifest(reader, doc, m)) return tl::unexpected(invalid_json(reader.error.value_or("invalid manifest")));
  if (auto v = validate_runtime_manifest(m); !v) return tl::unexpected(v.error());
  return m;
}

// The returned pointer leads into `runtimes`, so the map must outlive it and the entry must not be
// removed meanwhile. An unknown runtime and a missing platform give the same MissingArtifact
// error.
ManifestResult<const RuntimeArtifact*> platform_artifact(const std::map<std::string, RuntimeSpec>& runtimes,
                                                         std::string_view runtime, RuntimePlatform platform) {
  const std::string key(runtime_platform_key(platform));
  auto it = runtimes.find(std::string(runtime));
  if (it != runtimes.end()) {
    auto p = it->second.platforms.find(key);
    if (p != it->second.platforms.end()) return &p->second;
  }
  return tl::unexpected(manifest_error(RuntimeManifestError::Kind::MissingArtifact,
                                       "missing runtime artifact for " + std::string(runtime) + " on " + key));
}

}  // namespace tarvo::runtime::managed_runtimes
