// Every writer that fills a temporary before it renames its file into place (the profile picture, the chat
// platforms' downloads, a channel's configuration, the preview cache, the task store, the update package
// record), killed in the middle of its writes over and over: the next start of the program sweeps what each
// kill left, and every file that was written whole stays. And what earlier versions' writers left under
// their own names in those folders goes too.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connector/im/shared/config_store.h"
#include "connector/im/shared/stored_record.h"
#include "connector/im/whatsapp/events.h"
#include "documents/preview_cache.h"
#include "runtime/task/task_v2_store.h"
#include "storage/tarvo_home.h"
#include "storage/temp_sweep.h"
#include "support/test_home.h"
#include "updater/cache.h"
#include "web_api/channels/inbound_helpers.h"
#include "web_api/channels/telegram/telegram_download.h"
#include "web_api/settings/profile_avatar.h"
#include "web_api_program.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAccount = "users/t_1__u_2";
constexpr std::size_t kPayload = 9 << 20;  // as large as a profile picture may be: the kill lands mid-write

struct Writer {
  const char* name;
  const char* folder;  // below the data home
  // One whole write, the `i`-th of the run.
  std::function<void(const fs::path& data, int i)> write;
};

std::string payload(int i) {
  std::string bytes(kPayload, 'p');
  bytes.replace(0, std::to_string(i).size(), std::to_string(i));
  return bytes;
}

std::vector<Writer> writers(const fs::path& picture, const fs::path& document) {
  return {
      {"profile picture", "users/t_1__u_2/profile/avatars",
       [picture](const fs::path& data, int) { (void)save_profile_avatar(data / kAccount, picture.string()); }},
      {"Telegram download", "tmp/telegram_downloads",
       [](const fs::path& data, int i) {
         (void)store_telegram_download(data / "tmp" / "telegram_downloads", payload(i),
                                       "photo-" + std::to_string(i) + ".jpg", std::nullopt);
       }},
      {"WhatsApp download", "tmp/whatsapp_downloads",
       [](const fs::path& data, int i) {
         (void)connector::im::whatsapp::save_whatsapp_media(data / "tmp" / "whatsapp_downloads", payload(i),
                                                            "doc-" + std::to_string(i) + ".pdf");
       }},
      {"Feishu download", "tmp/feishu_downloads",
       [](const fs::path& data, int i) {
         fs::create_directories(data / "tmp" / "feishu_downloads");  // as the channel's download road does
         (void)store_download_once(data / "tmp" / "feishu_downloads", payload(i), "bin");
       }},
      {"channel configuration", "users/t_1__u_2/channels/telegram",
       [](const fs::path& data, int i) {
         (void)connector::im::shared::replace_config_file(data / kAccount / "channels" / "telegram" / "config.json",
                                                          "{\"n\":" + std::to_string(i) + "," + payload(i) + "}");
       }},
      // A new entry each time: the tag is part of the entry's key.
      {"preview cache copy", "users/t_1__u_2/shared/cache/file-preview",
       [document](const fs::path& data, int i) {
         (void)documents::cache_preview_copy(document, data / kAccount / "shared" / "cache",
                                             "pdf-copy-" + std::to_string(i), "preview.pdf", "PDF");
       }},
      {"preview warnings", "users/t_1__u_2/shared/cache/file-preview/entry",
       [](const fs::path& data, int i) {
         (void)documents::write_preview_metadata(data / kAccount / "shared" / "cache" / "file-preview" / "entry",
                                                 {payload(i)});
       }},
      {"task record", "users/t_1__u_2/tasks",
       [](const fs::path& data, int i) {
         runtime::task::TaskRecord record;
         record.id = std::to_string(i + 1);
         record.subject = "task";
         record.description = payload(i);
         (void)runtime::task::TaskV2Store::open(data / kAccount / "tasks").create_task_record("c1", record);
       }},
      {"update package record", "global/updater",
       [](const fs::path& data, int i) {
         updater::CacheMeta meta;
         meta.version = "9.9." + std::to_string(i);
         meta.url = "https://updates.example/tarvo.tar.gz";
         meta.etag = payload(i);
         (void)updater::write_cache_meta(data / "global" / "updater", meta);
       }},
  };
}

bool is_temporary(const fs::path& file) { return file.filename().string().find(".tmp") != std::string::npos; }

// The files below `folder`, its sub-folders' too (the preview cache's entries, the task lists).
std::vector<fs::path> files_in(const fs::path& folder, bool temporaries) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
    if (entry.is_regular_file() && is_temporary(entry.path()) == temporaries) out.push_back(entry.path());
  return out;
}

