// Verified downloads from the loopback cloud: digest and length checks, the deadlines of the head and of
// each chunk, the temporary sibling that never stays behind, and the sync download's own checks.
#include "server/cloud_storage/cloud_download.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/sha256.h"
#include "server/cloud_storage/cloud_storage_fixture.h"
#include "support/wait.h"

namespace tarvo::server::cloud_storage::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A top-level skill archive's limit as it comes down.
constexpr std::uint64_t kSkillArchiveLimit = 512ull << 20;

// Puts items into the loopback cloud with chosen digests, chunk sizes, delays and stalls,
// downloads them, and checks the outcome, the error text and the files left in the folder. The
// fixture's download joins the two basic steps, the content request and the writing of its
// response to a file. Other tests take those steps themselves to pass a cancel token or an account
// check, or to leave midway, and the sync test goes through download_item_content. Where something
// must happen during a transfer, a second thread waits for a condition instead of sleeping.
std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char above 0x7f can be,
  // hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Names only, in whatever order the folder gives them, so the list suits comparisons with no file
// or one. The error_code form makes a missing folder an empty list instead of an exception, so an
// empty answer does not prove that the folder exists.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

class CloudDownloadVerify : public CloudStorageTest {
 protected:
  fs::path target_dir() const { return tarvo_home() / "saved"; }

  // GET items/<id>/content into `target` with the plain commit.
  CloudResult<DownloadedFile> download(const std::string& id, fs::path target,
                                       CloudDownloadLimits limits = {}) {
    // The coroutine captures nothing and takes its inputs by value. Parameters are copied into the
    // coroutine's frame and live across each co_await, while captures would stay in the lambda
    // object and depend on its lifetime.
    auto task = [](CloudStorageSession s, std::string id, fs::path target,
                   CloudDownloadLimits limits) -> async::Task<CloudResult<DownloadedFile>> {
      auto response = co_await cloud_storage_download_request(s, item_content_path(id), std::nullopt, limits);
      // A failed request ends here with its own error, before the target is touched.
      if (!response) co_return tl::unexpected(response.error());
      // The null argument is the account check, so these downloads go on whatever the account
      // does.
      co_return co_await download_response_to_file(std::move(*response), target, std::nullopt, nullptr,
                                                   replace_download_target);
    };
    return run(task(session_, id, std::move(target), limits));
  }

  // An item "late" whose head the cloud holds back for an hour.
  void put_late_item() {
    test::StorageItem late;
    late.content = "late";
    // An hour is far longer than the waits in these tests, so a request that ends early was ended
    // by the cancel or by leaving it, not by the answer.
    late.head_delay = std::chrono::hours(1);
    cloud_->put_storage_item("late", late);
  }

  // Whether the cloud has had the request for the late item's content.
  bool late_request_reached() {
    // Looks at the requests the cloud has recorded and gives up with false after 30 seconds.
    // Cancelling or leaving only after this returns true makes sure an exchange is really under
    // way.
    return cloud_->server().wait_for_requests(
        [](const std::vector<test::TestRequest>& all) {
          for (const auto& r : all)
            if (r.path == "/v1/cloud-storage/items/late/content") return true;
          return false;
        },
        30s);
  }
};

