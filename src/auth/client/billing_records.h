/*
 * Describes billing data as plain structs which, apart from UsageRecordsQuery, tie their members
 * to JSON names in a static json_record(). The shared JSON code works from that description when
 * the billing requests decode an answer or write a body, so a new member has to be both declared
 * and listed there. Larger records nest smaller ones: the summary holds the month and the bonus,
 * the options may hold an open order, and the pages hold lists of rows. Nothing here checks ranges
 * or relations between members.
 */
#pragma once
// Billing records of the account service (snake_case members, as the service and the front end use them).
// Amounts and times stay texts; counts are whole JSON numbers. Unknown members are dropped on reading, a
// member given twice is refused, and an optional member that is none is left out when written.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record_decl.h"

namespace tarvo::auth::client {

// Nested in BillingSummary. The record name passed below is "ThisMonth", which differs from the
// type's name.
struct ThisMonthUsage {
  std::string year_month;
  std::int64_t request_count = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cached_tokens = 0;
  // As a text, an amount such as "0.10" keeps its exact digits, which a double would not
  // guarantee. Code that calculates with it has to parse it first.
  std::string cost;
  static auto json_record() {
    using tarvo::field;
    using T = ThisMonthUsage;
    return tarvo::record("ThisMonth", field("year_month", &T::year_month),
                         field("request_count", &T::request_count), field("input_tokens", &T::input_tokens),
                         field("output_tokens", &T::output_tokens), field("cached_tokens", &T::cached_tokens),
                         field("cost", &T::cost))
        .accept_array();
  }
};

struct SignupBonus {
  bool granted = false;
  std::string amount;
  // The only optional member in these records that is also marked or_default(); the others carry
  // skip_if_none() alone.
  std::optional<std::string> granted_at;
  static auto json_record() {
    using tarvo::field;
    using T = SignupBonus;
    return tarvo::record("SignupBonus", field("granted", &T::granted), field("amount", &T::amount),
                         field("granted_at", &T::granted_at).or_default().skip_if_none())
        .accept_array();
  }
};

// Declared after the two structs it holds by value, because they must be complete types at this
// point. These three are the only records here that call accept_array().
struct BillingSummary {
  std::string balance;
  std::string currency;
  ThisMonthUsage this_month;
  SignupBonus signup_bonus;
  static auto json_record() {
    using tarvo::field;
    using T = BillingSummary;
    return tarvo::record("BillingSummary", field("balance", &T::balance), field("currency", &T::currency),
                         field("this_month", &T::this_month), field("signup_bonus", &T::signup_bonus))
        .accept_array();
  }
};

// The answer to creating, fetching and closing an order alike, and also the open order inside
// RechargeOptions. A change to its fields therefore affects all four.
struct RechargeOrder {
  // This number, not order_no, is what get_recharge_order and close_recharge_order put into their
  // path.
  std::uint64_t id = 0;
  std::string order_no;
  std::int64_t points = 0;
  std::string pay_amount;
  // Kept as free text and not as an enum, so a status this program does not know still reads; code
  // that branches on it needs a fallback.
  std::string status;
  // May be none, so test it before use; the same holds for paid_at.
  std::optional<std::string> qr_code;
  bool is_test = false;
  std::string expires_at;
  // A value from the moment of the answer. Nothing here counts it down, so it ages until the order
  // is fetched again.
  std::int64_t remaining_seconds = 0;
  std::optional<std::string> paid_at;
  static auto json_record() {
    using tarvo::field;
    using T = RechargeOrder;
    return tarvo::record("RechargeOrder", field("id", &T::id), field("order_no", &T::order_no),
                         field("points", &T::points), field("pay_amount", &T::pay_amount),
                         field("status", &T::status), field("qr_code", &T::qr_code).skip_if_none(),
                         field("is_test", &T::is_test), field("expires_at", &T::expires_at),
                         field("remaining_seconds", &T::remaining_seconds),
                         field("paid_at", &T::paid_at).skip_if_none());
  }
};

// A row of the order list. Unlike RechargeOrder it has created_at but no qr_code, expires_at or
// remaining_seconds; to get those, fetch the order by its id.
struct RechargeOrderRecord {
  std::uint64_t id = 0;
  std::string order_no;
  std::int64_t points = 0;
  std::string pay_amount;
  std::string status;
  bool is_test = false;
  std::string created_at;
  std::optional<std::string> paid_at;
  static auto json_record() {
    using tarvo::field;
    using T = RechargeOrderRecord;
    return tarvo::record("RechargeOrderRecord", field("id", &T::id), field("order_no", &T::order_no),
                         field("points", &T::points), field("pay_amount", &T::pay_amount),
                         field("status", &T::status), field("is_test", &T::is_test),
                         field("created_at", &T::created_at), field("paid_at", &T::paid_at).skip_if_none());
  }
};

// One page of orders. The number of rows is not compared with size or total, so loops should run
// over records and not over the counts.
struct RechargeOrdersPage {
  std::uint32_t page = 0;
  std::uint32_t size = 0;
  std::int64_t total = 0;
  std::vector<RechargeOrderRecord> records;
  static auto json_record() {
    using tarvo::field;
    using T = RechargeOrdersPage;
    return tarvo::record("RechargeOrdersPage", field("page", &T::page), field("size", &T::size),
                         field("total", &T::total), field("records", &T::records));
  }
};

// The body of a new order, sent on to the service as read: points first, then test.
struct CreateRechargeOrderRequest {
  // Signed and unchecked: zero or a negative number is sent on, and accepting or refusing it is
  // left to the service.
  std::int64_t points = 0;
  // Falls back to false when the body read does not give it, but is written even then: 500 points
  // without a test member go out as {"points":500,"test":false}.
  bool test = false;
  static auto json_record() {
    using tarvo::field;
    using T = CreateRechargeOrderRequest;
    return tarvo::record("CreateRechargeOrderRequest", field("points", &T::points),
                         field("test", &T::test).or_default());
  }
};

// Six separate flags as reported by the service. client_ready is read like the rest and not worked
// out from the other five.
struct AlipayConfigReadiness {
  bool app_id_ready = false;
  bool private_key_ready = false;
  bool public_key_ready = false;
  bool seller_id_ready = false;
  bool notify_url_ready = false;
  bool client_ready = false;
  static auto json_record() {
    using tarvo::field;
    using T = AlipayConfigReadiness;
    return tarvo::record("AlipayConfigReadiness", field("app_id_ready", &T::app_id_ready),
                         field("private_key_ready", &T::private_key_ready),
                         field("public_key_ready", &T::public_key_ready),
                         field("seller_id_ready", &T::seller_id_ready),
                         field("notify_url_ready", &T::notify_url_ready), field("client_ready", &T::client_ready));
  }
};

// Has no id of its own: points is the only part of a package that CreateRechargeOrderRequest can
// carry, and the price is not sent back.
struct RechargePackage {
  std::int64_t points = 0;
  std::string pay_amount;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("RechargePackage", field("points", &RechargePackage::points),
                         field("pay_amount", &RechargePackage::pay_amount));
  }
};