// Runs `writer` over and over in a child process and kills it once a temporary of its stands in its folder;
// again until a kill has left one behind. How many temporaries the kills left.
std::size_t kill_mid_write(const Writer& writer, const fs::path& data) {
  const fs::path folder = data / writer.folder;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const pid_t child = ::fork();
    if (child < 0) return 0;
    if (child == 0) {
      storage::register_data_home_dir(data);
      for (int i = attempt * 1000;; ++i) writer.write(data, i);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (files_in(folder, true).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto left = files_in(folder, true);
    // Named as the shared writer names its temporaries, as the channel configuration's own rule does, or
    // hidden as the preview cache's writers name theirs in a folder the sweep knows.
    for (const auto& file : left) {
      const std::string name = file.filename().string();
      EXPECT_TRUE(storage::is_atomic_temporary_name(name) || storage::is_channel_config_temporary_name(name) ||
                  (std::string_view(writer.folder).find("file-preview") != std::string_view::npos &&
                   storage::is_hand_made_temporary_name(name)))
          << name;
    }
    if (!left.empty()) return left.size();
  }
  return 0;
}

// Files last written this long ago: the restart comes later than the kill by more than the sweep's wait.
void age(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - 5min, ec);
}

TEST(HandMadeTemporariesSwept, EachWriterKilledMidWriteLeavesNothingAfterARestart) {
  testing::TempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path data = temp.path() / "data";
  fs::create_directories(home);
  fs::create_directories(data / kAccount);
  const fs::path picture = temp.path() / "me.png";
  testing::write_text_file(picture, payload(0));
  const fs::path document = temp.path() / "report.pdf";
  testing::write_text_file(document, "%PDF-1.4\n" + payload(0));

  const auto table = writers(picture, document);
  for (const auto& writer : table) {
    SCOPED_TRACE(writer.name);
    EXPECT_GT(kill_mid_write(writer, data), 0u) << "no kill landed between a temporary and its rename";
    age(data / writer.folder);
  }
  // What earlier versions' writers named their temporaries, left by kills of theirs.
  const std::vector<fs::path> earlier = {
      data / kAccount / "profile" / "avatars" / ".6f1c2a9e-1b2c-4d3e-8f4a-5b6c7d8e9f00.tmp",
      data / "tmp" / "telegram_downloads" / ".0123456789abcdef-photo.jpg.tmp",
      data / "tmp" / "whatsapp_downloads" / ".0123456789abcdef-doc.pdf.tmp",
      data / "tmp" / "wecom_downloads" / ".tmp_6f1c2a9e-1b2c-4d3e-8f4a-5b6c7d8e9f00",
      data / kAccount / "channels" / "telegram" / ".config.json.4242.1767312000000000000.tmp",
      data / kAccount / "shared" / "cache" / "file-preview" / "0123" /
          ".page-3-6f1c2a9e-1b2c-4d3e-8f4a-5b6c7d8e9f00.tmp",
      data / kAccount / "tasks" / "c1" / "7.tmp",
      data / kAccount / "tasks" / ".highwatermark.tmp",
      data / kAccount / "conversations" / "c2" / "tasks" / "3.tmp",
      data / kAccount / "conversations" / "c2" / "teams" / "t1" / "tasks" / "4.tmp",
      data / "global" / "updater" / "meta.json.tmp",
      data / kAccount / "cloud-storage" / "bases" /
          "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.bin.tmp",
      data / "expert-team-templates-cache" / "team-1" / "1.0.json.tmp",
      data / "employee-templates-cache" / "tpl-1" / "template.json.tmp",
      data / "crypto" / "master.key.tmp",
      data / "state.json.tmp",
  };
  for (const auto& file : earlier) {
    testing::write_text_file(file, "partial");
    fs::last_write_time(file, fs::file_time_type::clock::now() - 5min);
  }
  std::vector<std::pair<fs::path, std::uintmax_t>> whole;
  for (const auto& writer : table)
    for (const auto& file : files_in(data / writer.folder, false)) whole.emplace_back(file, fs::file_size(file));

  // A real start of the program on that data home.
  test::WebApiProgram program(home, data, std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto left = [&] {
    std::vector<fs::path> out;
    for (const auto& writer : table)
      for (auto& file : files_in(data / writer.folder, true)) out.push_back(file);
    for (const auto& file : earlier)
      if (fs::exists(file)) out.push_back(file);
    return out;
  };
  while (!left().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  for (const auto& file : left()) ADD_FAILURE() << "left after the restart: " << file;
  for (const auto& [file, size] : whole) {
    EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(fs::file_size(file), size) << file;
  }
  EXPECT_EQ(program.get("/api/health").head.status, 200);
}

}  // namespace
}  // namespace tarvo::web_api
