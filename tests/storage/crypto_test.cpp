/*
 * Checks the master key file and the values sealed with it. load_master_key reads the key file or
 * generates one, and the resulting storage goes to encrypt_string and decrypt_string, whose stored
 * form is a hex nonce, a colon and hex ciphertext with its tag. The lenient readers for settings
 * are built on top and turn failures into fallbacks. Later tests compare the format with Python's
 * implementation and let several processes race to create one key, with this same program run
 * again as the children.
 */
#include "storage/crypto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/process.h"
#include "storage/app_settings.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

using tarvo::testing::FreshHomeTest;
namespace fs = std::filesystem;

// 32 key bytes as 64 lower-case hex digits. The letters among them give the upper-case test
// something to change.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// AES-256-GCM in the stored form, without the UTF-8 rule of encrypt_string: what an older build could write.
std::string seal_raw(const SecureStorage& storage, const std::string& plain) {
  unsigned char nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // GCM ciphertext is as long as the plaintext, and the 16 extra bytes are for the tag, which goes
  // straight after it.
  std::string sealed(plain.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, final_len = 0;
  // Three steps in a fixed order: choose the cipher, set the nonce length, and only then hand over
  // key and nonce, since the nonce is read with the length in force at that moment.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, storage.key().data(), nonce);
  EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // In GCM this step adds no bytes, but it completes the tag, so it has to come before the tag is
  // fetched.
  EVP_EncryptFinal_ex(ctx, out + len, &final_len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return hex_encode(nonce, 12) + ":" + hex_encode(sealed);
}

class Crypto : public FreshHomeTest {
 protected:
  fs::path key_dir() const { return tarvo_home() / "crypto"; }
  fs::path key_file() const { return key_dir() / "master.key"; }
  // A failed load is recorded here and returned as null, so callers assert on the pointer before
  // they dereference it.
  std::shared_ptr<const SecureStorage> load() {
    auto s = load_master_key(key_dir());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().full_text());
    return s ? *s : nullptr;
  }
  static bool is_lower_hex(const std::string& s) {
    // An empty text passes as well, so callers check the length separately.
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
  }
  // Collects records whose target starts with this prefix. Tests that count messages after some
  // setup call clear() first, because loading a key logs too.
  tarvo::testing::ProcessLog log_{"app_lib::storage::"};
};

TEST_F(Crypto, MissingKeyIsGeneratedPrivateAndStable) {
  auto first = load();
  ASSERT_TRUE(first);
  std::string text = read_text_file(key_file());
  EXPECT_EQ(text.size(), 64u);
  EXPECT_TRUE(is_lower_hex(text));
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(log_.messages_with("Generated new master encryption key at ").size(), 1u);

  // Sealing with the first load and opening with the second shows that both hold the same key
  // bytes, not merely that the file is unchanged.
  auto value = encrypt_string(*first, "secret");
  ASSERT_TRUE(value);
  auto second = load();
  ASSERT_TRUE(second);
  EXPECT_EQ(read_text_file(key_file()), text);
  EXPECT_EQ(decrypt_string(*second, *value).value_or("?"), "secret");
  // A count of one also shows that the first load, which generated the key, did not report it as
  // loaded.
  EXPECT_EQ(log_.messages_with("Loaded master key from ").size(), 1u);
}

TEST_F(Crypto, KeyFileContentDecidesBetweenLoadAndRegeneration) {
  struct Case {
    std::string content;
    bool kept;
  };
  std::string upper = kKeyHex;
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Blanks around the text are ignored, and what is left must be exactly 64 hex digits. The digits
  // cut to 62 or extended to 66 fail on length. 62 digits plus the two bytes of an accented letter
  // make 64 bytes and fail on content, as does the row of 63 digits and a "g".
  const Case cases[] = {
      {std::string(kKeyHex), true},
      {std::string(kKeyHex) + "\n", true},
      {"  " + std::string(kKeyHex) + "\r\n", true},
      {"\xE3\x80\x80" + std::string(kKeyHex) + "\xC2\xA0", true},  // Unicode blanks around it
      {upper, true},
      {std::string(kKeyHex).substr(0, 62), false},
      {std::string(kKeyHex) + "20", false},
      {std::string(kKeyHex).substr(0, 62) + "\xC3\xA9", false},           // non-ASCII
      {std::string("\xFF\xFE") + std::string(kKeyHex).substr(4), false},  // not UTF-8
      {"", false},
      {std::string(kKeyHex).substr(0, 63) + "g", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    log_.clear();
    write_text_file(key_file(), c.content);
    auto key = load();
    ASSERT_TRUE(key);
    std::string after = read_text_file(key_file());
    if (c.kept) {
      // A usable file is not tidied up: blanks, line ends and upper-case digits stay as they were.
      EXPECT_EQ(after, c.content);
      EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<const char*>(key->key().data()), 32)), kKeyHex);
      EXPECT_TRUE(log_.messages_with("corrupted").empty());
    } else {
      EXPECT_EQ(after.size(), 64u);
      EXPECT_TRUE(is_lower_hex(after));
      EXPECT_EQ(log_.messages_with("Master key file corrupted, regenerating").size(), 1u);
      // The key in use must be the one just written; otherwise values sealed now could not be
      // opened after the next start.
      EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<const char*>(key->key().data()), 32)), after);
    }
  }
}

