#pragma once
// Serving the files behind preview capabilities: on the loopback preview server ("/preview/{id}/{*path}")
// and on the web API's "/api/v1/previews/{id}/{*path}". Every failure is the same bare 404, so a caller
// cannot tell an unknown id from a refused path or an unreadable file.
#include <memory>
#include <string>
#include <string_view>

#include "common/async/oneshot.h"
#include "common/async/task_fwd.h"
#include "net/http_server.h"

namespace tarvo::documents {

class PreviewCapabilityRegistry;

inline constexpr const char* kLoopbackPreviewRoute = "/preview/{capability}/{*path}";

// The content type of a served file by its (ASCII lower-cased) last extension.
std::string_view preview_content_type(std::string_view extension);

// Whether a requested relative path may be looked up at all: not empty, no root, drive or UNC prefix, no
// ".." component ("/" and "\" both separate).
bool preview_relative_path_allowed(std::string_view path);

// The answer for one request: `capability` and `path` already percent-decoded. A 200 carries the file
// with "no-store" and any-origin CORS; HEAD the same headers without the body. Pages and images that can
// run scripts are sandboxed into an opaque origin, so they cannot call the API with its own origin.
async::Task<net::ServerResponse> serve_preview_resource(std::shared_ptr<PreviewCapabilityRegistry> registry,
                                                        std::string method, std::string capability,
                                                        std::string path);

// The loopback server over an already bound listener, until `stop` is sent or its sender is dropped; a
// graceful stop lets requests in flight finish. Failures are logged, never returned.
async::Task<void> run_preview_resource_server(async::OneshotReceiver<bool> stop, net::TcpListener listener,
                                              std::shared_ptr<PreviewCapabilityRegistry> registry);

}  // namespace tarvo::documents
