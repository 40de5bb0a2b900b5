#pragma once
// A channel registration's state as a poll answers it, whichever way the platform registers.
namespace tarvo::connector::im::shared {

// "waiting", "success", "fail", "expired", "unknown".
enum class RegistrationState { Waiting, Success, Fail, Expired, Unknown };
const char* registration_state_text(RegistrationState state);

}  // namespace tarvo::connector::im::shared
