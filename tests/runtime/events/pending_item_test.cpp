/*
 * Pins the JSON forms of a queued item: the text written straight from the struct, with keys in
 * declaration order, and the json value built by serialize_PendingItem, with sorted keys. Two
 * builders supply the items, one with bare essentials and one with the optional fields filled, and
 * the tests change single fields of fresh copies. Checks go from struct to text, from struct
 * through a json value back to a struct, and from hand-written text to a struct and out again. The
 * last test covers the predicate that tells a resume marker from an ordinary item.
 */
#include "runtime/events/pending_item.h"

#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/json_record.h"
#include "support/im_platform_ids.h"

namespace tarvo::runtime {
namespace {

using nlohmann::json;

// Sets just id, text and received_at and leaves the rest at its defaults, so the written form
// shows what those defaults are: source app, no attachments, permission mode default, origin app
// and binding appOnly.
events::PendingItem minimal_item() {
  events::PendingItem item;
  item.id = "p1";
  item.text = "hi";
  item.received_at = "2024-05-06T07:08:09+00:00";
  return item;
}

// Builds on minimal_item and fills the fields left out there, so that the optional keys show up in
// the written form and their place in the order can be checked.
events::PendingItem im_item() {
  events::PendingItem item = minimal_item();
  item.source = events::PendingSource::im(tarvo::testing::im_ids::telegram);
  item.sender_nick = "Ann";
  // The first attachment has a size of 0, the second has no mime, size or compression state.
  // Together they separate a zero, which must be written, from an absent value, whose key must be
  // left out: a2 comes out as just id and filePath.
  item.attachments = {{"a1", "/tmp/x.png", "image/png", 0, "compressed"}, {"a2", "/tmp/y.bin", {}, {}, {}}};
  item.reasoning_mode = events::ReasoningMode::Deep;
  item.permission_mode = run::PermissionMode::AcceptEdits;
  item.agent_name = "writer";
  item.client_message_id = "cm-1";
  // The keys are given as b, a, but nlohmann::json keeps object keys sorted, so both written forms
  // hold {"a":1,"b":2}.
  item.message_metadata = json{{"b", 2}, {"a", 1}};
  // The sender label, account id and thread id stay unset here. Inside an im origin such fields
  // are written as null, unlike the item's own optional fields, whose keys disappear.
  events::turn_origin::Im origin;
  origin.platform = tarvo::testing::im_ids::telegram;
  origin.external_conversation_key = "chat-9";
  origin.sender_id = "u-1";
  item.origin = origin;
  item.output_binding = events::output_binding::Im{tarvo::testing::im_ids::telegram, {"c1", "chat-9"}, true};
  return item;
}

// The optional keys senderNick, reasoningMode, agentName, clientMessageId and messageMetadata are
// missing from the text because they have no value. An empty attachments list is not treated that
// way: it is written as [].
TEST(PendingRecords, MinimalItemWritesTheEightKeysInTableOrder) {
  EXPECT_EQ(to_json_text(minimal_item()),
            R"({"id":"p1","source":"app","text":"hi","attachments":[],"permissionMode":"default",)"
            R"("receivedAt":"2024-05-06T07:08:09+00:00","origin":"app","outputBinding":"appOnly"})");
}

TEST(PendingRecords, FullItemInFileOrderAndInSortedPayloadForm) {
  const events::PendingItem item = im_item();
  // Key spelling differs by level: the item, its attachments and the binding's target use
  // camelCase, while the origin's fields and allow_streaming_reply use snake_case. Making them
  // uniform would change the stored form and break this text.
  EXPECT_EQ(
      to_json_text(item),
      R"({"id":"p1","source":"im-telegram","text":"hi","senderNick":"Ann","attachments":[)"
      R"({"id":"a1","filePath":"/tmp/x.png","mime":"image/png","sizeBytes":0,"compressionState":"compressed"},)"
      R"({"id":"a2","filePath":"/tmp/y.bin"}],"reasoningMode":"deep","permissionMode":"acceptEdits",)"
      R"("agentName":"writer","clientMessageId":"cm-1","messageMetadata":{"a":1,"b":2},)"
      R"("receivedAt":"2024-05-06T07:08:09+00:00","origin":{"im":{"platform":"telegram",)"
      R"("external_conversation_key":"chat-9","sender_id":"u-1","sender_label":null,"account_id":null,)"
      R"("thread_id":null}},"outputBinding":{"im":{"platform":"telegram","target":{"sessionId":"c1",)"
      R"("externalConversationKey":"chat-9"},"allow_streaming_reply":true}}})");
  // The same data as a json value is sorted at every level, so agentName comes first and
  // compressionState precedes filePath. The rules for null and for absent keys are the same as in
  // the other form.
  EXPECT_EQ(
      to_json_text(events::serialize_PendingItem(item)),
      R"({"agentName":"writer","attachments":[{"compressionState":"compressed","filePath":"/tmp/x.png",)"
      R"("id":"a1","mime":"image/png","sizeBytes":0},{"filePath":"/tmp/y.bin","id":"a2"}],)"
      R"("clientMessageId":"cm-1","id":"p1","messageMetadata":{"a":1,"b":2},"origin":{"im":{)"
      R"("account_id":null,"external_conversation_key":"chat-9","platform":"telegram","sender_id":"u-1",)"
      R"("sender_label":null,"thread_id":null}},"outputBinding":{"im":{"allow_streaming_reply":true,)"
      R"("platform":"telegram","target":{"externalConversationKey":"chat-9","sessionId":"c1"}}},)"
      R"("permissionMode":"acceptEdits","reasoningMode":"deep","receivedAt":"2024-05-06T07:08:09+00:00",)"
      R"("senderNick":"Ann","source":"im-telegram","text":"hi"})");
  // Reads back from the sorted value, so reading cannot depend on declaration order. Equality of
  // the structs also shows that the origin's nulls return as unset fields and that a size of 0
  // does not turn into no size.
  auto back = events::read_pending_item(events::serialize_PendingItem(item));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, item);
  // An empty list must give an empty array; a null value would not compare equal to it.
  EXPECT_EQ(events::serialize_PendingItems({}), json::array());
  EXPECT_EQ(events::serialize_PendingItems({item, minimal_item()}),
            json::array({events::serialize_PendingItem(item), events::serialize_PendingItem(minimal_item())}));
}

// Takes one item per variant through writing and reading, since the names are stored and both
// sides must agree on each spelling.
TEST(PendingRecords, VariantNamesRoundTrip) {
  const auto im = [](events::ImPlatform platform) { return events::PendingSource::im(platform); };
  // An im source is named by its platform behind "im-", so a platform has two spellings: im-feishu
  // as a source and plain feishu inside an origin.
  const std::pair<events::PendingSource, const char*> sources[] = {
      {events::PendingSource::App, "app"},
      {im(tarvo::testing::im_ids::dingtalk), "im-dingtalk"},
      {im(tarvo::testing::im_ids::feishu), "im-feishu"},
      {im(tarvo::testing::im_ids::wecom), "im-wecom"},
      {im(tarvo::testing::im_ids::telegram), "im-telegram"},
      {im(tarvo::testing::im_ids::wechat), "im-wechat"},
      {im(tarvo::testing::im_ids::whatsapp), "im-whatsapp"}};
  // Checking the written name alone would miss a reader that mixes up two platforms, so the value
  // is read back and compared with the source it started from.
  for (const auto& [source, name] : sources) {
    events::PendingItem item = minimal_item();
    item.source = source;
    EXPECT_EQ(events::serialize_PendingItem(item).at("source"), name);
    EXPECT_EQ(events::read_pending_item(events::serialize_PendingItem(item))->source, source) << name;
  }
  const std::pair<events::ImPlatform, const char*> platforms[] = {
      {tarvo::testing::im_ids::dingtalk, "dingtalk"}, {tarvo::testing::im_ids::feishu, "feishu"},
      {tarvo::testing::im_ids::wecom, "wecom"},       {tarvo::testing::im_ids::wechat, "wechat"},
      {tarvo::testing::im_ids::telegram, "telegram"}, {tarvo::testing::im_ids::whatsapp, "whatsapp"}};
  for (const auto& [platform, name] : platforms) {
    events::PendingItem item = minimal_item();
    // The empty braces leave the fields after the conversation key unset. They are written as null
    // and must read back as unset, or the origins would not compare equal.
    item.origin = events::turn_origin::Im{platform, "k", {}, {}, {}, {}};
    EXPECT_EQ(events::serialize_PendingItem(item)["origin"]["im"]["platform"], name);
    EXPECT_EQ(events::read_pending_item(events::serialize_PendingItem(item))->origin, item.origin) << name;
  }
  events::PendingItem remote = minimal_item();
  // An origin without data of its own is written as a bare string; the im origin needs an object
  // around its fields.
  remote.origin = events::turn_origin::RemoteWeb{};
  EXPECT_EQ(events::serialize_PendingItem(remote).at("origin"), "remoteWeb");
  EXPECT_EQ(events::read_pending_item(events::serialize_PendingItem(remote))->origin, remote.origin);
}

// Items as they may stand in a file: read alone, each either gives the expected written form or fails.
TEST(PendingRecords, ItemReadingRules) {
  // Has no braces, so that a case can append keys before it closes the object. The time is just
  // "t" and comes back as "t": it is kept as text, with no check of its form.
  const std::string base = R"("id":"p1","text":"hi","receivedAt":"t")";
  // What a readable case comes to when its extra keys change nothing: the three base keys plus the
  // five defaults, in declaration order.
  const std::string minimal_written =
      R"({"id":"p1","source":"app","text":"hi","attachments":[],"permissionMode":"default","receivedAt":"t",)"
      R"("origin":"app","outputBinding":"appOnly"})";
  struct Case {
    const char* what;
    std::string item;
    std::optional<std::string> written;  // none: the item is invalid
  };
  // The two fields an im origin cannot do without. Wrapped in "im" they are readable; placed
  // directly under origin they fail, because nothing then names the variant.
  const std::string im_origin = R"("platform":"wecom","external_conversation_key":"k")";
  // Null does not mean the same for every key. For optional fields such as senderNick it counts as
  // absent, but source, permissionMode, origin, outputBinding and attachments get their default
  // only when the key is missing, and null makes the item invalid. Variant names are matched by
  // exact case, a variant given as a map must have a single key, and sizes must be whole numbers
  // from 0 up.
  const Case cases[] = {
      {"defaults", "{" + base + "}", minimal_written},
      {"nulls that read as absent",
       "{" + base +
           R"(,"reasoningMode":null,"senderNick":null,"messageMetadata":null,"agentName":null,)"
           R"("clientMessageId":null})",
       minimal_written},
      {"unknown keys are dropped", "{" + base + R"(,"later":{"x":1}})", minimal_written},
      {"appOnly given", "{" + base + R"(,"outputBinding":"appOnly"})", minimal_written},
      {"unit variant as a map with null", "{" + base + R"(,"origin":{"app":null}})", minimal_written},
      {"null source", "{" + base + R"(,"source":null})", std::nullopt},
      {"null permissionMode", "{" + base + R"(,"permissionMode":null})", std::nullopt},
      {"null origin", "{" + base + R"(,"origin":null})", std::nullopt},
      {"null outputBinding", "{" + base + R"(,"outputBinding":null})", std::nullopt},
      {"null attachments", "{" + base + R"(,"attachments":null})", std::nullopt},
      {"missing id", R"({"text":"hi","receivedAt":"t"})", std::nullopt},
      {"missing receivedAt", R"({"id":"p1","text":"hi"})", std::nullopt},
      {"bare im binding", "{" + base + R"(,"outputBinding":"im"})", std::nullopt},
      {"bare im origin", "{" + base + R"(,"origin":"im"})", std::nullopt},
      {"origin fields without their wrapper", "{" + base + R"(,"origin":{)" + im_origin + "}}", std::nullopt},
      {"origin map with two keys", "{" + base + R"(,"origin":{"app":null,"remoteWeb":null}})", std::nullopt},
      {"capitalised source", "{" + base + R"(,"source":"App"})", std::nullopt},
      {"capitalised permission mode", "{" + base + R"(,"permissionMode":"DontAsk"})", std::nullopt},
      {"capitalised reasoning mode", "{" + base + R"(,"reasoningMode":"Auto"})", std::nullopt},
      {"reasoning mode none", "{" + base + R"(,"reasoningMode":"none"})", std::nullopt},
      {"capitalised platform",
       "{" + base + R"(,"origin":{"im":{"platform":"Wecom","external_conversation_key":"k"}}})",
       std::nullopt},
      {"im origin without a label gets null",
       "{" + base + R"(,"origin":{"im":{)" + im_origin + R"(,"sender_id":"s"}}})",
       R"({"id":"p1","source":"app","text":"hi","attachments":[],"permissionMode":"default","receivedAt":"t",)"
       R"("origin":{"im":{"platform":"wecom","external_conversation_key":"k","sender_id":"s","sender_label":null,)"
       R"("account_id":null,"thread_id":null}},"outputBinding":"appOnly"})"},
      {"im origin without platform", "{" + base + R"(,"origin":{"im":{"external_conversation_key":"k"}}})",
       std::nullopt},
      {"im origin without key", "{" + base + R"(,"origin":{"im":{"platform":"wecom"}}})", std::nullopt},
      {"im binding without streaming flag",
       "{" + base +
           R"(,"outputBinding":{"im":{"platform":"feishu","target":{"sessionId":"s",)"
           R"("externalConversationKey":"k"}}}})",
       std::nullopt},
      {"im binding target without session",
       "{" + base +
           R"(,"outputBinding":{"im":{"platform":"feishu","target":{"externalConversationKey":"k"},)"
           R"("allow_streaming_reply":false}}})",
       std::nullopt},
      {"size zero kept",
       "{" + base + R"(,"attachments":[{"id":"a","filePath":"f","sizeBytes":0,"extra":true}]})",
       R"({"id":"p1","source":"app","text":"hi","attachments":[{"id":"a","filePath":"f","sizeBytes":0}],)"
       R"("permissionMode":"default","receivedAt":"t","origin":"app","outputBinding":"appOnly"})"},
      {"negative size", "{" + base + R"(,"attachments":[{"id":"a","filePath":"f","sizeBytes":-1}]})",
       std::nullopt},
      {"fractional size", "{" + base + R"(,"attachments":[{"id":"a","filePath":"f","sizeBytes":1.5}]})",
       std::nullopt},
      {"attachment without path", "{" + base + R"(,"attachments":[{"id":"a"}]})", std::nullopt},
      {"wrong type of text", R"({"id":"p1","text":7,"receivedAt":"t"})", std::nullopt},
  };
  // The JSON itself must parse in each case, so a case that is expected to fail does so because of
  // the item rules and not because of a slip in the table's text.
  for (const auto& c : cases) {
    auto parsed = parse_json(c.item);
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().message();
    auto item = events::read_pending_item(*parsed);
    if (c.written) {
      ASSERT_TRUE(item) << c.what << ": " << item.error().message();
      EXPECT_EQ(to_json_text(*item), *c.written) << c.what;
    } else {
      EXPECT_FALSE(item) << c.what;
    }
  }
}

// The marker text alone is not enough: the item must also come from the app and carry no
// attachments. Each changed copy breaks one of these conditions, so the same text from a chat
// platform, or sent with a file, stays an ordinary item.
TEST(PendingRecords, ResumeMarkerIsRecognised) {
  events::PendingItem marker = minimal_item();
  marker.text = events::kResumeFromTaskNotification;
  EXPECT_TRUE(events::is_resume_marker(marker));
  events::PendingItem from_im = marker;
  from_im.source = events::PendingSource::im(tarvo::testing::im_ids::wechat);
  EXPECT_FALSE(events::is_resume_marker(from_im));
  events::PendingItem with_file = marker;
  with_file.attachments.push_back({"a", "f", {}, {}, {}});
  EXPECT_FALSE(events::is_resume_marker(with_file));
}

}  // namespace
}  // namespace tarvo::runtime
