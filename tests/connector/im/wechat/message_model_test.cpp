// The long poll's message records: which nulls mean absent and which fail, integer and string strictness,
// duplicates, unknown keys and the array form.
#include "connector/im/wechat/message_model.h"

#include <gtest/gtest.h>

#include "common/json_record.h"

namespace tarvo::connector::im::wechat {
namespace {

TEST(WeixinMessageReader, MinimalMessageAndDefaults) {
  auto only_seq = read_weixin_message(R"({"seq":-1,"client_id":{"nested":[1,2]}})");
  ASSERT_TRUE(only_seq) << only_seq.error().message();
  WeixinMessage expected;
  expected.seq = -1;
  EXPECT_EQ(*only_seq, expected);

  auto full = read_weixin_messages(R"([{"seq":7,"message_id":9223372036854775807,"from_user_id":"u@im",
      "message_type":1,"message_state":2,"context_token":"ctx","item_list":[
        {"type":1,"text_item":{"text":"hi"}},
        {"type":2,"image_item":{"aeskey":"00ff","media":{"full_url":"https://cdn/x"}},"is_completed":null},
        {"type":4,"file_item":{"file_name":"a.pdf","len":"12","media":null},"is_completed":false},
        {"text_item":{}},
        [3, null, null, null, true]]}])");
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->size(), 1u);
  const auto& m = (*full)[0];
  EXPECT_EQ(m.message_id, 9223372036854775807LL);
  EXPECT_EQ(m.context_token, "ctx");
  ASSERT_EQ(m.item_list.size(), 5u);
  EXPECT_EQ(m.item_list[0].text_item, TextItem{"hi"});
  EXPECT_EQ(m.item_list[1].image_item->media, (CdnMedia{"", "https://cdn/x", std::nullopt}));
  EXPECT_EQ(m.item_list[1].is_completed, std::nullopt);
  EXPECT_EQ(m.item_list[2].file_item->len, "12");
  EXPECT_EQ(m.item_list[2].file_item->media, std::nullopt);
  EXPECT_EQ(m.item_list[2].is_completed, false);
  EXPECT_EQ(m.item_list[3].type, 0);
  EXPECT_EQ(m.item_list[3].text_item, TextItem{""});
  EXPECT_EQ(m.item_list[4].type, kItemVoice);
  EXPECT_EQ(m.item_list[4].is_completed, true);
}

TEST(WeixinMessageReader, FormatErrorsFailTheWholeList) {
  struct Row {
    const char* label;
    std::string list;
    std::string error_part;  // empty: just fails
  };
  const Row rows[] = {
      {"item_list null", R"([{"seq":1},{"item_list":null}])", "expected a sequence"},
      {"seq fraction", R"([{"seq":1.0}])", ""},
      {"seq too large", R"([{"seq":9223372036854775808}])", ""},
      {"seq twice", R"([{"seq":1,"seq":2}])", "duplicate field `seq`"},
      {"type null", R"([{"item_list":[{"type":null}]}])", ""},
      {"text null", R"([{"item_list":[{"text_item":{"text":null}}]}])", ""},
      {"len a number", R"([{"item_list":[{"file_item":{"len":12}}]}])", ""},
      {"aes_key null", R"([{"item_list":[{"image_item":{"media":{"aes_key":null}}}]}])", ""},
      {"null element", R"([{"seq":1},null])", "struct WeixinMessage"},
      {"item not an object", R"([{"item_list":["x"]}])", "struct MessageItem"},
      {"text_item a string", R"([{"item_list":[{"text_item":"x"}]}])", "struct TextItem"},
      {"image_item a number", R"([{"item_list":[{"image_item":1}]}])", "struct ImageItem"},
      {"file_item a bool", R"([{"item_list":[{"file_item":true}]}])", "struct FileItem"},
      {"media a string", R"([{"item_list":[{"file_item":{"media":"m"}}]}])", "struct CdnMedia"},
      {"not a list", R"({"seq":1})", ""},
      {"list null", "null", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto got = read_weixin_messages(row.list);
    ASSERT_FALSE(got);
    if (!row.error_part.empty()) {
      EXPECT_NE(got.error().message().find(row.error_part), std::string::npos) << got.error().message();
    }
  }
}

TEST(WeixinMessageReader, LenAsTextAndMissingAesKeyRead) {
  auto got = read_weixin_messages(R"([{"item_list":[{"file_item":{"len":"3","media":{"full_url":"u"}}}]}])");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0].item_list[0].file_item->media->aes_key, "");
}

}  // namespace
}  // namespace tarvo::connector::im::wechat
