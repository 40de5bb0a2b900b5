#include "web_api/channels/wechat/wechat_scan_start.h"

#include <utility>

#include "common/async/task.h"
#include "common/program_version.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/wechat/ilink_request.h"
#include "connector/im/wechat/platform_id.h"
#include "connector/im/wechat/qr_login.h"
#include "net/http_client.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_registration.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
using runtime::events::ImPlatform;
using Answer = ApiResult<nlohmann::json>;

}  // namespace

async::Task<Answer> begin_wechat_channel_registration(std::shared_ptr<WebApiState> state) {
  const auto data_home = core(*state).data_home ? *core(*state).data_home : core(*state).boot.data_home;
  const std::string app_id = im::wechat::resolve_ilink_app_id(im::wechat::wechat_override_path(data_home));
  const std::string base_url = im::wechat::default_ilink_base_url();
  net::HttpClient client = im::wechat::wechat_registration_client();
  std::string version(kProgramVersion);
  auto fetched = co_await im::wechat::fetch_qrcode(client, base_url, app_id, version);
  if (!fetched) co_return refuse_registration("wechat fetch_qrcode: " + fetched.error().display());
  {
    auto sessions = im::wechat::wechat_scan_sessions();
    auto guard = co_await sessions->lock.lock();
    sessions->by_device_code[fetched->qrcode] =
        im::wechat::WechatScanSession{fetched->qrcode, fetched->qrcode_img_content, base_url};
  }
  RegistrationStart start{
      fetched->qrcode, "", fetched->qrcode_img_content, fetched->qrcode_img_content, 2, 600, "wechat-ilink"};
  co_return serialize_registration_start(start);
}

async::Task<Answer> poll_wechat_scan_session(std::shared_ptr<WebApiState>, std::string device_code) {
  auto sessions = im::wechat::wechat_scan_sessions();
  bool known = false;
  {
    auto guard = co_await sessions->lock.lock();
    known = sessions->by_device_code.contains(device_code);
  }
  if (!known) co_return refuse_registration("no active wechat scan session for device_code=" + device_code);
  co_return refuse_registration(im::shared::channel_not_configured_text(connector::im::wechat::kWechatPlatform));
}

}  // namespace tarvo::web_api
