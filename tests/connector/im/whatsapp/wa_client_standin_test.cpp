// The stand-in WhatsApp Web client against the loopback service fixture over the real TLS WebSocket
// transport: pairing, sends, a peer in another framing, and reconnects with growing delays.
#include "connector/im/whatsapp/wa_client_standin.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../shared/im_test_support.h"
#include "common/async/manual_clock.h"
#include "support/im/wa_service_fixture.h"
#include "support/test_tls.h"
#include "support/wait.h"

namespace tarvo::connector::im::whatsapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Script = test::WaServiceFixture::Script;

// The client runs on the runtime's executor and reports through the event handler while the test
// body goes on, which is why events_ is touched under mutex_. The fixture plays its scripts in
// order, one for each connection.
class WaClientStandin : public connector::im_test::RuntimeHomeTest {
 protected:
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    dir_ = fs::temp_directory_path() / ("wa-standin-" + std::to_string(::getpid()));
    certs_ = test::make_test_certificates(dir_);
    ASSERT_TRUE(certs_.ok);
  }
  // The order matters: the task is aborted and joined first, because the event handler holds a
  // pointer to this fixture and must not run once its members go away. Tests that never call
  // start() have no task, hence the checks.
  void TearDown() override {
    if (task_) task_->abort();
    if (task_) (void)run(task_->join());
    client_.reset();
    fixture_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    RuntimeHomeTest::TearDown();
  }
  // The transport and the client share the one manual clock, so a test decides when a back-off or
  // a timeout ends.
  void start(std::vector<Script> scripts) {
    fixture_.emplace(certs_, std::move(scripts));
    ProxyWsTransportOptions o;
    o.proxy = net::ProxyConfig::system_from({});
    std::ifstream in(certs_.ca_cert);
    std::stringstream pem;
    pem << in.rdbuf();
    o.trust_anchors_pem = pem.str();
    o.clock = &clock_;
    auto store = open_sqlite_store((dir_ / "session.db").string());
    ASSERT_TRUE(store) << store.error().full_text();
    store_ = *store;
    auto built = StandinWaClient::builder()
                     .store(store_)
                     .transport_factory(std::make_shared<ProxyWsTransportFactory>(fixture_->url(), o))
                     .event_handler([this](WaEvent event) {
                       std::lock_guard lock(mutex_);
                       events_.push_back(std::move(event));
                     })
                     .clock(clock_)
                     .build();
    ASSERT_TRUE(built);
    client_ = *built;
    task_ = client_->run(runtime_.executor());
  }
  // The client waits out a back-off of `delay`: the earliest sleeper of the clock is due then.
  bool backing_off(std::chrono::milliseconds delay) {
    // The deadline is compared with the present time of the clock, so one sleeper can be checked
    // twice: after 999 ms of a one-second wait it is found again with 1 ms left.
    return test::wait_until([&] {
      auto next = clock_.next_deadline();
      return next && *next == clock_.now() + delay;
    });
  }
  // This takes mutex_ itself, and the mutex is not recursive, so a caller must not hold it
  // already.
  template <class E>
  std::size_t count() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<E>(e);
    return n;
  }

  fs::path dir_;
  test::TestCertificates certs_;
  async::ManualClock clock_;
  std::optional<test::WaServiceFixture> fixture_;
  std::shared_ptr<WaStore> store_;
  std::shared_ptr<StandinWaClient> client_;
  std::optional<async::TaskHandle> task_;
  std::mutex mutex_;
  std::vector<WaEvent> events_;
};

