/*
 * Gives each stage its own small error struct, made of a kind to branch on and text to show, and
 * one class that unites them for the callers above. Lower-level errors convert into
 * RuntimeManagerError implicitly, which fixes the message at that moment. Install and fetch errors
 * also stay reachable as values, while dependency and health-check errors survive as kind and
 * message alone.
 */
#pragma once
// The error values of the managed runtimes. Every value carries plain texts only: a failure of another
// component survives as its message, and each message is English, lower case, without a full stop.
#include <cstdint>
#include <string>
#include <utility>

namespace tarvo::runtime::managed_runtimes {

// Unlike the structs below, this one adds no prefix by kind: whoever creates it must write the
// complete sentence into text.
struct RuntimeManifestError {
  enum class Kind {
    InvalidJson,
    MissingArtifact,
    InvalidSha256,
    MissingRuntimes,
    MissingPlatforms,
    UntrustedArtifactUrl,
    InvalidArtifactSize,
    UnsupportedArchiveFormat,
  };
  Kind kind;
  std::string text;  // the whole message
  const std::string& message() const { return text; }
};

// The factories take the bare cause; message() puts the prefix for the kind in front. Passing text
// that already came from message() would therefore print the prefix twice.
struct RuntimeInstallError {
  enum class Kind { Io, InvalidPath, PayloadMissing, SmokeTestFailed };
  Kind kind;
  std::string text;  // the carried text

  static RuntimeInstallError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static RuntimeInstallError invalid_path(std::string t) { return {Kind::InvalidPath, std::move(t)}; }
  static RuntimeInstallError payload_missing(std::string t) { return {Kind::PayloadMissing, std::move(t)}; }
  static RuntimeInstallError smoke_test_failed(std::string t) { return {Kind::SmokeTestFailed, std::move(t)}; }
  std::string message() const;
};

struct RuntimeArtifactFetchError {
  enum class Kind { Io, Manifest, UnsupportedSource, UntrustedUrl, Network };
  Kind kind;
  std::string text;

  static RuntimeArtifactFetchError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static RuntimeArtifactFetchError manifest(std::string t) { return {Kind::Manifest, std::move(t)}; }
  static RuntimeArtifactFetchError unsupported_source(std::string t) { return {Kind::UnsupportedSource, std::move(t)}; }
  static RuntimeArtifactFetchError untrusted_url(std::string t) { return {Kind::UntrustedUrl, std::move(t)}; }
  static RuntimeArtifactFetchError network(std::string t) { return {Kind::Network, std::move(t)}; }
  std::string message() const;
};

// The kind decides which field counts: message() reads detail for Failed and millis for TimedOut,
// and runtime for both.
struct RuntimeHealthCheckError {
  enum class Kind { Failed, TimedOut };
  Kind kind;
  std::string runtime;
  std::string detail;         // Failed
  std::uint64_t millis = 0;   // TimedOut
  std::string message() const;
};

struct RuntimeDependencyError {
  enum class Kind { NotAbsolute, Missing, ResolverUnavailable };
  Kind kind;
  std::string name;  // the fixed label (NotAbsolute, Missing)
  std::string text;  // the path, or the resolver's text
  std::string message() const;
};
std::string fmt_runtime_dependency_error(const RuntimeDependencyError& error);

// The wrapping constructors are deliberately usable as conversions, so a function returning this
// type can pass on a lower-level error as it is.
class RuntimeManagerError {
 public:
  enum class Kind { Install, Dependency, HealthCheck, ArtifactFetch, ManifestNotConfigured, OperationInProgress };
  // message_ is declared before install_, so it is built from e before e is moved away. Swapping
  // the two fields would build the message from a moved-from value; the fetch constructor relies
  // on the same order.
  RuntimeManagerError(RuntimeInstallError e) : kind_(Kind::Install), message_(e.message()), install_(std::move(e)) {}
  RuntimeManagerError(const RuntimeDependencyError& e) : kind_(Kind::Dependency), message_(e.message()) {}
  RuntimeManagerError(const RuntimeHealthCheckError& e) : kind_(Kind::HealthCheck), message_(e.message()) {}
  RuntimeManagerError(RuntimeArtifactFetchError e)
      : kind_(Kind::ArtifactFetch), message_(e.message()), fetch_(std::move(e)) {}
  static RuntimeManagerError manifest_not_configured();
  static RuntimeManagerError operation_in_progress(const std::string& id);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The wrapped value of an Install or ArtifactFetch error.
  const RuntimeInstallError* install() const { return kind_ == Kind::Install ? &install_ : nullptr; }
  // Points into this object, so it is valid no longer than the error itself; null for every other
  // kind.
  const RuntimeArtifactFetchError* fetch() const { return kind_ == Kind::ArtifactFetch ? &fetch_ : nullptr; }

 private:
  RuntimeManagerError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  // Both wrapped values exist in every error. For other kinds they hold these empty Io fillers,
  // which install() and fetch() hide by checking kind_.
  RuntimeInstallError install_{RuntimeInstallError::Kind::Io, {}};
  RuntimeArtifactFetchError fetch_{RuntimeArtifactFetchError::Kind::Io, {}};
};

}  // namespace tarvo::runtime::managed_runtimes
