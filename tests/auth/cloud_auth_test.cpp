/*
 * Pins down how a cloud login is kept on disk, first as JSON text and then as the encrypted entry.
 * The text tests compare sample() with kSampleJson, two forms of one login, and feed altered
 * copies to the readers. The entry tests save and load through an AuthManager, but read or write
 * the file at stored_path() directly to see what is really there or to plant content that a save
 * would not produce. Managers made within a test share the fixture's store, so one can read what
 * another wrote.
 */
#include "auth/cloud_auth.h"

#include <gtest/gtest.h>

#include "auth/tenant_user.h"
#include "auth_test_support.h"
#include "common/json_record.h"
#include "common/time_text.h"

namespace tarvo::auth_test {
namespace {

using namespace std::chrono_literals;
using namespace tarvo::auth;
namespace fs = std::filesystem;
namespace testing = tarvo::auth::testing;

// Within this namespace the fixture's name hides the record type of the same name, which is why
// the record is written auth::CloudAuth throughout.
class CloudAuth : public testing::AuthTest {};

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 text.
UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

// The three expiries carry zero, two and six fraction digits, so one record covers several widths
// of the time format.
auth::CloudAuth sample() {
  auth::CloudAuth a;
  a.access_token = "at";
  a.access_expires_at = at("2025-03-01T08:00:00Z");
  a.refresh_token = "rt";
  a.refresh_expires_at = at("2025-03-01T08:00:00.25Z");
  a.session_key = "sk";
  a.session_key_expires_at = at("2025-03-01T08:00:00.000001Z");
  a.user = UserInfo{1, "N", "u", "member"};
  a.tenant.id = 2;
  a.tenant.name = "T";
  a.tenant.balance = "0";
  return a;
}

// The exact text expected for sample(); change the two together. The .25 second is written as
// .250, and unset tenant fields are written as null, not left out.
const char* kSampleJson =
    R"({"accessToken":"at","accessExpiresAt":"2025-03-01T08:00:00Z","refreshToken":"rt",)"
    R"("refreshExpiresAt":"2025-03-01T08:00:00.250Z","sessionKey":"sk",)"
    R"("sessionKeyExpiresAt":"2025-03-01T08:00:00.000001Z","user":{"id":1,"name":"N","username":"u","role":"member"},)"
    R"("tenant":{"id":2,"name":"T","balance":"0","tenantType":"","productName":null,"logoUrl":null,)"
    R"("accentColor":null,"primaryColor":null,"bgColor":null,"sidebarBgColor":null,"fontFamily":null}})";

TEST_F(CloudAuth, WritesCompactJsonWithKeysInOrderAndZuluTimes) {
  // Compared as text and not as parsed JSON, so key order and spacing count too.
  EXPECT_EQ(cloud_auth_to_json(sample()), kSampleJson);
  auto back = cloud_auth_from_json(kSampleJson);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, sample());
}

// Fractions are written with 0, 3, 6 or 9 digits, the fewest that lose nothing: .123400 needs six,
// and one nanosecond needs nine. Offsets are converted to UTC, which can change the date: 23:30 on
// 28 February at -08:30 is 08:00 on 1 March.
TEST_F(CloudAuth, TimesUseTheFewestFractionDigitGroups) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"2025-03-01T08:00:00Z", "2025-03-01T08:00:00Z"},
                        Case{"2025-03-01T08:00:00.100Z", "2025-03-01T08:00:00.100Z"},
                        Case{"2025-03-01T08:00:00.123400Z", "2025-03-01T08:00:00.123400Z"},
                        Case{"2025-03-01T08:00:00.000000001Z", "2025-03-01T08:00:00.000000001Z"},
                        Case{"2025-03-01T16:00:00+08:00", "2025-03-01T08:00:00Z"},
                        Case{"2025-02-28T23:30:00-08:30", "2025-03-01T08:00:00Z"}}) {
    EXPECT_EQ(format_zulu(at(c.in)), c.out) << c.in;
  }
}