TEST_F(Crypto, UnreadableKeyFileIsAnErrorAndNotOverwritten) {
  // A folder where the key file belongs cannot be read: it must not be replaced by a new key.
  fs::create_directories(key_file() / "inner");
  // This inner file shows afterwards that the folder was neither removed nor replaced.
  write_text_file(key_file() / "inner" / "keep", "x");
  auto key = load_master_key(key_dir());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "Failed to read master key from " + key_file().string());
  EXPECT_EQ(read_text_file(key_file() / "inner" / "keep"), "x");
  EXPECT_TRUE(log_.messages_with("regenerating").empty());
}

TEST_F(Crypto, KeyFolderThatCannotBeCreatedIsReported) {
  write_text_file(key_dir(), "a file where the folder belongs");
  auto key = load_master_key(key_dir());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "Failed to create key directory " + key_dir().string());
}

TEST_F(Crypto, KeyThatCannotBeWrittenIsReported) {
  // A folder in place of the temporary sibling makes the regeneration's write fail.
  write_text_file(key_file(), "corrupt");
  fs::create_directories(key_dir() / "master.key.tmp");
  auto key = load_master_key(key_dir());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "Failed to write master key to " + key_file().string());
  // The new key goes to master.key.tmp first, so a failure there leaves the old text in place.
  EXPECT_EQ(read_text_file(key_file()), "corrupt");
}

TEST_F(Crypto, EncryptedValuesHaveTheStoredFormAndRoundTrip) {
  auto key = load();
  ASSERT_TRUE(key);
  for (std::string plain : {std::string(), std::string("a"), std::string("密钥 \xF0\x9F\x94\x91"),
                            std::string(1000, 'x'), std::string("with:colon")}) {
    SCOPED_TRACE(plain);
    auto a = encrypt_string(*key, plain);
    auto b = encrypt_string(*key, plain);
    ASSERT_TRUE(a && b);
    // Equal plaintexts must not give equal stored values; each call uses a new nonce.
    EXPECT_NE(*a, *b);
    // 24 hex digits for the 12-byte nonce, one colon, then two digits for each byte of plaintext
    // and 16-byte tag. For "a" that is 24 + 1 + 2 * 17 = 59.
    EXPECT_EQ(a->size(), 24 + 1 + 2 * (plain.size() + 16));
    EXPECT_EQ((*a)[24], ':');
    EXPECT_TRUE(is_lower_hex(a->substr(0, 24) + a->substr(25)));
    EXPECT_EQ(decrypt_string(*key, *a).value_or("?"), plain);
    EXPECT_EQ(decrypt_string(*key, *b).value_or("?"), plain);
    // Hex digits are accepted in either case, and the colon is not affected by toupper.
    std::string upper = *a;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(decrypt_string(*key, upper).value_or("?"), plain);
  }
}

