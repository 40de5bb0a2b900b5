/*
 * Forwards each runtime event to a broadcast sender the emitter owns, and reports success whatever
 * became of the send. While an emitter lives, its sender keeps the broadcast from closing.
 */
#include "web_api/http/host_event_emitter.h"

namespace tarvo::web_api {

namespace {

class BroadcastEmitter final : public runtime::events::HostEventEmitter {
 public:
  explicit BroadcastEmitter(HostEventSender sender) : sender_(std::move(sender)) {}
  Status emit(std::string name, nlohmann::json payload) override {
    sender_.emit(std::move(name), std::move(payload));
    return Status{};
  }

 private:
  HostEventSender sender_;
};

}  // namespace

std::shared_ptr<runtime::events::HostEventEmitter> make_host_event_emitter(HostEventSender sender) {
  return std::make_shared<BroadcastEmitter>(std::move(sender));
}

}  // namespace tarvo::web_api
