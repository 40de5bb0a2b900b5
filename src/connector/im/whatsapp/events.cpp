#include "connector/im/whatsapp/events.h"

#include <chrono>
#include <utility>

#include "common/async/channel.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/sha256.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "connector/im/whatsapp/stored_config.h"
#include "logging/logging.h"
#include "storage/fs_atomic.h"

namespace tarvo::connector::im::whatsapp {
namespace {

constexpr const char* kTarget = "app_lib::connector::im::whatsapp";
// The server part of ordinary phone-number accounts.
constexpr std::string_view kPhoneServer = "s.whatsapp.net";

std::filesystem::path config_path(const WhatsAppRuntimeHandles& handles) {
  return handles.channel_dir / "config.json";
}

std::string user_part(std::string_view address) { return std::string(address.substr(0, address.find('@'))); }

bool nonempty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Control characters, slashes and backslashes become "_"; at most 100 characters; blank: "file.bin".
std::string sanitised_name(std::string_view name) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size() && count < 100; ++count) {
    const std::size_t start = pos;
    const char32_t c = unicode::next_scalar(name, pos);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
      out += '_';
    else
      out.append(name.substr(start, pos - start));
  }
  if (unicode::trim(out).empty()) return "file.bin";
  return out;
}

async::Task<void> publish(WhatsAppRuntimeHandles handles, shared::ChannelState state,
                          std::optional<std::string> error) {
  if (handles.state_reporter) {
    auto report = [reporter = handles.state_reporter, state, error] { reporter(state, error); };
    (void)co_await async::run_blocking(std::move(report));
  }
}

async::Task<void> on_pair_success(WhatsAppRuntimeHandles handles, wa_event::PairSuccess event) {
  TLOG_INFO(kTarget, "[whatsapp] PairSuccess jid={} push_name={}", event.jid, event.push_name);
  WhatsAppChannelConfig config;
  config.jid = event.jid;
  config.push_name = event.push_name;
  config.paired_at = format_rfc3339(std::chrono::system_clock::now());
  config.enabled = true;
  {
    std::optional<async::AsyncMutex::Guard> guard;
    if (handles.config_lock) guard.emplace(co_await handles.config_lock->lock());
    auto write = [path = config_path(handles), config] { return save_whatsapp_channel_config(path, config); };
    if (auto saved = co_await async::run_blocking(std::move(write)); !saved)
      TLOG_ERROR(kTarget, "[whatsapp] failed to write config.json: {}", saved.error().full_text());
  }
  {
    auto guard = co_await handles.pairing_state->mutex.lock();
    handles.pairing_state->value = pairing::Paired{event.jid, event.push_name};
  }
  co_await publish(handles, shared::ChannelState::Connected, std::nullopt);
}

async::Task<void> on_connected(WhatsAppRuntimeHandles handles) {
  TLOG_INFO(kTarget, "[whatsapp] Connected event");
  {
    auto guard = co_await handles.pairing_state->mutex.lock();
    const auto& now = handles.pairing_state->value;
    if (std::holds_alternative<pairing::Idle>(now) || std::holds_alternative<pairing::Starting>(now)) {
      auto stored = load_whatsapp_channel_config(config_path(handles));
      if (stored && *stored)
        handles.pairing_state->value = pairing::Paired{(*stored)->jid, (*stored)->push_name};
    }
  }
  co_await publish(handles, shared::ChannelState::Connected, std::nullopt);
}

async::Task<void> on_gone(WhatsAppRuntimeHandles handles, std::string error) {
  {
    auto guard = co_await handles.inbound_sender->mutex.lock();
    handles.inbound_sender->value.reset();
  }
  co_await publish(handles, shared::ChannelState::NeedsReauth, std::move(error));
}

async::Task<void> on_message(WhatsAppRuntimeHandles handles, wa_event::Message event) {
  const std::string id = event.info.id;
  if (!co_await shared::dedup_check_and_insert(*handles.dedup, id)) {
    TLOG_DEBUG(kTarget, "[whatsapp] duplicate msg_id {}, dropping", id);
    co_return;
  }
  // Read on every message, so an allow-list change counts from the next one.
  auto read = [path = config_path(handles)] { return load_whatsapp_channel_config(path); };
  auto config = co_await async::run_blocking(std::move(read));
  if (!config) {
    TLOG_WARN(kTarget, "[whatsapp] read config.json failed, dropping msg {}: {}", id,
              config.error().full_text());
    co_return;
  }
  auto inbound = co_await parse_whatsapp_message(std::move(*config), handles, std::move(event.msg),
                                                 std::move(event.info));
  if (!inbound) co_return;
  // No receipt to hold back: the service framing of this build's client has no delivery receipt for a
  // received message (its "ack" frames answer this side's own commands), so nothing tells the service the
  // message arrived; the road queues it durably before the reaction or any reply goes out.
  auto guard = co_await handles.inbound_sender->mutex.lock();
  if (!handles.inbound_sender->value) {
    TLOG_TRACE(kTarget, "[whatsapp] no inbound receiver, dropping msg {}", id);
    co_return;
  }
  if (auto sent = handles.inbound_sender->value->try_send(std::move(*inbound)); !sent)
    TLOG_WARN(kTarget, "[whatsapp] inbound channel send failed: {}",
              sent.error() == async::TryError::Full ? "no available capacity" : "channel closed");
}

}  // namespace