TEST_F(Crypto, DecryptionFailuresAreReportedInOrder) {
  auto key = load();
  ASSERT_TRUE(key);
  auto good = encrypt_string(*key, "hello");
  ASSERT_TRUE(good);
  std::string tampered = *good;
  // The last digit belongs to the tag. Swapping it for another valid digit keeps the value
  // decodable, so the failure comes from authentication and not from the hex decoder.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  // Sealed by hand: encrypt_string itself refuses such a plaintext.
  auto not_utf8 = seal_raw(*key, std::string("\xFF\xFE"));
  struct Case {
    std::string value;
    std::string message;
    std::string cause;
  };
  // The rows follow the order of the checks: colon, nonce digits, nonce length, ciphertext digits,
  // room for the tag, authentication, UTF-8. "abc:00" therefore reports its odd nonce and not its
  // short ciphertext. The value is split at the first colon, so a second one lands in the
  // ciphertext and is a bad digit there. substr(0, 25) keeps the nonce and its colon, which lets
  // the later rows get past the nonce checks.
  const Case cases[] = {
      {"nocolon", "Invalid encrypted format: expected 'nonce_hex:ciphertext_hex'", ""},
      {":", "Invalid nonce length: expected 12 bytes, got 0", ""},
      {"abc:00", "Failed to decode nonce", "Hex string has odd length"},
      {"zz0102030405060708090a0b:00", "Failed to decode nonce", "Invalid hex byte at position 0"},
      {"00010203040506070809\xC3\xA9:00", "Failed to decode nonce", "Invalid hex byte at position 20"},
      {"0001:00", "Invalid nonce length: expected 12 bytes, got 2", ""},
      {good->substr(0, 25) + "0:" + good->substr(25), "Failed to decode ciphertext",
       "Invalid hex byte at position 0"},
      {good->substr(0, 25) + "0", "Failed to decode ciphertext", "Hex string has odd length"},
      {good->substr(0, 25) + "00", "Decryption failed: ciphertext shorter than the authentication tag", ""},
      {tampered, "Decryption failed: authentication failed", ""},
      {not_utf8, "Decrypted data is not valid UTF-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = decrypt_string(*key, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    if (!c.cause.empty()) {
      ASSERT_FALSE(r.error().causes().empty());
      EXPECT_EQ(r.error().causes().front(), c.cause);
    }
  }
}

TEST_F(Crypto, SettingValuesDecryptLeniently) {
  auto key = load();
  ASSERT_TRUE(key);
  // 64 times "a" is a valid key file, so this load takes it as it is and gives a key other than
  // the generated one.
  write_text_file(tarvo_home() / "other" / "master.key", std::string(64, 'a'));
  auto other = load_master_key(tarvo_home() / "other");
  ASSERT_TRUE(other);
  auto foreign = encrypt_string(**other, "sk-123");
  auto own = encrypt_string(*key, "sk-456");
  ASSERT_TRUE(foreign && own);
  // The two loads above have logged already; without this the check for no records below would
  // fail.
  log_.clear();
  EXPECT_EQ(decrypt_setting_value(*key, ""), "");
  EXPECT_EQ(decrypt_setting_value(*key, "plain-key"), "plain-key");
  EXPECT_EQ(decrypt_setting_value(*key, *own), "sk-456");
  // A value that is not in the stored form and one that decrypts properly are both ordinary and
  // log nothing.
  EXPECT_TRUE(log_.records().empty());
  // A value sealed under another key is dropped with one warning that gives its length, and the
  // caller gets no error.
  EXPECT_EQ(decrypt_setting_value(*key, *foreign), "");
  auto warned =
      log_.messages_with("Failed to decrypt setting value (len=" + std::to_string(foreign->size()) + "): ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(log_.records().back().level, logging::Level::warn);
  EXPECT_EQ(log_.records().back().target, "app_lib::storage::crypto");
}

// Settings written as the settings page stores them: the key under primaryApiKey, another field holding an
// encrypted-looking value that must come back untouched.
static std::string settings_json(const std::string& api_key, const std::string& custom_model_name) {
  // The texts are put in without escaping, so they must not contain quotes or backslashes. Hex
  // digits, a colon and the plain keys used here meet that.
  return "{\"primaryApiKey\": \"" + api_key + "\", \"customModelName\": \"" + custom_model_name +
         "\", \"primaryModel\": \"glm-4\"}";
}

TEST_F(Crypto, SettingsLoadDecryptsOnlyTheApiKey) {
  auto key = load();
  ASSERT_TRUE(key);
  write_text_file(tarvo_home() / "foreign" / "master.key", std::string(64, 'b'));
  auto foreign_key = load_master_key(tarvo_home() / "foreign");
  ASSERT_TRUE(foreign_key);
  auto own = encrypt_string(*key, "sk-live-123");
  auto foreign = encrypt_string(**foreign_key, "sk-other");
  ASSERT_TRUE(own && foreign);
  struct Case {
    const char* name;
    std::string stored;
    bool with_key;
    std::string expected;
  };
  // With no master key the sealed text is handed on as stored, whereas with the wrong key it is
  // dropped.
  const Case cases[] = {
      {"encrypted under the loaded key", *own, true, "sk-live-123"},
      {"stored in clear", "sk-plain", true, "sk-plain"},
      {"encrypted under another key", *foreign, true, ""},
      {"no master key loaded", *own, false, *own},
      {"empty", "", true, ""},
  };
  const fs::path root = tarvo_home() / "users" / "t_1__u_2";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The custom model name is sealed under the loaded key, so it could be decrypted. If the load
    // touched more than the API key, the name would come back as "sk-live-123".
    write_text_file(root / "config.json", settings_json(c.stored, *own));
    const auto s = load_settings_decrypted(root, c.with_key ? key : nullptr);
    EXPECT_EQ(s.primary_api_key, c.expected);
    EXPECT_EQ(s.custom_model_name, *own);
    EXPECT_EQ(s.primary_model, "glm-4");
  }
}

