/*
 * Builds client TLS contexts from the system's certificates plus those the environment names, and
 * shares one context per pair of settings. The settings are read at each call, so a changed
 * environment leads to another context.
 */
#include "net/tls_trust.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include <openssl/x509.h>
#include <boost/system/error_code.hpp>

namespace tarvo::net {

namespace ssl = boost::asio::ssl;

std::pair<std::string, std::string> tls_trust_settings() {
  const char* file_env = std::getenv("SSL_CERT_FILE");
  const char* dir_env = std::getenv("SSL_CERT_DIR");
  return {file_env ? file_env : "", dir_env ? dir_env : ""};
}

std::shared_ptr<ssl::context> make_trusting_tls_context(const std::pair<std::string, std::string>& settings) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // Locations that cannot be loaded are skipped: the context then trusts fewer issuers, and
  // verification fails later instead of here.
  boost::system::error_code ignored;
  ctx->load_verify_file(X509_get_default_cert_file(), ignored);
  ctx->add_verify_path(X509_get_default_cert_dir(), ignored);
  if (!settings.first.empty()) ctx->load_verify_file(settings.first, ignored);
  std::string_view dirs = settings.second;
  // A colon-separated list; "/a::/b" adds "/a" and "/b" and skips the empty entry.
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    if (!dir.empty()) ctx->add_verify_path(std::string(dir), ignored);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

std::shared_ptr<ssl::context> system_trust_tls_context() {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<ssl::context>> cache;
  auto key = tls_trust_settings();
  // Held while the context is built, so simultaneous first callers build it once and the others
  // wait.
  std::lock_guard lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto ctx = make_trusting_tls_context(key);
  cache.emplace(std::move(key), ctx);
  return ctx;
}

}  // namespace tarvo::net
