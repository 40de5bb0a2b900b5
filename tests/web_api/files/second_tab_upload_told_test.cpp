// What the server does for a second tab whose account another tab replaced: the rest of its upload in
// flight is refused as a page of an account no longer signed in (so the tab reloads and names it, the
// browser test shows), and nothing of it lands in the next account's folder; and that account's pages
// asking for the first one's conversation by its id hear what they hear of an id nobody has: 422, never
// a damaged file or a 409 to their own correct header.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../two_account_server.h"
#include "support/test_home.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kAccountChangedText = "此页面的账号已退出登录或已切换为其他账号，请刷新页面";

class SecondTabUploadTold : public tarvo::testing::FreshHomeTest {};

std::string error_of(const net::HttpResponse& r) {
  const json body = json::parse(r.body, nullptr, false);
  return body.is_object() ? body.value("error", r.body) : r.body;
}

bool holds(const fs::path& dir, const std::string& text) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(text) != std::string::npos) return true;
    if (it->is_regular_file() && tarvo::testing::read_text_file(it->path()).find(text) != std::string::npos)
      return true;
  }
  return false;
}

TEST_F(SecondTabUploadTold, TheRestOfAStaleTabsUploadIsRefusedAndAnotherAccountsIdsAreUnknownIds) {
  TwoAccountServer s(root());
  auto made = s.send(kAlice, net::HttpMethod::post, "/api/v1/conversations");
  ASSERT_EQ(made.head.status, 200) << made.body;
  const std::string hers = json::parse(made.body).value("id", "");
  ASSERT_FALSE(hers.empty());

  // Her second tab has sent the first piece of a file; then bob signs in over her in another tab.
  const std::string first_piece = "第一季度的数字\n";
  const std::string query = "/api/file?upload=0123456789abcdef0123456789abcdef&name=%E5%AD%A3%E5%BA%A6%E6%8A%A5%E5%91%8A.txt";
  auto piece = [&](const std::string& account, std::size_t offset, bool last, const std::string& bytes) {
    auto r = net::HttpRequest::post(s.server_->url(query + "&offset=" + std::to_string(offset) + (last ? "&last=1" : "")));
    r.header("x-tarvo-account", account);
    r.bytes(bytes);
    return s.server_->send(std::move(r));
  };
  auto started = piece(kAlice, 0, false, first_piece);
  ASSERT_EQ(started.head.status, 200) << started.body;
  s.sign_in_bob();

  auto rest = piece(kAlice, first_piece.size(), true, "第二季度的数字\n");
  EXPECT_EQ(rest.head.status, 409) << rest.body;
  EXPECT_EQ(error_of(rest), kAccountChangedText);
  EXPECT_FALSE(holds(s.root_of(kBob), "季度")) << "nothing of her upload is his";

  // Her conversation's id, asked for by his own page: what an id nobody has gets.
  const std::string nobodys = "00000000-0000-4000-8000-000000000000";
  for (const char* route : {"/source", "/share-draft", "/workspace"}) {
    SCOPED_TRACE(route);
    auto unknown = s.send(kBob, net::HttpMethod::get, "/api/v1/conversations/" + nobodys + route);
    auto other = s.send(kBob, net::HttpMethod::get, "/api/v1/conversations/" + hers + route);
    EXPECT_EQ(unknown.head.status, 422) << unknown.body;
    EXPECT_EQ(other.head.status, 422) << other.body;
    EXPECT_EQ(error_of(other), error_of(unknown));
    for (const char* wrong : {"File corrupted", "请刷新页面", "conv.json"})
      EXPECT_EQ(other.body.find(wrong), std::string::npos) << other.body;
  }
  EXPECT_FALSE(holds(s.root_of(kBob) / "conversations", hers)) << "no folder of hers made in his";
}

}  // namespace
}  // namespace tarvo::web_api::test