TEST_F(Crypto, SettingsLoadFallsBackToDefaultsWhenNothingCanBeRead) {
  auto key = load();
  ASSERT_TRUE(key);
  auto own = encrypt_string(*key, "sk-live-123");
  ASSERT_TRUE(own);
  const fs::path users = tarvo_home() / "users";
  // Absent, damaged without a backup, a folder in place of the file.
  write_text_file(users / "damaged" / "config.json", "{\"primaryApiKey\": ");
  fs::create_directories(users / "folder" / "config.json");
  // Loading has no error result, so these three stores have to give the same defaults as a new
  // one.
  for (const fs::path& store : {users / "absent", users / "damaged", users / "folder"}) {
    SCOPED_TRACE(store.string());
    const auto s = load_settings_decrypted(store, key);
    EXPECT_EQ(s.primary_model, "deepseek-v3");
    EXPECT_EQ(s.primary_api_key, "");
    EXPECT_EQ(fs::path(s.workspace_path), home() / ".vostrand");
  }
  // A damaged file with a good backup still yields the stored key.
  write_text_file(users / "recovered" / "config.json", "not json");
  // Recovery comes before decryption, so the key found in the backup is still decrypted.
  write_text_file(users / "recovered" / "config.json.bak", settings_json(*own, ""));
  EXPECT_EQ(load_settings_decrypted(users / "recovered", key).primary_api_key, "sk-live-123");
}

TEST_F(Crypto, HexCodec) {
  // The length is given because the text begins with a NUL byte, where a plain C string would end.
  EXPECT_EQ(hex_encode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(hex_decode("").value(), "");
  EXPECT_EQ(hex_decode("0aFf").value(), std::string("\x0a\xff", 2));
  EXPECT_EQ(hex_decode("abc").error().message(), "Hex string has odd length");
  // The position is where the bad pair starts, counted in characters. "00g0" reports 2, and "0 "
  // reports 0 although the blank itself is at 1.
  EXPECT_EQ(hex_decode("00g0").error().message(), "Invalid hex byte at position 2");
  EXPECT_EQ(hex_decode("0 ").error().message(), "Invalid hex byte at position 0");
}

// The stored form is the one a standard AES-GCM implementation reads and writes.
TEST_F(Crypto, WireFormatMatchesPythonCryptography) {
  // The key file is written before the load, so no key is generated and the script reads the same
  // key from the same file.
  write_text_file(key_file(), kKeyHex);
  auto key = load();
  ASSERT_TRUE(key);
  auto ours = encrypt_string(*key, "登录 token ✓");
  ASSERT_TRUE(ours);
  // AESGCM expects and returns the tag at the end of the ciphertext, which is the layout of the
  // stored form. The script prints the decrypted text, a newline, and then a value it has sealed
  // itself with the nonce bytes 0 to 11.
  const std::string script = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(open(sys.argv[1]).read().strip())
nonce_hex, sealed_hex = sys.argv[2].split(":", 1)
aes = AESGCM(key)
plain = aes.decrypt(bytes.fromhex(nonce_hex), bytes.fromhex(sealed_hex), None)
sys.stdout.buffer.write(plain + b"\n")
nonce = bytes(range(12))
sys.stdout.write(nonce.hex() + ":" + aes.encrypt(nonce, "from python ünïcode".encode(), None).hex())
)PY";
  // This needs python3 with the cryptography package on the machine; without them the test fails
  // rather than being skipped.
  auto out = platform::Command("python3")
                 .arg("-c")
                 .arg(script)
                 .arg(key_file().string())
                 .arg(*ours)
                 .output("", {.deadline = std::chrono::seconds(60)});
  // Two separate checks: first that the command could be run at all, then that the script ended
  // without an error.
  ASSERT_TRUE(out) << out.error().full_text();
  ASSERT_TRUE(out->status.success()) << out->err;
  // The first newline separates the two answers, which works because the sealed text contains
  // none.
  auto nl = out->out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(out->out.substr(0, nl), "登录 token ✓");
  std::string theirs = out->out.substr(nl + 1);
  // 25 characters are the 24 digits of the script's nonce and the colon.
  EXPECT_EQ(theirs.substr(0, 25), "000102030405060708090a0b:");
  EXPECT_EQ(decrypt_string(*key, theirs).value_or("?"), "from python ünïcode");
}