TEST_F(CloudAuth, OffsetTimesLoadAsUtcAndArrayFormIsAccepted) {
  std::string json = kSampleJson;
  // Only accessExpiresAt has this text without a fraction, so just that field changes. 16:00 at
  // +08:00 is the same instant, and writing the record again must give back the original text.
  json.replace(json.find("2025-03-01T08:00:00Z"), 20, "2025-03-01T16:00:00+08:00");
  auto read = cloud_auth_from_json(json);
  ASSERT_TRUE(read) << read.error().full_text();
  EXPECT_EQ(read->access_expires_at.at, at("2025-03-01T08:00:00Z"));
  EXPECT_EQ(cloud_auth_to_json(*read), kSampleJson);

  // The array form goes by position, in the order of the JSON keys. The user array stops after
  // three values, and the role left out takes its default, "member".
  const std::string array =
      R"(["at","2025-03-01T08:00:00Z","rt","2025-03-01T08:00:00.25Z","sk","2025-03-01T08:00:00.000001Z",)"
      R"([1,"N","u"],[2,"T","0","",null,null,null,null,null,null,null]])";
  auto from_array = cloud_auth_from_json(array);
  ASSERT_TRUE(from_array) << from_array.error().full_text();
  EXPECT_EQ(*from_array, sample());
}

TEST_F(CloudAuth, RefusesIncompleteOrMalformedRecords) {
  // Uses ordered_json so that the remaining keys keep their order and the removed one is the only
  // difference.
  auto without = [](const std::string& key) {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(kSampleJson);
    j.erase(key);
    return j.dump();
  };
  struct Case {
    std::string text;
    std::string expect;
  };
  std::string dup = kSampleJson;
  // Position 1 is just after the opening brace, so the record holds sessionKey twice. It must be
  // refused, not settled by letting one of the values win.
  dup.insert(1, R"("sessionKey":"x",)");
  std::string bad_time = kSampleJson;
  bad_time.replace(bad_time.find("2025-03-01T08:00:00Z"), 20, "yesterday");
  // An empty expect is found in any text, so those cases check only that the record is refused.
  for (const Case& c : {Case{without("tenant"), "missing field `tenant`"},
                        Case{without("sessionKeyExpiresAt"), "missing field `sessionKeyExpiresAt`"},
                        Case{dup, "duplicate field `sessionKey`"},
                        Case{bad_time, "an RFC 3339 formatted date and time string"}, Case{"   ", ""},
                        Case{std::string(kSampleJson) + " x", ""}, Case{"\"text\"", "struct CloudAuth"},
                        Case{R"(["at"])", "struct CloudAuth with 8 elements"}}) {
    auto r = cloud_auth_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().full_text().find(c.expect), std::string::npos) << r.error().full_text();
  }
  // Unknown keys are ignored, so a record with additional fields still loads.
  nlohmann::ordered_json extra = nlohmann::ordered_json::parse(kSampleJson);
  extra["later"] = {1, 2};
  EXPECT_TRUE(cloud_auth_from_json(extra.dump()));
}

TEST_F(CloudAuth, TenantAndUserReadingRules) {
  struct Case {
    const char* json;
    bool tenant;               // read as TenantInfo, else UserInfo
    std::string expect_error;  // empty: reads
  };
  // Absent and null are not the same: tenantType and role may be left out, but null is refused.
  // Numbers and strings are not converted into each other, and unknown keys are skipped. The array
  // [1,"a"] is too short for both types because it ends before a required field.
  for (const Case& c : {
           Case{R"({"id":1,"name":"a","balance":"3"})", true, ""},
           Case{R"({"id":1,"name":"a","balance":"3","tenantType":null})", true, "invalid type: null"},
           Case{R"({"id":1,"name":"a","balance":3})", true, "invalid type: integer"},
           Case{R"({"id":"1","name":"a","balance":"3"})", true, "invalid type: string"},
           Case{R"({"id":1,"name":"a","balance":"3","zzz":[1]})", true, ""},
           Case{R"([1,"a"])", true, "struct TenantInfo with 11 elements"},
           Case{R"({"id":1,"name":"a","username":"u"})", false, ""},
           Case{R"({"id":1,"name":"a","username":"u","role":null})", false, "invalid type: null"},
           Case{R"({"id":"1","name":"a","username":"u"})", false, "invalid type: string"},
           Case{R"([1,"a"])", false, "struct UserInfo with 4 elements"},
       }) {
    // The two readers return different types; map drops the value so that both outcomes fit one
    // Status.
    Status outcome = c.tenant ? Status(from_json_text<TenantInfo>(c.json).map([](auto&&) {}))
                              : Status(from_json_text<UserInfo>(c.json).map([](auto&&) {}));
    if (c.expect_error.empty()) {
      EXPECT_TRUE(outcome) << c.json << ": " << outcome.error().full_text();
    } else {
      ASSERT_FALSE(outcome) << c.json;
      EXPECT_NE(outcome.error().full_text().find(c.expect_error), std::string::npos)
          << outcome.error().full_text();
    }
  }
  // The balance stays text from end to end: "0012.30" keeps its leading zeros and last digit,
  // which a pass through a number would lose.
  auto tenant = from_json_text<TenantInfo>(R"({"id":1,"name":"a","balance":"0012.30"})");
  ASSERT_TRUE(tenant);
  EXPECT_EQ(tenant->balance, "0012.30");
  EXPECT_EQ(tenant->tenant_type, "");
  EXPECT_EQ(
      to_json_text(*tenant),
      R"({"id":1,"name":"a","balance":"0012.30","tenantType":"","productName":null,"logoUrl":null,)"
      R"("accentColor":null,"primaryColor":null,"bgColor":null,"sidebarBgColor":null,"fontFamily":null})");
  auto user = from_json_text<UserInfo>(R"({"id":1,"name":"a","username":"u"})");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->role, "member");
}