WhatsAppRuntimeHandles runtime_handles(const WhatsappConnector& connector,
                                       std::filesystem::path channel_dir) {
  return WhatsAppRuntimeHandles{std::move(channel_dir),   connector.downloads_dir,  connector.pairing_state,
                                connector.state_reporter, connector.inbound_sender, connector.dedup,
                                connector.client};
}

async::Task<void> handle_whatsapp_event(WhatsAppRuntimeHandles handles, WaEvent event) {
  if (auto* qr = std::get_if<wa_event::PairingQrCode>(&event)) {
    TLOG_INFO(kTarget, "[whatsapp] received PairingQrCode (timeout={}s)", qr->timeout.count());
    auto guard = co_await handles.pairing_state->mutex.lock();
    handles.pairing_state->value = pairing::Qr{qr->code, std::chrono::steady_clock::now() + qr->timeout};
  } else if (auto* paired = std::get_if<wa_event::PairSuccess>(&event)) {
    co_await on_pair_success(handles, std::move(*paired));
  } else if (auto* refused = std::get_if<wa_event::PairError>(&event)) {
    TLOG_WARN(kTarget, "[whatsapp] PairError: {}", refused->error);
    co_await publish(handles, shared::ChannelState::ConfigError, "pairing failed: " + refused->error);
  } else if (std::holds_alternative<wa_event::Connected>(event)) {
    co_await on_connected(handles);
  } else if (auto* message = std::get_if<wa_event::Message>(&event)) {
    co_await on_message(handles, std::move(*message));
  } else if (auto* out = std::get_if<wa_event::LoggedOut>(&event)) {
    TLOG_WARN(kTarget, "[whatsapp] LoggedOut on_connect={} reason={}", out->on_connect, out->reason);
    co_await on_gone(handles, "WhatsApp 已登出: " + out->reason);
  } else if (std::holds_alternative<wa_event::StreamReplaced>(event)) {
    TLOG_WARN(kTarget, "[whatsapp] StreamReplaced — another device took over");
    co_await on_gone(handles, "已在其他设备登录");
  }
}

std::string normalize_whatsapp_number(std::string_view text) {
  std::string out = "+";
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

bool is_sender_allowed(std::string_view sender_user, const std::optional<WhatsAppChannelConfig>& config) {
  if (!config || !config->allow_from || config->allow_from->empty()) return false;
  const std::string sender = normalize_whatsapp_number(sender_user);
  for (const auto& entry : *config->allow_from)
    if (normalize_whatsapp_number(entry) == sender) return true;
  return false;
}

std::string whatsapp_message_text(const WaInboundMessage& m) {
  const std::string& k = m.kind;
  if ((k == "text" || k == "extendedText") && !m.text.empty()) return m.text;
  if (k == "image") return nonempty(m.caption) ? *m.caption : "[图片]";
  if (k == "document") {
    const std::string name = nonempty(m.file_name) ? *m.file_name : "文件";
    return nonempty(m.caption) ? "[文件：" + name + "] " + *m.caption : "[文件：" + name + "]";
  }
  if (k == "video")
    return nonempty(m.caption) ? "[不支持的消息类型：视频] " + *m.caption : "[不支持的消息类型：视频]";
  if (k == "voice") return "[不支持的消息类型：语音]";
  if (k == "sticker") return "[不支持的消息类型：表情贴纸]";
  if (k == "location" || k == "liveLocation") return "[不支持的消息类型：位置]";
  if (k == "contact" || k == "contacts") return "[不支持的消息类型：联系人]";
  return "[不支持的消息类型]";
}

std::string truncate_quote_text(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < trimmed.size() && count < 60; ++count)
    (void)unicode::next_scalar(trimmed, pos);
  if (pos >= trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, pos)) + "...";
}