TEST_F(CloudDownloadVerify, DigestAndLengthRows) {
  const std::string content(200'000, 'z');
  const std::string digest = sha256_hex(content);
  struct Row {
    const char* name;
    std::optional<std::string> header;
    bool declare_length;
    const char* failure;  // nullptr: saved
  };
  // The digest header is compared as it stands, so the right digest in capitals is refused. A
  // header with a control byte counts as no header: the last row has 64 characters that match
  // nothing, yet the file is saved. "other" declares no length, so its digest alone refuses it.
  const Row rows[] = {
      {"lower", digest, true, nullptr},
      {"chunked-without-digest", std::nullopt, false, nullptr},
      {"upper", upper(digest), true, "云端下载内容校验失败"},
      {"other", std::string(64, '0'), false, "云端下载内容校验失败"},
      {"control-bytes-ignored", std::string("\x01") + std::string(63, '0'), true, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::StorageItem item;
    item.content = content;
    item.digest = row.header;
    item.declare_length = row.declare_length;
    // 200,000 bytes in pieces of 7,000 make 28 full chunks and a last one of 4,000, so the digest
    // must be gathered over many chunks.
    item.chunk_bytes = 7000;
    cloud_->put_storage_item(row.name, item);
    const fs::path target = target_dir() / row.name / "file.bin";
    fs::create_directories(target.parent_path());
    // Only the refused rows start with a file in place. The saved rows start with an empty folder,
    // so the single name found afterwards is the download itself.
    if (row.failure) tarvo::testing::write_text_file(target, "old");
    auto saved = download(row.name, target);
    if (row.failure) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(), row.failure);
      EXPECT_EQ(tarvo::testing::read_text_file(target),
                "old");  // an existing file stays until a verified download
      EXPECT_EQ(files_in(target.parent_path()), std::vector<fs::path>{"file.bin"});  // no .part left
    } else {
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_EQ(saved->bytes, content.size());
      // The digest is reported even for the row that sends no header, so it is worked out from the
      // bytes received and not copied from the answer.
      EXPECT_EQ(saved->sha256, digest);
      EXPECT_EQ(tarvo::testing::read_text_file(target), content);
      EXPECT_EQ(files_in(target.parent_path()), std::vector<fs::path>{"file.bin"});
    }
  }
}

TEST_F(CloudDownloadVerify, DeadlineRows) {
  test::StorageItem stalled;
  stalled.content = std::string(50'000, 's');
  stalled.chunk_bytes = 10'000;
  // 20,000 of the 50,000 bytes arrive and then nothing more, so the head is in time and only the
  // wait for the next chunk can run out.
  stalled.stall_after_chunks = 2;
  cloud_->put_storage_item("stalled", stalled);
  test::StorageItem late;
  late.content = "late";
  late.head_delay = 10s;
  cloud_->put_storage_item("late", late);
  struct Row {
    const char* id;
    CloudDownloadLimits limits;
    const char* failure;
  };
  // The first limit is for the head and the second for each chunk. Each row makes one of them 300
  // ms and leaves the other far longer, so the text shows which deadline fired. The late head
  // takes 10 seconds, well past its 300 ms.
  const Row rows[] = {
      {"stalled", CloudDownloadLimits{1800s, 300ms}, "云端下载响应体读取超时"},
      {"late", CloudDownloadLimits{300ms, 120s}, "等待云端下载响应超时，请稍后重试"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const fs::path target = target_dir() / row.id / "out.bin";
    auto saved = download(row.id, target, row.limits);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), row.failure);
    // The test never creates this folder, so the check holds whether the download made it and
    // cleaned up or did not get that far.
    EXPECT_TRUE(files_in(target.parent_path()).empty());
  }
}

// A cloud that stalls or breaks a download off is out of reach, told from the transfer's own outcome; an
// answer whose bytes are wrong is the answer's fault.
using SyncUnreachable = CloudDownloadVerify;

