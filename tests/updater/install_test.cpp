// Installing the cached package: the stages announced, the fresh check of the chosen channel, the
// signature made by an OpenSSL signer in the minisign format and by minisign itself, and the package's
// entries that would leave the staging folder.
#include "updater/install.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/base64.h"
#include "platform/process.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"
#include "support/update_fixture.h"
#include "updater/cache.h"
#include "updater/package_install.h"
#include "updater/signature.h"

namespace tarvo::updater {
namespace {

namespace fs = std::filesystem;

// A minisign key pair made with OpenSSL: the key line and signatures in the texts the manifests carry.
class Signer {
 public:
  // Each signer generates a fresh Ed25519 pair, but the key id is the same eight bytes every time.
  // `key_line` prints that id in its comment as a little-endian number, hence 8877665544332211 for
  // the bytes 11 to 88.
  Signer() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    // `EVP_PKEY_keygen` hands over a new key through `raw`; from here `key_` owns it.
    key_.reset(raw);
    id_ = std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  }
  // The raw key is 2 + 8 + 32 = 42 bytes, 56 characters in base64. With the 56-byte comment line
  // and the last newline the text is 113 bytes, and encoding that again gives the 152 characters
  // the installer expects. A longer or shorter comment would change that length.
  std::string key_line() const {
    std::array<unsigned char, 32> pk{};
    size_t n = pk.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pk.data(), &n);
    // The key is tagged "Ed" while the signatures below are tagged "ED", which in the minisign
    // format marks a signature over a digest rather than over the file itself.
    const std::string raw = "Ed" + id_ + std::string(reinterpret_cast<char*>(pk.data()), 32);
    return base64_encode("untrusted comment: minisign public key 8877665544332211\n" + base64_encode(raw) +
                         "\n");
  }
  // "ED": over the BLAKE2b-512 digest of `bytes`, with a trusted comment and its global signature.
  std::string sign(const std::string& bytes) const {
    std::string digest(64, '\0');
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &len,
               EVP_blake2b512(), nullptr);
    const std::string sig = raw_sign(digest);
    const std::string comment = "timestamp:1798590294\tfile:p.tar.gz\thashed";
    // Two signatures go in. The first covers the digest; the second covers the 64 raw bytes of the
    // first followed by the comment text, without its `trusted comment: ` label. Changing the
    // comment in only one of the two places would break the second one.
    return base64_encode("untrusted comment: signature from minisign secret key\n" +
                         base64_encode("ED" + id_ + sig) + "\ntrusted comment: " + comment + "\n" +
                         base64_encode(raw_sign(sig + comment)) + "\n");
  }

 private:
  std::string raw_sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument must be null and the message is signed
    // in one call instead of being fed in pieces.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    // Holds the buffer size going in and the signature length coming out; an Ed25519 signature is
    // 64 bytes.
    size_t n = 64;
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }
  // A deleter type instead of a function pointer lets `key_` be default-constructed empty and
  // filled in the constructor body.
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string id_;
};

// The fields are given by position: `{"etc", "", "/etc"}` is a symbolic link and `{"copy", "", "",
// "tarvo"}` a hard link. If both link fields were set, `tar_gz` would write the symbolic link.
struct Entry {
  std::string name;
  std::string content = {};   // a file's bytes
  std::string symlink = {};   // set: a symbolic link to this
  std::string hardlink = {};  // set: a hard link to this entry name
};

// A tar.gz of `entries`, made with libarchive.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // libarchive passes `&out` back to the callback as `data`, so `out` is declared before the
  // writer and outlives it.
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        // Returning the full count tells libarchive that the whole block was taken.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (!e.hardlink.empty()) {
      // In tar a hard link is a regular entry that names an earlier one and has no bytes of its
      // own, so no size is set and no data follows.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
      archive_entry_set_perm(entry, 0644);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      // The size is part of the tar header, so it has to be known before `archive_write_header`.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a.get(), entry);
    if (e.symlink.empty() && e.hardlink.empty())
      archive_write_data(a.get(), e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing pushes the last blocks and the gzip trailer through the callback. It must come before
  // `out` is returned: the free in the destructor would run too late for the returned string.
  archive_write_close(a.get());
  return out;
}

