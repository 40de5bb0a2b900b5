// The raw detail stored with a failed reply: the six markers give their exact results, every other
// credential form is masked around them with the same "REDACTED", and the text is cut to 500 characters.
#include <string>

#include <gtest/gtest.h>

#include "runtime/chat/post_process.h"
#include "support/secret_corpus.h"

namespace tarvo::runtime::chat {
namespace {

TEST(RedactionParts, ErrorTextMarkersGiveTheirOwnResults) {
  const std::pair<const char*, const char*> cases[] = {
      // The end of a longer key; only the value goes, the key and the delimiter behind it stay.
      {"access_token=abc&x=1", "access_token=REDACTED&x=1"},
      {"x_api_key=s3\\y", "x_api_key=REDACTED\\y"},
      {"api_key=k,v;w tail", "api_key=REDACTED tail"},
      // A marker directly followed by a delimiter has an empty value.
      {"token= rest", "token=REDACTED rest"},
      {"token=\"abc\"", "token=REDACTED\"abc\""},
      {"token=&x=1", "token=REDACTED&x=1"},
      {"token=\\x", "token=REDACTED\\x"},
      {"token=\nnext", "token=REDACTED\nnext"},
      // "session=" does not occur in session_key=.
      {"session_key=s1", "session_key=REDACTED"},
      {"session=s2 sessionKey=s3\"", "session=REDACTED sessionKey=REDACTED\""},
      // Two occurrences; a marker at the very end.
      {"token=a token=b", "token=REDACTED token=REDACTED"},
      {"ends with apiKey=", "ends with apiKey=REDACTED"},
      {"api_key=k\nline", "api_key=REDACTED\nline"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_error_text(in), out) << in;
  EXPECT_EQ(redact_error_text(std::string(500, 'x')), std::string(500, 'x'));
  EXPECT_EQ(redact_error_text(std::string(501, 'x')), std::string(500, 'x') + "…");
  EXPECT_EQ(redact_error_text("token=abc" + std::string(495, 'x')), "token=REDACTED");
}

// No form of the corpus leaves its secret in a stored error text.
TEST(RedactionParts, SecretCorpusInStoredErrorTexts) {
  for (const auto& form : tarvo::testing::kSecretCorpus) {
    const std::string raw = redact_error_text(form.text);
    EXPECT_EQ(raw.find(form.secret), std::string::npos) << form.text << " -> " << raw;
    EXPECT_NE(raw.find("REDACTED"), std::string::npos) << form.text;
    EXPECT_EQ(raw.find("[REDACTED]"), std::string::npos) << "the stored error's own mask: " << raw;
  }
  for (const char* text : tarvo::testing::kLookAlikes) EXPECT_EQ(redact_error_text(text), text);
}

}  // namespace
}  // namespace tarvo::runtime::chat
