#pragma once
// A second process of the system over the same data home: this test program started again with
// --gtest_filter=SessionKey.PeerProcessRole and the role in its environment. Roles:
//   "device"  creates a manager and answers its device id;
//   "renew"   creates a manager, restores the stored login and answers get_session_key's key (or "error:
//   ...").
#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace tarvo::auth::testing {

inline constexpr const char* kPeerRoleVar = "TARVO_AUTH_PEER_ROLE";
inline constexpr const char* kPeerHomeVar = "TARVO_AUTH_PEER_HOME";
inline constexpr const char* kPeerUrlVar = "TARVO_AUTH_PEER_URL";
inline constexpr const char* kPeerOutVar = "TARVO_AUTH_PEER_OUT";

struct PeerAnswer {
  bool ran = false;  // the child ran its role and wrote an answer
  std::string answer;
  std::string diagnostics;  // the child's output, for failure messages
};

// Runs one role to its end (blocking) and returns what it answered.
PeerAnswer run_peer(const std::string& role, const std::filesystem::path& data_home,
                    const std::string& tenant_url);

// The role of the current process, when it was started as a peer ("" otherwise).
std::string peer_role();
// Carries out the role of this process and writes its answer.
void act_as_peer();

}  // namespace tarvo::auth::testing
