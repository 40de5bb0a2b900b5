#pragma once
// The sweep of complete replies: tokens that look like numbered placeholders of personal data ("[PERSON_3]",
// "PHONE_12") are replaced by "[已脱敏]" so that none the model wrote reaches the user.
#include <string>
#include <string_view>

namespace tarvo::llm {

inline constexpr const char* kMaskedReplacement = "[已脱敏]";

// Repeated passes over the categories PERSON, COMPANY, EMAIL, PHONE, ID_CARD, BANK_CARD, each pass replacing
// at most the first token of each, until a pass changes nothing.
std::string sweep_masked_placeholders(std::string_view text);

}  // namespace tarvo::llm
