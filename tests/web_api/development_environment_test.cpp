/*
 * Checks how a pair of cloud addresses, tenant and ops, is cleaned up, held as a process-wide
 * override, picked by the resolver, saved in the global config store and loaded at start. The
 * fixture pins a built-in pair and clears the override around a test, so results depend neither on
 * the machine's environment nor on the test before. The tests go from the bare normalizing
 * function through the override slot and the resolver to the route functions, which change both
 * the override and the stored key.
 */
#include "web_api/development_environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "auth/cloud_endpoints.h"
#include "storage/global_config_store.h"
#include "support/test_home.h"

namespace tarvo::auth {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CloudEndpoints; the quotes make stray blanks visible in a failure message.
void PrintTo(const CloudEndpoints& e, std::ostream* os) {
  *os << "{'" << e.tenant << "', '" << e.ops << "'}";
}
}  // namespace tarvo::auth

namespace tarvo::web_api {
namespace {

using auth::CloudEndpoints;
using auth::current_dev_environment;
using auth::DevEnvironmentOverride;
using auth::normalize_dev_environment;
using auth::set_dev_environment;
using nlohmann::json;

// Written without outer blanks or a trailing slash, the form normalizing yields, so results can be
// compared with these directly.
constexpr const char* kTenant = "https://tenant.example.test";
constexpr const char* kOps = "https://ops.example.test";

class DevEnv : public testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    // The built-in pair as TARVO_CLOUD_TENANT_URL and TARVO_CLOUD_OPS_URL would give it.
    auth::set_cloud_base_urls_override(CloudEndpoints{kTenant, kOps});
    // The override outlives a test within the process, so it is cleared before the test as well as
    // after it.
    set_dev_environment(std::nullopt);
  }
  void TearDown() override {
    auth::set_cloud_base_urls_override(std::nullopt);
    set_dev_environment(std::nullopt);
    FreshHomeTest::TearDown();
  }
  // Opens the store anew, so it sees what was really saved. A missing key gives nullopt; a failed
  // read gives nullopt too but also fails the test.
  std::optional<std::string> stored() {
    auto value = storage::GlobalConfigStore::open(tarvo_home() / "global").get("dev_environment");
    EXPECT_TRUE(value) << value.error().full_text();
    return value ? *value : std::nullopt;
  }
};


TEST_F(DevEnv, NormalizeTable) {
  struct Case {
    std::string tenant, ops;
    std::optional<CloudEndpoints> expected;
  };
  const Case cases[] = {
      {"  https://t.test/ ", "https://o.test//", CloudEndpoints{"https://t.test", "https://o.test"}},
      {"\xe3\x80\x80https://t.test\t", "https://o.test", CloudEndpoints{"https://t.test", "https://o.test"}},
      {"https://t.test/ /", "https://o.test",
       CloudEndpoints{"https://t.test/ ", "https://o.test"}},  // trim first
      {"", "https://o.test", std::nullopt},
      {" // ", "https://o.test", std::nullopt},
      {"https://t.test", "///", std::nullopt},
      {std::string(kTenant) + "/", std::string(" ") + kOps, std::nullopt},  // the built-in pair
      {kTenant, "https://o.test", CloudEndpoints{kTenant, "https://o.test"}},
      {"HTTPS://TENANT.EXAMPLE.TEST", kOps, CloudEndpoints{"HTTPS://TENANT.EXAMPLE.TEST", kOps}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_dev_environment(c.tenant, c.ops), c.expected)
        << "'" << c.tenant << "' '" << c.ops << "'";
  }
}