TEST_F(CloudAuth, UserFromTheServiceRecord) {
  struct Case {
    std::optional<std::string> username, role;
    std::string want_username, want_role;
  };
  // A role made up only of blanks, Unicode ones included, counts as absent and becomes "member".
  // Any other role is kept exactly, so " admin " is not trimmed. An absent username becomes an
  // empty string.
  for (const Case& c : {Case{std::nullopt, std::nullopt, "", "member"}, Case{"u", "   ", "u", "member"},
                        Case{"u", "\xE3\x80\x80", "u", "member"},  // ideographic space only
                        Case{"u", "", "u", "member"}, Case{"u", " admin ", "u", " admin "}}) {
    UserInfo u = user_info_from_auth(client::AuthUserInfo{5, "Name", c.username, c.role});
    EXPECT_EQ(u.id, 5);
    EXPECT_EQ(u.name, "Name");
    EXPECT_EQ(u.username, c.want_username);
    EXPECT_EQ(u.role, c.want_role);
  }
  // The service record itself leaves absent fields unset; the defaults come in only with
  // user_info_from_auth.
  auto read = from_json_text<client::AuthUserInfo>(R"({"id":3,"name":"x"})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->username);
  EXPECT_FALSE(read->role);
}

// The fingerprint is 12 hex digits, the first 6 bytes of the hash.
TEST_F(CloudAuth, FingerprintIsTheStartOfTheSha256) {
  EXPECT_EQ(token_fingerprint("abc"), "ba7816bf8f01");
  EXPECT_EQ(token_fingerprint(""), "e3b0c44298fc");
}

// ---- the stored entry ----

TEST_F(CloudAuth, SavedLoginIsEncryptedAndReadsBack) {
  auto m = manager();
  // The spans are for the session key, the access token and the refresh token, in that order; the
  // suffix gives tokens such as "at-1", which the check on the raw file looks for.
  auth::CloudAuth login = testing::make_login(now(), "1", 1h, 2h, 48h);
  ASSERT_TRUE(m->save_cloud_auth(login));
  const std::string raw = tarvo::testing::read_text_file(stored_path());
  EXPECT_EQ(raw.find("at-1"), std::string::npos) << "no token in clear";
  // JSON in clear would contain a brace, so this also covers the fields not searched for by value.
  EXPECT_EQ(raw.find('{'), std::string::npos);
  ASSERT_NE(raw.find(':'), std::string::npos);
  EXPECT_EQ(raw.find(':'), 24u) << "12-byte nonce in hex, then the ciphertext";
  EXPECT_EQ(stored(m), login);
}

TEST_F(CloudAuth, PlaintextEntryLoadsWithAWarningAndIsEncryptedOnTheNextSave) {
  auto m = manager();
  auth::CloudAuth login = testing::make_login(now(), "1", 1h, 2h, 48h);
  // Written past the manager, because its own save encrypts.
  tarvo::testing::write_text_file(stored_path(), cloud_auth_to_json(login));
  testing::LogTail log;
  EXPECT_EQ(stored(m), login);
  // Exactly one warning for one load; the count starts after the file was planted.
  EXPECT_EQ(log.occurrences("Decryption failed (trying plaintext fallback): "), 1u);
  ASSERT_TRUE(m->save_cloud_auth(login));
  EXPECT_EQ(tarvo::testing::read_text_file(stored_path()).find("at-1"), std::string::npos);
}

TEST_F(CloudAuth, UnreadableEntriesFailToLoadAndStayOnDisk) {
  auto with_key = manager();
  // Without a key this manager cannot decrypt what the first one stores in the same place.
  auto without_key = manager("cli", false);
  ASSERT_TRUE(with_key->save_cloud_auth(testing::make_login(now(), "1", 1h, 2h, 48h)));
  const std::string encrypted = tarvo::testing::read_text_file(stored_path());

  nlohmann::ordered_json no_tenant =
      nlohmann::ordered_json::parse(cloud_auth_to_json(testing::make_login(now(), "1", 1h, 2h, 48h)));
  no_tenant.erase("tenant");
  struct Case {
    std::shared_ptr<AuthManager> reader;
    std::string content;
  };
  // An encrypted entry with no key, text that is not JSON, blanks only, and valid JSON short of a
  // required field. All of them report the same parse error, so a login that cannot be read is not
  // mistaken for being signed out.
  for (const Case& c : {Case{without_key, encrypted}, Case{with_key, "not json"}, Case{with_key, "  \n"},
                        Case{with_key, no_tenant.dump()}}) {
    tarvo::testing::write_text_file(stored_path(), c.content);
    auto r = c.reader->load_cloud_auth();
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().message().rfind("Failed to parse persisted cloud auth: ", 0), 0u)
        << r.error().full_text();
    // A failed load must leave the entry as it was: a manager holding the right key could still
    // read it.
    EXPECT_EQ(tarvo::testing::read_text_file(stored_path()), c.content);
  }
  // A file of zero length is the exception: it loads without error as no login, while the blanks
  // above fail.
  tarvo::testing::write_text_file(stored_path(), "");
  auto empty = with_key->load_cloud_auth();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

// Loading accepts plaintext, but saving does not fall back to it: without a key the save fails and
// no file appears.
TEST_F(CloudAuth, SaveWithoutMasterKeyStoresNothing) {
  auto m = manager("cli", false);
  auto st = m->save_cloud_auth(testing::make_login(now(), "1", 1h, 2h, 48h));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("Failed to encrypt cloud auth: ", 0), 0u);
  EXPECT_FALSE(fs::exists(stored_path()));
}