// Records the stage numbers in the order they are announced. The emitter keeps `this`, so the
// object must stay in place while an install can still call it.
struct Stages {
  std::vector<int> seen;
  EventEmitter emitter() {
    return [this](const std::string& name, const nlohmann::ordered_json& payload) {
      EXPECT_EQ(name, "updater:install-progress");
      EXPECT_EQ(payload["total"], 4);
      seen.push_back(payload["current"].get<int>());
    };
  }
};

class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    // Two levels below the temporary folder, so that an entry such as `../evil`, taken from the
    // install folder, would land in `app`, where a test can look for it and the cleanup still
    // reaches it.
    install_dir_ = root_.path() / "app" / "tarvo";
    testing::write_text_file(install_dir_ / "tarvo", "old program");
  }
  void TearDown() override { runtime_.stop(); }
  // The cache is keyed by file name alone: the package for 1.4.0 is `1.4.0.tar.gz`, whatever its
  // bytes hold.
  void cache(const std::string& version, const std::string& bytes) {
    testing::write_text_file(updater_cache_dir(root_.path() / "home") / (version + ".tar.gz"), bytes);
  }
  void offer(const std::string& channel, const std::string& version, const std::string& signature) {
    fixture_.set_manifest(channel, 200,
                          test::UpdateFixture::manifest(version, "https://p.test/p", signature));
  }
  // Runs the whole install as a user's request would: `version` picks the cached package, `source`
  // picks the manifest that is asked again, and `key` is the configured key line.
  Result<nlohmann::ordered_json> install(const std::string& version, UpdateChannel source, std::string key) {
    InstallTarget target{{fixture_.base_url(), *parse_semver("1.0.6")}, std::move(key), install_dir_};
    return async::block_on(runtime_.executor(), updater_install_cached(root_.path() / "home", target, version,
                                                                       source, stages_.emitter()));
  }
  std::string installed() { return testing::read_text_file(install_dir_ / "tarvo"); }
  bool staging_left() { return fs::exists(staging_dir_for(install_dir_)); }

  testing::TempDir root_;
  fs::path install_dir_;
  test::UpdateFixture fixture_;
  Stages stages_;
  Signer signer_;
  // Declared last and so destroyed first, before the service, the stages and the folders that its
  // tasks use.
  async::Runtime runtime_{test::checked_runtime_options()};
};