// Carries the key folder to the child processes. Its absence tells the child test that it is part
// of a normal run and should skip.
constexpr const char* kKeyChildDirVariable = "TARVO_CRYPTO_KEY_CHILD_DIR";

// The child of the test below: a fresh run of this program (a fork of a process whose threads may hold
// locks could hang), which waits for its start signal on stdin and prints the key it loaded.
TEST(CryptoKeyChild, LoadsTheKeyWhenReleased) {
  const char* dir = std::getenv(kKeyChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child of ProcessesStartingTogetherShareOneKey";
  std::string go;
  // Blocks until the parent writes a line, which holds the child just short of the load.
  std::getline(std::cin, go);
  auto key = load_master_key(dir);
  // The test framework prints to stdout as well, so the marker lets the parent find this line. A
  // failed load is printed after the same marker and then shows up in the parent's comparison.
  std::cout << "KEY " << (key ? hex_encode(std::string_view(reinterpret_cast<const char*>((*key)->key().data()), 32))
                              : "error: " + key.error().full_text())
            << std::endl;
}

// Two programs starting on one data home at the same moment end up with one key between them.
TEST_F(Crypto, ProcessesStartingTogetherShareOneKey) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    // Each round starts without the folder, so the children compete to create both the folder and
    // the key. The error code overload keeps a removal failure from throwing.
    fs::remove_all(key_dir(), ec);
    constexpr int kProcs = 4;
    std::vector<platform::Child> children;
    for (int i = 0; i < kProcs; ++i) {
      // This path leads to the running test program itself, and the filter limits the child to the
      // one test that loads the key.
      auto child = platform::Command("/proc/self/exe")
                       .arg("--gtest_filter=CryptoKeyChild.LoadsTheKeyWhenReleased")
                       .env(kKeyChildDirVariable, key_dir().string())
                       .set_stdin(platform::Stdio::pipe)
                       .set_stdout(platform::Stdio::pipe)
                       .set_stderr(platform::Stdio::discard)
                       .spawn();
      ASSERT_TRUE(child) << child.error().full_text();
      children.push_back(std::move(*child));
    }
    // Every child is up before any is released, so their loads overlap.
    for (auto& child : children) ASSERT_TRUE(child.stdin_pipe()->write_all("go\n"));
    for (auto& child : children) {
      // Reads the child's output to its end, with a deadline so that a stuck child can't hold up
      // the run for good.
      auto out = child.communicate("", {.deadline = std::chrono::seconds(60)});
      ASSERT_TRUE(out) << out.error().full_text();
      ASSERT_TRUE(child.wait());
      const auto at = out->out.find("KEY ");
      ASSERT_NE(at, std::string::npos) << out->out;
      // Cuts out the text between the marker and the end of its line. With the marker at 10 and
      // the newline at 78, that is 78 - 10 - 4 = 64 characters.
      const std::string key = out->out.substr(at + 4, out->out.find('\n', at) - at - 4);
      // Each child is compared with the one file on disk, so if all four match, they also share
      // one key. A child that kept a key of its own while another's was stored would fail here.
      EXPECT_EQ(key, read_text_file(key_file()));
    }
  }
}

// Only text can be read back, so only text is sealed: bytes that are not UTF-8 are refused up front
// instead of being stored for good and failing every later read.
using CryptoText = Crypto;

// The alias gives this test a suite name of its own while the fixture remains Crypto.
TEST_F(CryptoText, OnlyUtf8PlaintextIsSealed) {
  auto key = load();
  ASSERT_TRUE(key);
  // Three ways to break UTF-8: bytes that never occur in it, a two-byte character cut after its
  // first byte, and an encoded surrogate, which is well formed in bits but not allowed.
  for (const std::string& bad :
       {std::string("\xFF\xFE"), std::string("ok\xC3"), std::string("\xED\xA0\x80")}) {
    auto sealed = encrypt_string(*key, bad);
    ASSERT_FALSE(sealed) << "non-UTF-8 plaintext was sealed";
    EXPECT_EQ(sealed.error().message(), "Plaintext is not valid UTF-8");
  }
  // A NUL inside the text is valid UTF-8 and must survive the round trip; the explicit length of 3
  // keeps it in the test string.
  for (const std::string& text :
       {std::string(), std::string("sk-123"), std::string("密钥 \xF0\x9F\x94\x91"), std::string("a\0b", 3)}) {
    auto sealed = encrypt_string(*key, text);
    ASSERT_TRUE(sealed) << sealed.error().full_text();
    EXPECT_EQ(decrypt_string(*key, *sealed).value_or("?"), text);
  }
}

}  // namespace
}  // namespace tarvo::storage
