#pragma once
// The build's version text and the release channel it makes. Low in the build because the cloud clients
// of auth and llm choose their base addresses by the channel.
#include <string_view>

namespace tarvo {

// The build's version text; a pre-release part such as "-beta.2" makes a beta build.
inline constexpr std::string_view kProgramVersion = TARVO_VERSION;

// True when the version's pre-release text, cut at its first ".", is "beta" in any letter case.
bool is_beta_version(std::string_view version);
bool is_beta_version();

}  // namespace tarvo