TEST_F(UpdaterInstall, StageRows) {
  const std::string package = tar_gz({{"tarvo", "new program"}, {"resources/app.txt", "r"}});
  const std::string other = tar_gz({{"tarvo", "other"}});
  struct Row {
    const char* name;
    bool cached;
    // Any other value is served as the status with an empty body.
    int stable_status;  // 0: offer `offered` signed with `signature_over`
    std::string offered;
    // Points at `package` or `other` above. Signing `other` gives a well-formed signature by the
    // right key that does not fit the cached bytes.
    const std::string* signature_over;
    // "short" is the signer's line without its first character, 151 instead of 152; an empty text
    // stands for no key configured.
    std::string key;  // "good": the signer's
    // The numbers show how far the install got. A missing package stops it after 1; the manifest,
    // version, key and signature rows all stop after 2. Stages 3 and 4 are seen only in the row
    // that installs, so nothing is unpacked before the signature holds.
    std::vector<int> stages;
    std::string error;  // empty: installed
  };
  const std::string good = "good";
  const Row rows[] = {
      {"installed", true, 0, "1.4.0", &package, good, {1, 2, 3, 4}, ""},
      {"signature over other bytes",
       true,
       0,
       "1.4.0",
       &other,
       good,
       {1, 2},
       "signature verification failed: the update package does not match its signature"},
      {"key line of 151 characters",
       true,
       0,
       "1.4.0",
       &package,
       "short",
       {1, 2},
       "invalid update signature key: expected 152 base64 characters, got 151"},
      {"no key configured", true, 0, "1.4.0", &package, "", {1, 2}, "update signature key is not configured"},
      {"server moved on",
       true,
       0,
       "1.5.0",
       &package,
       good,
       {1, 2},
       "Version mismatch: cached package is 1.4.0 but server now reports 1.5.0"},
      {"withdrawn",
       true,
       204,
       "",
       &package,
       good,
       {1, 2},
       "No update available from server (it may have been withdrawn)"},
      {"manifest fails",
       true,
       404,
       "",
       &package,
       good,
       {1, 2},
       "Could not fetch a valid release JSON from the remote"},
      {"nothing cached", false, 0, "1.4.0", &package, good, {1}, "read cached update package"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one home and one install folder. Without this the "nothing cached" row would
    // find the package of the rows before it, and the installed program or the old folder of the
    // first row would show up in later ones.
    fs::remove_all(root_.path() / "home");
    fs::remove_all(install_dir_);
    fs::remove_all(old_dir_for(install_dir_));
    testing::write_text_file(install_dir_ / "tarvo", "old program");
    stages_.seen.clear();
    if (row.cached) cache("1.4.0", package);
    if (row.stable_status != 0)
      fixture_.set_manifest("stable", row.stable_status, "");
    else
      offer("stable", row.offered, signer_.sign(*row.signature_over));
    std::string key = row.key == "good"    ? signer_.key_line()
                      : row.key == "short" ? signer_.key_line().substr(1)
                                           : "";
    auto answer = install("1.4.0", UpdateChannel::Stable, key);
    EXPECT_EQ(stages_.seen, row.stages);
    // Checked for both outcomes: neither a finished nor a refused install leaves its staging
    // folder.
    EXPECT_FALSE(staging_left());
    if (row.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().full_text();
      EXPECT_EQ(*answer, nullptr);
      EXPECT_EQ(installed(), "new program");
      EXPECT_EQ(testing::read_text_file(install_dir_ / "resources" / "app.txt"), "r");
      // The replaced program is moved aside rather than deleted, and stays there until
      // `remove_previous_install` runs.
      EXPECT_EQ(testing::read_text_file(old_dir_for(install_dir_) / "tarvo"), "old program");
      remove_previous_install(install_dir_);
      EXPECT_FALSE(fs::exists(old_dir_for(install_dir_)));
    } else {
      ASSERT_FALSE(answer);
      // The text is compared whole, not as a prefix, so context added to one of these errors shows
      // up here.
      EXPECT_EQ(answer.error().full_text(), row.error);
      EXPECT_EQ(installed(), "old program");
    }
    if (row.cached) {
      // The package stays in the cache whether the install succeeds or fails.
      EXPECT_TRUE(fs::exists(updater_cache_dir(root_.path() / "home") / "1.4.0.tar.gz"));
    }
  }
}

// The counterpart of the "installed" row, where the folder left by an update is removed. Here the
// folder has the right name but was not made by an install, so the name alone must not be enough
// to delete it.
TEST_F(UpdaterInstall, StartKeepsAnOldFolderNoUpdateMade) {
  testing::write_text_file(old_dir_for(install_dir_) / "mine.txt", "kept");
  remove_previous_install(install_dir_);
  EXPECT_EQ(testing::read_text_file(old_dir_for(install_dir_) / "mine.txt"), "kept");
}

TEST_F(UpdaterInstall, BetaSourceAsksOnlyTheBetaManifest) {
  const std::string package = tar_gz({{"tarvo", "beta program"}});
  cache("1.5.0-beta.1", package);
  offer("beta", "1.5.0-beta.1", signer_.sign(package));
  // The stable manifest names the same version, so a wrong choice of manifest would not show as a
  // version mismatch. Its signature text is no real one, and the request paths are checked below
  // as well.
  offer("stable", "1.5.0-beta.1", "unused");
  ASSERT_TRUE(install("1.5.0-beta.1", UpdateChannel::Beta, signer_.key_line()));
  EXPECT_EQ(installed(), "beta program");
  for (const auto& r : fixture_.requests()) EXPECT_EQ(r.path, "/tarvo/beta/update.json");
}

// Calls `install_package` directly, so there is no manifest, key or signature here; the entries
// alone decide.
TEST_F(UpdaterInstall, ArchiveEntryChecks) {
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    std::string error_part;  // empty: accepted
  };
  // Link targets are read from the link's own folder: from `sub`, `../../outside` reaches the
  // package root with the first `..` and leaves it with the second, while `../tarvo` from `lib`
  // stays inside. A hard link's target is read from the package root, so a single `..` already
  // leaves.
  const Row rows[] = {
      {"climbing name", {{"tarvo", "x"}, {"../evil", "x"}}, "climbs out with `..`"},
      {"absolute name", {{"/tmp/evil", "x"}}, "the absolute entry name `/tmp/evil`"},
      {"link to an absolute path",
       {{"tarvo", "x"}, {"etc", "", "/etc"}},
       "the link `etc` points out of the package"},
      {"link climbing out", {{"sub/up", "", "../../outside"}}, "the link `sub/up` points out of the package"},
      {"hard link climbing out",
       {{"h", "", "", "../outside"}},
       "the hard link `h` points out of the package"},
      {"links inside", {{"tarvo", "new"}, {"lib/current", "", "../tarvo"}, {"copy", "", "", "tarvo"}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(install_dir_);
    fs::remove_all(old_dir_for(install_dir_));
    testing::write_text_file(install_dir_ / "tarvo", "old program");
    auto done = install_package(tar_gz(row.entries), install_dir_);
    EXPECT_FALSE(staging_left());
    // The climbing row would have written this file if the name had been followed.
    EXPECT_FALSE(fs::exists(root_.path() / "app" / "evil"));
    if (row.error_part.empty()) {
      ASSERT_TRUE(done) << done.error().full_text();
      EXPECT_EQ(installed(), "new");
      // The link text is installed as written, not rewritten to a resolved path.
      EXPECT_EQ(fs::read_symlink(install_dir_ / "lib" / "current"), "../tarvo");
      EXPECT_EQ(testing::read_text_file(install_dir_ / "copy"), "new");
    } else {
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().full_text().find(row.error_part), std::string::npos) << done.error().full_text();
      EXPECT_EQ(installed(), "old program");
    }
  }
}

TEST_F(UpdaterInstall, MinisignMadeKeyAndSignature) {
  const fs::path dir = root_.path() / "minisign";
  fs::create_directories(dir);
  // `ASSERT_*` needs a function that returns nothing, so the lambda has no result, and a failed
  // command ends that call only.
  auto run = [&](std::vector<std::string> args) {
    auto out = platform::Command("minisign").args(args).output({}, {.deadline = std::chrono::seconds(60)});
    ASSERT_TRUE(out) << out.error().full_text();
    ASSERT_EQ(out->status.code, 0) << out->err;
  };
  // `-W` makes a key without a password, so minisign does not stop to ask for one here or when
  // signing.
  run({"-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()});
  const std::string package = tar_gz({{"tarvo", "signed by minisign"}});
  testing::write_text_file(dir / "p.tar.gz", package);
  run({"-Sm", (dir / "p.tar.gz").string(), "-s", (dir / "k.key").string()});
  // The whole file is encoded, comment line included, because that is the form the manifests and
  // the configured key carry. It has the same 152 characters as the line `Signer` builds.
  const std::string key = base64_encode(testing::read_text_file(dir / "k.pub"));
  ASSERT_EQ(key.size(), 152u);
  const std::string signature = base64_encode(testing::read_text_file(dir / "p.tar.gz.minisig"));
  EXPECT_TRUE(verify_package_signature(package, signature, key));
  EXPECT_FALSE(verify_package_signature(package + "x", signature, key));
  // This signature is valid for these very bytes but was made with the other pair, so it has to
  // fail on the key.
  EXPECT_FALSE(verify_package_signature(package, signer_.sign(package), key));  // another key's signature

  // The same key and signature then go through the full install, which shows that the manifest
  // carries them unharmed.
  cache("1.4.0", package);
  offer("stable", "1.4.0", signature);
  ASSERT_TRUE(install("1.4.0", UpdateChannel::Stable, key));
  EXPECT_EQ(installed(), "signed by minisign");
  EXPECT_EQ(stages_.seen, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tarvo::updater