namespace {
std::string quote_rendering(const WaInboundMessage& m) {
  const std::string kind = m.quoted_kind.value_or("text");
  if (kind == "text" || kind == "extendedText")
    return nonempty(m.quoted_text) ? truncate_quote_text(*m.quoted_text) : "[消息]";
  if (kind == "image")
    return nonempty(m.quoted_caption) ? "[图片] " + truncate_quote_text(*m.quoted_caption) : "[图片]";
  if (kind == "document")
    return "[文件：" + (nonempty(m.quoted_file_name) ? *m.quoted_file_name : "文件") + "]";
  if (kind == "voice") return "[语音]";
  if (kind == "video") return "[视频]";
  if (kind == "sticker") return "[贴纸]";
  return "[消息]";
}
}  // namespace

std::optional<std::string> whatsapp_quoted_text(const WaInboundMessage& m) {
  if (!m.quoted_id && !m.quoted_kind && !m.quoted_text) return std::nullopt;
  const std::string rendering = quote_rendering(m);
  if (unicode::trim(rendering).empty()) return std::nullopt;
  return "[引用了消息：\"" + rendering + "\"]\n";
}

std::optional<std::string> image_extension_for_mime(std::string_view mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/png") return "png";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  if (mime == "image/bmp") return "bmp";
  if (mime == "image/heic") return "heic";
  return std::nullopt;
}

Result<std::filesystem::path> save_whatsapp_media(const std::filesystem::path& downloads_dir,
                                                  std::string_view bytes, std::string_view file_name) {
  std::error_code ec;
  std::filesystem::create_directories(downloads_dir, ec);
  if (ec) return fail("io: " + ec.message());
  const std::string name = sanitised_name(file_name);
  const std::string stored = sha256_hex(bytes).substr(0, 16) + "-" + name;
  const auto path = downloads_dir / stored;
  if (auto written = storage::write_atomic(path, bytes); !written)
    return fail("io: " + written.error().full_text());
  return path;
}

async::Task<std::optional<shared::ImInboundMessage>> parse_whatsapp_message(
    std::optional<WhatsAppChannelConfig> config, WhatsAppRuntimeHandles handles, WaInboundMessage message,
    WaMessageInfo info) {
  if (info.is_from_me || info.is_group) co_return std::nullopt;
  const std::string sender_user = user_part(info.sender);
  if (!is_sender_allowed(sender_user, config)) {
    TLOG_DEBUG(kTarget, "[whatsapp] sender {} not in allow_from, dropping", sender_user);
    co_return std::nullopt;
  }
  std::string text = whatsapp_message_text(message);
  if (auto quote = whatsapp_quoted_text(message)) text = *quote + text;

  std::vector<shared::ImInboundFile> files;
  if (message.kind == "image" || message.kind == "document") {
    const bool image = message.kind == "image";
    std::string file_name;
    if (image)
      file_name =
          "image-" + info.id + "." + image_extension_for_mime(message.mimetype.value_or("")).value_or("jpg");
    else
      file_name = message.file_name && !unicode::trim(*message.file_name).empty()
                      ? *message.file_name
                      : "document-" + info.id + ".bin";
    std::shared_ptr<WaClient> client;
    {
      auto guard = co_await handles.client->mutex.lock();
      client = handles.client->value;
    }
    std::string error;
    auto standin = std::dynamic_pointer_cast<StandinWaClient>(client);
    if (!standin) {
      error = "bot not running";
    } else {
      auto bytes = co_await standin->download(message);
      if (!bytes) {
        error = "download failed: " + bytes.error().full_text();
      } else {
        auto save = [dir = handles.downloads_dir, data = std::move(*bytes), file_name] {
          return save_whatsapp_media(dir, data, file_name);
        };
        auto saved = co_await async::run_blocking(std::move(save));
        if (saved)
          files.push_back(shared::ImInboundFile{saved->string(), sanitised_name(file_name), !image});
        else
          error = saved.error().message();
      }
    }
    if (!error.empty()) {
      TLOG_WARN(kTarget, "[whatsapp] {} failed for msg {}: {}",
                image ? "download_image" : "download_document", info.id, error);
      text = "[附件下载失败]\n" + text;
    }
  }

  shared::ImInboundMessage out;
  out.time_ms = info.timestamp * 1000;
  out.message_id = info.id;
  // The phone-number address of the other party, when the service gives one, names the chat.
  out.chat_id = info.sender_alt && info.sender_alt->find(std::string("@") + std::string(kPhoneServer)) !=
                                       std::string::npos
                    ? *info.sender_alt
                    : info.chat;
  out.sender_id = info.sender;
  out.sender_name = info.push_name;
  out.text = std::move(text);
  out.files = std::move(files);
  out.one_to_one = true;
  co_return out;
}

}  // namespace tarvo::connector::im::whatsapp