// The two enabled flags do not affect reading: the packages and the test amounts are listed in the
// record without any condition. Callers have to look at the flags themselves before offering
// either.
struct RechargeOptions {
  bool enabled = false;
  std::optional<AlipayConfigReadiness> config_readiness;
  std::vector<RechargePackage> packages;
  bool test_enabled = false;
  std::string test_pay_amount;
  std::int64_t test_points = 0;
  // None means that the answer carried no open order.
  std::optional<RechargeOrder> current_order;
  static auto json_record() {
    using tarvo::field;
    using T = RechargeOptions;
    return tarvo::record("RechargeOptions", field("enabled", &T::enabled),
                         field("config_readiness", &T::config_readiness).skip_if_none(),
                         field("packages", &T::packages), field("test_enabled", &T::test_enabled),
                         field("test_pay_amount", &T::test_pay_amount), field("test_points", &T::test_points),
                         field("current_order", &T::current_order).skip_if_none());
  }
};

// One row of UsageRecordsPage. request_type and model_name are free texts, with the same names as
// the filters in UsageRecordsQuery.
struct UsageRecord {
  std::uint64_t id = 0;
  std::string created_at;
  std::string request_type;
  std::string model_name;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::string cost;
  std::string key_type;
  static auto json_record() {
    using tarvo::field;
    using T = UsageRecord;
    return tarvo::record("UsageRecord", field("id", &T::id), field("created_at", &T::created_at),
                         field("request_type", &T::request_type), field("model_name", &T::model_name),
                         field("input_tokens", &T::input_tokens), field("output_tokens", &T::output_tokens),
                         field("cached_tokens", &T::cached_tokens), field("cost", &T::cost),
                         field("key_type", &T::key_type));
  }
};

// The same counts and cost as ThisMonthUsage but without a month. It is a separate type, so a
// count added to one does not appear in the other.
struct UsageRecordSummary {
  std::int64_t request_count = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::string cost;
  static auto json_record() {
    using tarvo::field;
    using T = UsageRecordSummary;
    return tarvo::record("UsageRecordSummary", field("request_count", &T::request_count),
                         field("input_tokens", &T::input_tokens), field("output_tokens", &T::output_tokens),
                         field("cached_tokens", &T::cached_tokens), field("cost", &T::cost));
  }
};

struct UsageRecordsPage {
  std::uint32_t page = 0;
  std::uint32_t size = 0;
  std::int64_t total = 0;
  std::vector<UsageRecord> records;
  // Can be none even when records has rows, so check it before reading the totals. They are not
  // computed from the rows here.
  std::optional<UsageRecordSummary> summary;
  static auto json_record() {
    using tarvo::field;
    using T = UsageRecordsPage;
    return tarvo::record("UsageRecordsPage", field("page", &T::page), field("size", &T::size),
                         field("total", &T::total), field("records", &T::records),
                         field("summary", &T::summary).skip_if_none());
  }
};

// The cloud query of one usage page; filters already trimmed, blank ones none.
struct UsageRecordsQuery {
  // An untouched query asks for "page=1&size=20", so the first page is 1 here, while the 0 in
  // UsageRecordsPage is only a value before reading.
  std::uint32_t page = 1;
  std::uint32_t size = 20;
  // Sent as the text given; neither time is parsed here or compared with the other.
  std::optional<std::string> start_at;
  std::optional<std::string> end_at;
  std::optional<std::string> request_type;
  std::optional<std::string> model_name;
};

}  // namespace tarvo::auth::client
