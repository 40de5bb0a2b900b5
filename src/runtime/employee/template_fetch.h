#pragma once
// Downloading one employee template snapshot: GET with a total time limit, the status, the body's SHA-256
// against the expected text (any case; empty skips the check) and the snapshot's strict reading.
#include <chrono>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_client.h"
#include "runtime/employee/template_store.h"

namespace tarvo::runtime::employee {

inline constexpr std::chrono::milliseconds kTemplateFetchLimit{20000};

// Failures, outermost: "GET " + url, "package HTTP " + status + " from " + url, "reading body from " + url,
// "sha256 mismatch for " + url + ": expected " + expected + ", got " + actual, "parsing snapshot from " +
// url.
async::Task<Result<TemplateSnapshot>> fetch_template_snapshot(
    net::HttpClient client, std::string url, std::string expected_sha256,
    std::chrono::milliseconds limit = kTemplateFetchLimit);

// The same with the 20-second limit, under the name the catalog callers use.
async::Task<Result<TemplateSnapshot>> download_template_snapshot(net::HttpClient client, std::string url,
                                                                 std::string expected_sha256);

}  // namespace tarvo::runtime::employee
