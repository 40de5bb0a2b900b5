// A run posted to the real server program with attached pictures: a readable one reaches the loopback
// cloud's gateway as an image part of the user's message, and one that cannot be sent is named in the
// message's attachment notice while the turn goes on.
#include <fstream>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;

class TurnImagesTest : public tarvo::testing::FreshHomeTest {};
using TurnImages = TurnImagesTest;

TEST_F(TurnImages, AnAttachedPngReachesTheGatewayThroughAWholeRun) {
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.start();
  lives.sign_in();
  const std::string conversation = lives.new_conversation();

  // A PNG signature and a body: the turn reads and encodes bytes, it does not decode the picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(60, 'p');
  tarvo::testing::TempDir files;
  const fs::path dot = files.path() / "dot.png";
  const fs::path empty = files.path() / "empty.png";
  std::ofstream(dot, std::ios::binary) << png;
  std::ofstream(empty, std::ios::binary) << "";
  auto attachment = [](const fs::path& path, std::uint64_t size) {
    return nlohmann::json{{"id", path.filename().string()}, {"fileName", path.filename().string()},
                          {"filePath", path.string()},      {"kind", "file"},
                          {"fileSize", size},               {"fileType", "image"},
                          {"mimeType", "image/png"}};
  };

  cloud.queue_slow_answer(1, 1ms);
  const std::size_t before = cloud.gateway_bodies().size();
  auto r = lives.call(net::HttpMethod::post, "/conversations/" + conversation + "/runs",
                      nlohmann::json{{"content", "what is in the picture?"},
                                     {"attachments", {attachment(dot, png.size()), attachment(empty, 0)}}}
                          .dump());
  ASSERT_EQ(r.status(), 200) << r.text();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return cloud.gateway_bodies().size() > before && lives.idle(); }, 60s))
      << "the run did not reach the gateway and finish";

  const auto bodies = cloud.gateway_bodies();
  const std::string body = bodies[before].dump();
  struct Expect {
    const char* what;
    std::string text;
    bool present;
  };
  const Expect expects[] = {
      {"the picture's bytes", base64_encode(png), true},
      {"its media type", "\"image/png\"", true},
      {"the image capability", "\"image_input\"", true},
      {"the unreadable picture in the notice", "empty.png", true},
      {"the sent picture in the notice", "dot.png", false},
  };
  for (const auto& e : expects)
    EXPECT_EQ(body.find(e.text) != std::string::npos, e.present) << e.what << " in " << body;
  lives.kill();
}

}  // namespace
}  // namespace tarvo::web_api::test