TEST_F(WaClientStandin, ReconnectsWithGrowingDelaysThenPairsAndSends) {
  start({Script::drop, Script::drop, Script::drop, Script::pair});
  // The wait doubles after each dropped connection. Stopping 1 ms short proves that the client is
  // still asleep, and the last millisecond releases it.
  for (auto delay : {1s, 2s, 4s}) {
    ASSERT_TRUE(backing_off(delay)) << delay.count();
    clock_.advance(delay - 1ms);
    EXPECT_TRUE(backing_off(1ms));  // not a moment early
    clock_.advance(1ms);
  }
  ASSERT_TRUE(test::wait_until([&] { return count<wa_event::Connected>() == 1; }));
  EXPECT_EQ(fixture_->connections(), 4);
  EXPECT_EQ(count<wa_event::PairError>(), 3u);
  {
    // The three drops left a PairError each at places 0 to 2, so the QR code is expected at 3 and
    // the pairing at 4.
    std::lock_guard lock(mutex_);
    ASSERT_TRUE(std::holds_alternative<wa_event::PairingQrCode>(events_.at(3)));
    EXPECT_EQ(std::get<wa_event::PairingQrCode>(events_.at(3)).code, "2@fixture-code");
    EXPECT_EQ(std::get<wa_event::PairingQrCode>(events_.at(3)).timeout, 20s);
    ASSERT_TRUE(std::holds_alternative<wa_event::PairSuccess>(events_.at(4)));
    EXPECT_EQ(std::get<wa_event::PairSuccess>(events_.at(4)).jid, "15550001111@s.whatsapp.net");
  }
  // The pairing must have reached the store too, not just the event list.
  EXPECT_EQ(store_->paired_jid(), "15550001111@s.whatsapp.net");

  auto id = run(client_->send_message(Jid{"8613800000000", "s.whatsapp.net"}, text_message("你好")));
  ASSERT_TRUE(id) << id.error().full_text();
  EXPECT_EQ(*id, "S1");
  auto edited = run(client_->edit_message(Jid{"8613800000000", "s.whatsapp.net"}, "S1", text_message("改")));
  ASSERT_TRUE(edited);
  const auto frames = fixture_->frames();
  // The dropped connections left no frames: the first is the hello of the fourth connection,
  // followed by the send and the edit.
  ASSERT_EQ(frames.size(), 3u);
  auto hello = nlohmann::json::parse(frames[0]);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["deviceId"], store_->device_id());
  auto send = nlohmann::json::parse(frames[1]);
  EXPECT_EQ(send["to"], "8613800000000@s.whatsapp.net");
  EXPECT_EQ(send["message"]["text"], "你好");
  auto edit = nlohmann::json::parse(frames[2]);
  EXPECT_EQ(edit["type"], "edit");
  // The edit refers to the message by the id that the send returned.
  EXPECT_EQ(edit["id"], "S1");
}

TEST_F(WaClientStandin, AnotherFramingEndsTheSessionWithPairError) {
  start({Script::garbage, Script::pair});
  // Waiting for the back-off first makes sure the session is over and its event is in the list
  // before that list is counted.
  ASSERT_TRUE(backing_off(1s));
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(events_.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<wa_event::PairError>(events_[0]));
    EXPECT_EQ(std::get<wa_event::PairError>(events_[0]).error, kProtocolNotSupportedText);
  }
  // The error ends just this session; the client dials again after the delay and pairs with the
  // second script.
  clock_.advance(1s);
  ASSERT_TRUE(test::wait_until([&] { return count<wa_event::Connected>() == 1; }));
}

TEST_F(WaClientStandin, StoreKeepsTheDeviceAndThePairing) {
  const auto path = (dir_ / "store.db").string();
  std::string device;
  {
    // The inner block drops this store before the file is opened again, so the second half reads
    // what was written to disk.
    auto store = open_sqlite_store(path);
    ASSERT_TRUE(store);
    device = (*store)->device_id();
    EXPECT_FALSE(device.empty());
    EXPECT_EQ((*store)->paired_jid(), std::nullopt);
    ASSERT_TRUE((*store)->save_pairing("1@s.whatsapp.net", "Me"));
  }
  auto again = open_sqlite_store(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->device_id(), device);
  EXPECT_EQ((*again)->paired_jid(), "1@s.whatsapp.net");
  EXPECT_EQ((*again)->push_name(), "Me");
  // The parent directory is not created on demand, so a path below a missing one fails.
  EXPECT_FALSE(open_sqlite_store((dir_ / "missing" / "x.db").string()));
  EXPECT_EQ(standin_backoff(0), 1s);
  EXPECT_EQ(standin_backoff(3), 8s);
  // The delay is 2^n seconds with a ceiling of 60: 3 gives 8, and 6 would give 64 and is cut to
  // 60. The value 40 checks that a long row of failures stays at the ceiling.
  EXPECT_EQ(standin_backoff(6), 60s);
  EXPECT_EQ(standin_backoff(40), 60s);
}

TEST_F(WaClientStandin, SendWithoutAConnectionIsRefused) {
  auto store = open_sqlite_store((dir_ / "s.db").string());
  ASSERT_TRUE(store);
  // The event handler and the clock are left out, so build() must manage without them. The client
  // is not run, which leaves it with no session.
  auto built = StandinWaClient::builder()
                   .store(*store)
                   .transport_factory(std::make_shared<ProxyWsTransportFactory>("wss://localhost:1/ws/chat"))
                   .build();
  ASSERT_TRUE(built);
  auto sent = run((*built)->send_message(Jid{"1", "s.whatsapp.net"}, text_message("x")));
  ASSERT_FALSE(sent);
  // The words matter to callers: "not logged in" is among those that the sender classifies as
  // AuthExpired.
  EXPECT_NE(sent.error().message().find("not logged in"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::connector::im::whatsapp