// Unusable text clears the override instead of leaving the former one in force. Extra keys and key
// order don't matter, while a missing or non-string half, a non-object or trailing text rejects
// the whole value.
TEST_F(DevEnv, StoredTextSetsOrClearsTheOverride) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<CloudEndpoints> expected;
  };
  const Case cases[] = {
      {R"({"tenant":" https://t.test/ ","ops":"https://o.test//","extra":1})",
       CloudEndpoints{"https://t.test", "https://o.test"}},
      {R"({"ops":"https://o.test","tenant":"https://t.test"})",
       CloudEndpoints{"https://t.test", "https://o.test"}},
      {R"({"tenant":"https://t.test"})", std::nullopt},
      {R"({"tenant":5,"ops":"https://o.test"})", std::nullopt},
      {R"({"tenant":"https://t.test","ops":null})", std::nullopt},
      {R"(["https://t.test","https://o.test"])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"tenant":"https://t.test","ops":"https://o.test"} trailing)", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Start each case from a set override, so clearing is seen.
    set_dev_environment(R"({"tenant":"https://before.test","ops":"https://before.test"})");
    // Without this, the cases expecting nullopt would also pass if the override had never been
    // set.
    ASSERT_TRUE(current_dev_environment());
    if (c.stored) {
      set_dev_environment(*c.stored);
    } else {
      set_dev_environment(std::nullopt);
    }
    EXPECT_EQ(current_dev_environment(), c.expected) << c.stored.value_or("<none>");
  }
}

TEST_F(DevEnv, PoisonedOverrideKeepsItsValueAndReadsAsNone) {
  // A slot of its own: poisoning is not undone here, so doing it to the process-wide one could
  // spoil later tests.
  DevEnvironmentOverride slot;
  slot.replace(CloudEndpoints{"https://a", "https://b"});
  EXPECT_EQ(slot.get(), (CloudEndpoints{"https://a", "https://b"}));
  // The exception reaches the caller and also marks the slot as poisoned, after which reads give
  // nullopt instead of the pair set above.
  EXPECT_THROW(slot.update([](std::optional<CloudEndpoints>&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_TRUE(slot.poisoned());
  EXPECT_EQ(slot.get(), std::nullopt);
  slot.replace(CloudEndpoints{"https://c", "https://d"});  // dropped
  std::optional<CloudEndpoints> inside;
  EXPECT_NO_THROW(slot.update([&](std::optional<CloudEndpoints>& v) { inside = v; }));
  EXPECT_FALSE(inside) << "a poisoned slot runs no further changes";
}

TEST_F(DevEnv, ResolverTakesTheOverrideOnlyInBetaBuilds) {
  EXPECT_EQ(auth::resolve_cloud_base_urls(true), (CloudEndpoints{kTenant, kOps}));
  set_dev_environment(R"({"tenant":"https://t.test","ops":"https://o.test"})");
  EXPECT_EQ(auth::resolve_cloud_base_urls(true), (CloudEndpoints{"https://t.test", "https://o.test"}));
  // The override from above is still set here; the flag alone makes the resolver pass it over.
  EXPECT_EQ(auth::resolve_cloud_base_urls(false), (CloudEndpoints{kTenant, kOps}));
}

TEST_F(DevEnv, DevelopmentEnvironmentRoutes) {
  const json presets_prod = {{"key", "prod"}, {"tenant", kTenant}, {"ops", kOps}};
  json view = web_api::get_development_environment();
  EXPECT_EQ(view["currentTenant"], kTenant);
  EXPECT_EQ(view["currentOps"], kOps);
  EXPECT_EQ(view["isOverride"], false);
  ASSERT_EQ(view["presets"].size(), 3u);
  EXPECT_EQ(view["presets"][0]["key"], "test");
  EXPECT_EQ(view["presets"][1]["key"], "pre");
  // The prod preset carries the built-in pair, here the one pinned in SetUp.
  EXPECT_EQ(view["presets"][2], presets_prod);

  auto put = web_api::put_development_environment(tarvo_home(), {" https://t.test/ ", "https://o.test//"});
  ASSERT_TRUE(put) << put.error().full_text();
  EXPECT_EQ((*put)["currentTenant"], "https://t.test");
  EXPECT_EQ((*put)["currentOps"], "https://o.test");
  EXPECT_EQ((*put)["isOverride"], true);
  // Compared as exact text: the cleaned values are stored, not the input, with ops before tenant
  // because nlohmann::json sorts object keys by default.
  EXPECT_EQ(stored(), R"({"ops":"https://o.test","tenant":"https://t.test"})");

  // The production pair, even with slashes and blanks, clears the override and the stored key.
  put = web_api::put_development_environment(tarvo_home(),
                                             {std::string(kTenant) + "/", std::string(kOps) + " "});
  ASSERT_TRUE(put);
  EXPECT_EQ((*put)["isOverride"], false);
  EXPECT_EQ((*put)["currentTenant"], kTenant);
  EXPECT_EQ(stored(), std::nullopt);

  // Sets an override again, so that the next call has something to clear. There "  /" normalizes
  // to an empty tenant, which succeeds as a reset and is not reported as an error.
  ASSERT_TRUE(web_api::put_development_environment(tarvo_home(), {"https://t.test", "https://o.test"}));
  put = web_api::put_development_environment(tarvo_home(), {"  /", "https://o.test"});
  ASSERT_TRUE(put);
  EXPECT_EQ((*put)["isOverride"], false);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(DevEnv, StoreFailureIsAnErrorAfterTheOverrideChanged) {
  // A plain file at the folder's path makes the store fail, whatever the user's permissions.
  testing::write_text_file(tarvo_home() / "global", "a file where the folder belongs");
  auto put = web_api::put_development_environment(tarvo_home(), {"https://t.test", "https://o.test"});
  ASSERT_FALSE(put);
  EXPECT_FALSE(put.error().message().empty());
  // The override changes before the store is written and is not rolled back, so after this error
  // the running process uses the new pair although saving it failed.
  EXPECT_EQ(current_dev_environment(), (CloudEndpoints{"https://t.test", "https://o.test"}));
}

TEST_F(DevEnv, StartupReadsTheStoredPairOnlyInBetaBuilds) {
  ASSERT_TRUE(storage::GlobalConfigStore::open(tarvo_home() / "global")
                  .set("dev_environment", R"({"ops":"https://o.test","tenant":"https://t.test"})"));
  // Has to run before the beta load: the override is still empty here, so a pair read by mistake
  // would show.
  web_api::load_dev_environment_at_start(tarvo_home(), false);
  EXPECT_EQ(current_dev_environment(), std::nullopt);
  web_api::load_dev_environment_at_start(tarvo_home(), true);
  EXPECT_EQ(current_dev_environment(), (CloudEndpoints{"https://t.test", "https://o.test"}));
  ASSERT_TRUE(storage::GlobalConfigStore::open(tarvo_home() / "global").remove("dev_environment"));
  web_api::load_dev_environment_at_start(tarvo_home(), true);
  EXPECT_EQ(current_dev_environment(), std::nullopt) << "a missing key clears the override";
}

}  // namespace
}  // namespace tarvo::web_api
