#pragma once
// The roads of an item's download, as a test picks one: the cloud at its address (the connection opened
// ahead as the request line came), by name (resolved by the route's exchange), or over TLS (socat in front
// of the loopback cloud), its session set up by the route's exchange: every one read by the route itself.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_tls.h"
#include "web_api/cloud/cloud_routes_fixture.h"

namespace tarvo::web_api::test {

enum class RoadKind { address, name, tls };
struct Road {
  const char* name;
  RoadKind kind;
};
inline constexpr Road kRoads[] = {{"the cloud at its address", RoadKind::address},
                                  {"the cloud by name", RoadKind::name},
                                  {"the cloud over TLS", RoadKind::tls}};

class ItemDownloadRoads : public CloudRoutes {
 protected:
  void TearDown() override {
    CloudRoutes::TearDown();
    front_.reset();
  }

  // Points the cloud clients at the cloud by `road`; false (with a failure) where its TLS front is not up.
  bool use_road(const Road& road) {
    cloud_env_.reset();
    std::string url = cloud_->base_url();
    if (road.kind == RoadKind::name) url.replace(url.find("127.0.0.1"), 9, "localhost");
    if (road.kind == RoadKind::tls) {
      if (!front_)
        front_ = std::make_unique<tarvo::test::TlsFront>(
            tarvo::test::make_test_certificates(data_home() / "tls-front"), cloud_->server().port());
      if (!front_->running()) {
        ADD_FAILURE() << "the TLS front (socat) did not start";
        return false;
      }
      url = front_->url();
    }
    cloud_env_ = std::make_unique<tarvo::test::ScopedCloudEnv>(url);
    return true;
  }

 private:
  std::unique_ptr<tarvo::test::TlsFront> front_;
};

}  // namespace tarvo::web_api::test
