/*
 * Turns the error values into the texts that callers log and show. Each message is a fixed prefix
 * chosen by kind followed by the carried text, and RuntimeManagerError copies the finished message
 * when it wraps one of these values.
 */
#include "runtime/managed_runtimes/errors.h"

namespace tarvo::runtime::managed_runtimes {

std::string RuntimeInstallError::message() const {
  switch (kind) {
    case Kind::Io: return "runtime install io error: " + text;
    case Kind::InvalidPath: return "runtime install path is invalid: " + text;
    case Kind::PayloadMissing: return "runtime install payload is missing: " + text;
    case Kind::SmokeTestFailed: return "runtime install smoke test failed: " + text;
  }
  // The switch has no default, so compilers can warn when a new kind lacks a case; this line
  // serves just values outside the enum.
  return text;
}

std::string RuntimeArtifactFetchError::message() const {
  switch (kind) {
    case Kind::Io: return "runtime artifact fetch io error: " + text;
    case Kind::Manifest: return "runtime artifact manifest error: " + text;
    case Kind::UnsupportedSource: return "unsupported runtime artifact source: " + text;
    case Kind::UntrustedUrl: return "untrusted runtime artifact url: " + text;
    case Kind::Network: return "runtime artifact fetch network error: " + text;
  }
  return text;
}

// An expiry prints millis and ignores detail; a plain failure does the reverse. For example,
// runtime "node" with millis 5000 gives "runtime health check timed out for node after 5000ms".
std::string RuntimeHealthCheckError::message() const {
  if (kind == Kind::TimedOut)
    return "runtime health check timed out for " + runtime + " after " + std::to_string(millis) + "ms";
  return "runtime health check failed for " + runtime + ": " + detail;
}

std::string RuntimeDependencyError::message() const {
  switch (kind) {
    case Kind::NotAbsolute: return "runtime dependency " + name + " must be absolute: " + text;
    case Kind::Missing: return "runtime dependency " + name + " is missing: " + text;
    // The name is not printed for this kind, which is why callers may leave it empty.
    case Kind::ResolverUnavailable: return "runtime resolver is unavailable: " + text;
  }
  return text;
}

std::string fmt_runtime_dependency_error(const RuntimeDependencyError& error) { return error.message(); }

// Uses the private kind-and-text constructor, since there is no lower-level value to wrap.
RuntimeManagerError RuntimeManagerError::manifest_not_configured() {
  return {Kind::ManifestNotConfigured,
          "managed runtime manifest is not configured; set VOSTRAND_RUNTIME_MANIFEST_URL or inject a manifest "
          "source"};
}

RuntimeManagerError RuntimeManagerError::operation_in_progress(const std::string& id) {
  return {Kind::OperationInProgress, "managed runtime operation is already in progress: " + id};
}

}  // namespace tarvo::runtime::managed_runtimes