// The result tells whether the stored login is gone: true when it was removed or never there,
// false when it was kept. The caller passes the refresh token it knows, so a login saved meanwhile
// by someone else is not wiped.
TEST_F(CloudAuth, ConditionalClearRemovesOnlyTheLoginItKnows) {
  auto m = manager();
  testing::LogTail log;
  EXPECT_TRUE(m->clear_persisted_auth_if_current("rt-1")) << "nothing stored";
  // Has to come before the later steps, since they log such lines and the same tail would show
  // them.
  EXPECT_EQ(log.text().find("conditional clear"), std::string::npos);

  // The entry holds rt-2 while the caller still knows rt-1, so the clear is skipped; only the call
  // with rt-2 removes the file.
  ASSERT_TRUE(m->save_cloud_auth(testing::make_login(now(), "2", 1h, 2h, 48h)));
  EXPECT_FALSE(m->clear_persisted_auth_if_current("rt-1"));
  EXPECT_TRUE(fs::exists(stored_path()));
  EXPECT_TRUE(log.contains("conditional clear skipped: disk already holds a newer refresh_token"));

  EXPECT_TRUE(m->clear_persisted_auth_if_current("rt-2"));
  EXPECT_FALSE(fs::exists(stored_path()));

  // An entry that cannot be read cannot be matched with rt-2, so it is kept and the result is
  // false.
  tarvo::testing::write_text_file(stored_path(), "garbage");
  EXPECT_FALSE(m->clear_persisted_auth_if_current("rt-2"));
  EXPECT_EQ(tarvo::testing::read_text_file(stored_path()), "garbage");
  EXPECT_TRUE(log.contains("conditional clear: disk read failed, keeping credentials: "));
}

}  // namespace
}  // namespace tarvo::auth_test