TEST_F(SyncUnreachable, AStalledOrCutDownloadIsOutOfReach) {
  test::StorageItem stalled;
  stalled.content = std::string(50'000, 's');
  stalled.chunk_bytes = 10'000;
  stalled.stall_after_chunks = 2;
  cloud_->put_storage_item("stalled", stalled);
  test::StorageItem late;
  late.content = "late";
  late.head_delay = 10s;
  cloud_->put_storage_item("late", late);
  test::StorageItem cut;
  cut.content = std::string(50'000, 'c');
  cut.chunk_bytes = 10'000;
  // The connection breaks after 20,000 of the 50,000 bytes. Unlike the stall, this needs no short
  // deadline, so its row keeps the default limits.
  cut.cut_after_chunks = 2;
  cloud_->put_storage_item("cut", cut);
  test::StorageItem wrong;
  wrong.content = "wrong";
  wrong.digest = std::string(64, '0');
  cloud_->put_storage_item("wrong", wrong);
  struct Row {
    const char* id;
    CloudDownloadLimits limits;
    bool unreachable;
  };
  // The first three never deliver a whole body: one runs out of chunk time, one of head time, and
  // one is broken off. "wrong" arrives complete and fails only its digest, so it must not be
  // marked unreachable.
  const Row rows[] = {
      {"stalled", CloudDownloadLimits{1800s, 300ms}, true},
      {"late", CloudDownloadLimits{300ms, 120s}, true},
      {"cut", CloudDownloadLimits{}, true},
      {"wrong", CloudDownloadLimits{}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const fs::path target = target_dir() / row.id / "out.bin";
    auto saved = download(row.id, target, row.limits);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().unreachable, row.unreachable) << saved.error().error.full_text();
    EXPECT_FALSE(saved.error().text().empty());
    EXPECT_TRUE(files_in(target.parent_path()).empty());
  }
}

TEST_F(CloudDownloadVerify, TargetWithoutFileNameIsRefusedBeforeAnyFile) {
  test::StorageItem item;
  item.content = "x";
  cloud_->put_storage_item("i", item);
  fs::create_directories(target_dir());
  // Joining an empty path adds a trailing separator, so the target's filename() is empty. The
  // folder is created beforehand, so the empty listing below is that of a real folder.
  auto saved = download("i", target_dir() / "");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "云端下载目标缺少文件名");
  EXPECT_TRUE(files_in(target_dir()).empty());
}

TEST_F(CloudDownloadVerify, RenewalRowsOfTheContentRequest) {
  test::StorageItem item;
  item.content = "content";
  cloud_->put_storage_item("i", item);
  // The first content request gets a 401 and the repeat succeeds, which makes two recorded
  // requests for one download.
  cloud_->set_storage_auth_mode(test::StorageAuthMode::Unauthorized401Once);
  auto saved = download("i", target_dir() / "a.txt");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(storage_requests().size(), 2u);
  cloud_->set_storage_auth_mode(test::StorageAuthMode::Unauthorized401Always);
  auto refused = download("i", target_dir() / "b.txt");
  ASSERT_FALSE(refused);
  // The gateway part is filled when the cloud answered with an error status. It is asserted first
  // because the next line reads through it.
  ASSERT_TRUE(refused.error().gateway);
  EXPECT_EQ(refused.error().gateway->status, 401);
  // Two from the first download and two from this one: a second 401 ends the attempt instead of
  // starting another renewal.
  EXPECT_EQ(storage_requests().size(), 4u);
  EXPECT_FALSE(fs::exists(target_dir() / "b.txt"));
}

TEST_F(CloudDownloadVerify, CancelWhileWaitingForTheHeadEndsAtOnceWithNoFile) {
  put_late_item();
  CancelToken cancel;
  // run blocks this thread until the task ends, so the cancel has to come from another one. A
  // request that never arrives is only an EXPECT failure, so the cancel still follows and the test
  // does not wait out the hour.
  std::thread canceller([&] {
    EXPECT_TRUE(late_request_reached()) << "the content request never reached the cloud";
    cancel.cancel();
  });
  // The task holds its own copy of the token. Copies share one state, so cancelling the original
  // ends the request that waits on the copy.
  auto task = [](CloudStorageSession s,
                 CancelToken cancel) -> async::Task<CloudResult<CloudDownloadResponse>> {
    co_return co_await cloud_storage_download_request(s, item_content_path("late"), cancel);
  };
  auto response = run(task(session_, cancel));
  // Joined before the first ASSERT. A failing ASSERT returns from the test, and destroying a
  // thread that is still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "云端下载已取消");
}

// A request started and then left (the page went away before the cloud answered): the opening's end breaks
// the exchange off at once rather than when the cloud answers. One finished is the same download.
TEST_F(CloudDownloadVerify, AnOpeningLeftBeforeItsAnswerBreaksTheExchangeOff) {
  put_late_item();
  auto started =
      run([](CloudStorageSession s) -> async::Task<CloudResult<std::shared_ptr<CloudDownloadOpening>>> {
        // Starting returns while the cloud still holds the head back, so the caller gets an
        // opening that it can finish or drop.
        co_return co_await start_cloud_storage_download(s, item_content_path("late"));
      }(session_));
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(late_request_reached()) << "the content request never reached the cloud";
  // Shows that there is an exchange to break off. Without this, the zero awaited below could have
  // been true from the start.
  EXPECT_EQ(net::transfers_in_flight(), 1);
  // Drops the opening held here, and this alone must end the transfer. The count is then polled,
  // so the end need not be complete when reset returns.
  started->reset();
  EXPECT_TRUE(test::wait_until([] { return net::transfers_in_flight() == 0; }))
      << "the exchange went on after its opening was left";

  test::StorageItem item;
  item.content = "content";
  cloud_->put_storage_item("i", item);
  auto finished = run([](CloudStorageSession s) -> async::Task<CloudResult<std::string>> {
    auto opening = co_await start_cloud_storage_download(s, item_content_path("i"));
    if (!opening) co_return tl::unexpected(opening.error());
    // The opening is moved in, so it is used up by finishing and can't be finished twice.
    auto response = co_await finish_cloud_storage_download(std::move(*opening));
    if (!response) co_return tl::unexpected(response.error());
    CloudDownloadBodyStream body(std::move(*response));
    std::string bytes;
    for (;;) {
      // Each call gives a chunk, an Error or the end. Chunks are appended, an Error becomes the
      // result, and what remains is the end, which returns the bytes gathered so far.
      auto next = co_await body.next();
      if (auto* chunk = std::get_if<std::string>(&next)) {
        bytes += *chunk;
        continue;
      }
      if (auto* error = std::get_if<Error>(&next)) co_return tl::unexpected(CloudError::from(*error));
      co_return bytes;
    }
  }(session_));
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(*finished, "content");
}

TEST_F(CloudDownloadVerify, PassThroughBodyEndsWhenTheAccountChanges) {
  test::StorageItem item;
  item.content = std::string(30'000, 'p');
  item.chunk_bytes = 10'000;
  item.stall_after_chunks = 2;  // the rest never comes: the check, not the end, must stop the body
  cloud_->put_storage_item("p", item);
  auto task = [](CloudStorageSession s) -> async::Task<std::vector<std::string>> {
    auto response = co_await cloud_storage_download_request(s, item_content_path("p"));
    std::vector<std::string> seen;
    // A failed request gives an empty list, which the size check after the run reports.
    if (!response) co_return seen;
    int checks = 0;
    // The check says yes the first time and no the second, so one chunk passes and the next call
    // ends the body. The counter is captured by reference and declared before the body, so it
    // outlives it.
    AccountGuardedDownloadBody body(std::move(*response), [&checks] { return ++checks < 2; });
    // At most five calls, so a body that kept yielding chunks could not loop for ever. Anything
    // other than a chunk ends the loop sooner.
    for (int i = 0; i < 5; ++i) {
      BodyItem next = co_await body.next();
      if (auto* chunk = std::get_if<std::string>(&next))
        seen.push_back("chunk " + std::to_string(chunk->size()));
      if (auto* error = std::get_if<Error>(&next)) seen.push_back(error->message());
      if (std::holds_alternative<BodyEnd>(next)) seen.push_back("end");
      if (!std::holds_alternative<std::string>(next)) break;
    }
    co_return seen;
  };
  auto seen = run(task(session_));
  ASSERT_EQ(seen.size(), 2u);
  // Only the prefix is compared, which leaves open how large the first piece is when it arrives.
  EXPECT_EQ(seen[0].rfind("chunk ", 0), 0u);
  EXPECT_EQ(seen[1], "账号已切换，已终止旧账号的云端下载");
}

TEST_F(CloudDownloadVerify, FileDownloadOfAStalledBodyEndsWhenTheAccountChangesWithNoFile) {
  test::StorageItem item;
  item.content = std::string(30'000, 'f');
  item.chunk_bytes = 10'000;
  item.hold_after_chunks = 1;  // the rest is held back: only the account can end the download
  cloud_->put_storage_item("f", item);
  const fs::path target = target_dir() / "stalled.bin";
  fs::create_directories(target.parent_path());
  // The account: current until the switch. The checks are counted, so that the switch comes once the
  // download has tested the account before its start and after the one chunk, and waits for more.
  struct Account {
    // Guards checks and current, which the download's check and the switcher thread both use.
    std::mutex mutex;
    std::condition_variable cv;
    int checks = 0;
    bool current = true;
  };
  auto account = std::make_shared<Account>();
  auto task = [](CloudStorageSession s, fs::path target,
                 std::shared_ptr<Account> account) -> async::Task<CloudResult<DownloadedFile>> {
    // A chunk deadline well below the default: without the account's own test the download would end
    // there, with the deadline's text.
    auto response = co_await cloud_storage_download_request(s, item_content_path("f"), std::nullopt,
                                                            CloudDownloadLimits{30s, 20s});
    if (!response) co_return tl::unexpected(response.error());
    // The check holds its own share of the account, so the state lives as long as the check does.
    // Counting, waking the switcher and reading current happen under one lock, so the switch falls
    // wholly before or after a check.
    AccountCheck check = [account] {
      std::lock_guard lock(account->mutex);
      ++account->checks;
      account->cv.notify_all();
      return account->current;
    };
    co_return co_await download_response_to_file(std::move(*response), target, std::nullopt, check,
                                                 replace_download_target);
  };
  std::thread switcher([&] {
    std::unique_lock lock(account->mutex);
    // The wait releases the mutex, so checks can go on meanwhile, and the predicate also covers a
    // count that reached two before the wait began. After 30 seconds it gives up, and the account
    // is switched all the same.
    EXPECT_TRUE(account->cv.wait_for(lock, 30s, [&] { return account->checks >= 2; }))
        << "the download never tested the account after its chunk";
    account->current = false;
  });
  auto saved = run(task(session_, target, account));
  // Joined before the ASSERT below, which could return while the thread is still joinable.
  switcher.join();
  ASSERT_FALSE(saved);
  // No second chunk comes after the switch, so this text can appear only if the account is tested
  // again while the download waits for more. A test made only as chunks arrive would end with the
  // deadline's text instead.
  EXPECT_EQ(saved.error().text(), kDownloadAccountChangedText);
  EXPECT_TRUE(files_in(target.parent_path()).empty());
}

// Builds the description of an item that a sync download takes. The digest and size are whatever
// the caller claims, so a row can disagree with the content the cloud holds.
server::cloud_sync::RemoteItem remote_item(std::string id, std::string category, std::string key,
                                           std::string name, std::string sha256, std::uint64_t size) {
  server::cloud_sync::RemoteItem item;
  item.id = std::move(id);
  item.category = std::move(category);
  item.logical_key = std::move(key);
  item.display_name = std::move(name);
  item.revision = "1";
  item.content_sha256 = std::move(sha256);
  item.size_bytes = size;
  return item;
}

TEST_F(CloudDownloadVerify, SyncDownloadRows) {
  const std::string content = "skill archive bytes";
  test::StorageItem stored;
  stored.content = content;
  cloud_->put_storage_item("s1", stored);
  const fs::path root = tarvo_home() / "sync-root";
  // The folder for sync downloads is derived from the root, and the later checks look here for
  // leftovers.
  const fs::path downloads = sync_download_dir(root);

  server::cloud_sync::RemoteItem good =
      remote_item("s1", "skill", "k", "技能 A", sha256_hex(content), content.size());
  auto file = run(download_item_content(good, session_, root));
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE(std::holds_alternative<DownloadedPath>(*file));
  EXPECT_EQ(tarvo::testing::read_text_file(std::get<DownloadedPath>(*file).path), content);
  // The returned file is left for the caller to remove. If it stayed, the checks below for an
  // empty folder would fail.
  fs::remove(std::get<DownloadedPath>(*file).path);

  server::cloud_sync::RemoteItem memory_mode = good;
  // Only the category changes: the same content comes as a file path for a skill and as bytes in
  // memory for an employee.
  memory_mode.category = "employee";
  auto bytes = run(download_item_content(memory_mode, session_, root));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(std::get<DownloadedBytes>(*bytes).bytes, content);

  for (const char* category : {"skill", "conversation"}) {
    SCOPED_TRACE(category);
    server::cloud_sync::RemoteItem wrong = good;
    wrong.category = category;
    // The content has 19 bytes and the item claims 20. The digest still matches, so it is the size
    // that refuses it.
    wrong.size_bytes = content.size() + 1;
    auto refused = run(download_item_content(wrong, session_, root));
    ASSERT_FALSE(refused);
    // The text names the stage that failed. The readable reason is the first cause, and the full
    // text also carries the item's display name.
    EXPECT_EQ(refused.error().text(), "cloud_sync_stage=download_verify");
    EXPECT_EQ(refused.error().error.causes().at(0), "云端返回了无法识别的内容，请稍后重试");
    EXPECT_TRUE(refused.error().unreadable);
    EXPECT_NE(refused.error().error.full_text().find("技能 A"), std::string::npos);
    EXPECT_TRUE(files_in(downloads).empty());
  }

  // Size caps apply before any request.
  const auto sent = storage_requests().size();
  struct Cap {
    const char* category;
    std::string key;
    std::uint64_t size;
    const char* failure;
  };
  // Each size is one byte over its category's cap, for example 4 MiB + 1 = 4,194,305 for an
  // employee, so a limit set slightly too high would show.
  const Cap caps[] = {
      {"skill", "k", kSkillArchiveLimit + 1, "skill 云同步压缩包超过 512 MiB 限制"},
      {"employee", "e", (4u << 20) + 1, "employee 云同步内容超过 4 MiB 限制"},
      {"conversation", "c", (64u << 20) + 1, "conversation 云同步内容超过 64 MiB 限制"},
  };
  for (const auto& cap : caps) {
    server::cloud_sync::RemoteItem big = remote_item("missing", cap.category, cap.key, "大", "", cap.size);
    auto refused = run(download_item_content(big, session_, root));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), cap.failure);
  }
  // The cloud has no item "missing", so a request would have failed in another way. The unchanged
  // count confirms that the refusal came from the claimed size alone.
  EXPECT_EQ(storage_requests().size(), sent);
  // Exactly 512 MiB, and a nested skill of any size, go to the cloud (which has no such item here).
  for (const auto& [key, size] : {std::pair<std::string, std::uint64_t>{"k", kSkillArchiveLimit},
                                  std::pair<std::string, std::uint64_t>{"a/b", kSkillArchiveLimit * 2}}) {
    // "k" sits exactly on the limit, which is therefore allowed. "a/b" claims 1 GiB and still
    // passes, because the slash in its key marks a nested skill that the cap leaves out.
    server::cloud_sync::RemoteItem edge = remote_item("missing", "skill", key, "边界", "", size);
    auto answered = run(download_item_content(edge, session_, root));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().text(), "cloud_sync_stage=download_content");
  }
  // One request for each of the two items, so neither was stopped by its size.
  EXPECT_EQ(storage_requests().size(), sent + 2);
  EXPECT_TRUE(files_in(downloads).empty());
}

}  // namespace
}  // namespace tarvo::server::cloud_storage::testing
