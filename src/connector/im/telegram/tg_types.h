#pragma once
// The records the Bot API reports incoming traffic in. Read only, never written back: members the tables
// do not name are skipped, a repeated or missing required member fails the record and all that holds it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::connector::im::telegram {

struct TgUser {
  std::int64_t id = 0;
  bool is_bot = false;
  std::string first_name;
  std::optional<std::string> username;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("TgUser", field("id", &TgUser::id), field("is_bot", &TgUser::is_bot).or_default(),
                         field("first_name", &TgUser::first_name).or_default(),
                         field("username", &TgUser::username));
  }
};

struct TgChat {
  std::int64_t id = 0;
  std::string type;  // compared with "private", never mapped to a fixed set
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("TgChat", field("id", &TgChat::id), field("type", &TgChat::type));
  }
};

struct TgPhotoSize {
  std::string file_id;
  std::optional<std::string> file_unique_id;
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  static auto json_record() {
    using tarvo::field;
    using P = TgPhotoSize;
    return tarvo::record("TgPhotoSize", field("file_id", &P::file_id),
                         field("file_unique_id", &P::file_unique_id), field("file_size", &P::file_size),
                         field("width", &P::width), field("height", &P::height));
  }
};

struct TgDocument {
  std::string file_id;
  std::optional<std::string> file_unique_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
  static auto json_record() {
    using tarvo::field;
    using D = TgDocument;
    return tarvo::record("TgDocument", field("file_id", &D::file_id),
                         field("file_unique_id", &D::file_unique_id), field("file_name", &D::file_name),
                         field("mime_type", &D::mime_type), field("file_size", &D::file_size));
  }
};

// Voice, audio, video, video note and animation: only that one arrived, how long and how large.
template <const char* Name>
struct TgMedia {
  std::optional<std::uint32_t> duration;
  std::optional<std::uint64_t> file_size;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record(Name, field("duration", &TgMedia::duration),
                         field("file_size", &TgMedia::file_size));
  }
};
inline constexpr char kTgVoiceName[] = "TgVoice";
inline constexpr char kTgAudioName[] = "TgAudio";
inline constexpr char kTgVideoName[] = "TgVideo";
inline constexpr char kTgVideoNoteName[] = "TgVideoNote";
inline constexpr char kTgAnimationName[] = "TgAnimation";
using TgVoice = TgMedia<kTgVoiceName>;
using TgAudio = TgMedia<kTgAudioName>;
using TgVideo = TgMedia<kTgVideoName>;
using TgVideoNote = TgMedia<kTgVideoNoteName>;
using TgAnimation = TgMedia<kTgAnimationName>;

struct TgSticker {
  std::optional<std::string> emoji;
  std::optional<std::string> set_name;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("TgSticker", field("emoji", &TgSticker::emoji),
                         field("set_name", &TgSticker::set_name));
  }
};

struct TgMessage {
  std::int64_t message_id = 0;
  std::optional<TgUser> from;
  TgChat chat;
  std::optional<std::string> text;
  std::optional<std::int64_t> date;
  std::optional<std::vector<TgPhotoSize>> photo;
  std::optional<TgDocument> document;
  std::optional<std::string> caption;
  std::optional<TgVoice> voice;
  std::optional<TgAudio> audio;
  std::optional<TgVideo> video;
  std::optional<TgVideoNote> video_note;
  std::optional<TgSticker> sticker;
  std::optional<TgAnimation> animation;
  static auto json_record() {
    using tarvo::field;
    using M = TgMessage;
    return tarvo::record("TgMessage", field("message_id", &M::message_id), field("from", &M::from),
                         field("chat", &M::chat), field("text", &M::text), field("date", &M::date),
                         field("photo", &M::photo), field("document", &M::document),
                         field("caption", &M::caption), field("voice", &M::voice), field("audio", &M::audio),
                         field("video", &M::video), field("video_note", &M::video_note),
                         field("sticker", &M::sticker), field("animation", &M::animation));
  }
};

struct TgCallbackQuery {
  std::string id;
  TgUser from;
  std::optional<TgMessage> message;
  std::optional<std::string> data;
  static auto json_record() {
    using tarvo::field;
    using C = TgCallbackQuery;
    return tarvo::record("TgCallbackQuery", field("id", &C::id), field("from", &C::from),
                         field("message", &C::message), field("data", &C::data));
  }
};

struct TgUpdate {
  std::int64_t update_id = 0;
  std::optional<TgMessage> message;
  std::optional<TgCallbackQuery> callback_query;
  static auto json_record() {
    using tarvo::field;
    using U = TgUpdate;
    return tarvo::record("TgUpdate", field("update_id", &U::update_id), field("message", &U::message),
                         field("callback_query", &U::callback_query));
  }
};

struct TgFile {
  std::string file_id;
  std::optional<std::string> file_unique_id;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> file_path;
  static auto json_record() {
    using tarvo::field;
    using F = TgFile;
    return tarvo::record("TgFile", field("file_id", &F::file_id), field("file_unique_id", &F::file_unique_id),
                         field("file_size", &F::file_size), field("file_path", &F::file_path));
  }
};

// A getUpdates `result` as JSON text: null gives no list, an array the updates in order; one malformed
// update fails the whole batch.
Result<std::optional<std::vector<TgUpdate>>> deserialize_TgUpdate_list(std::string_view json_text);
Result<std::optional<TgMessage>> deserialize_optional_TgMessage(std::string_view json_text);
Result<std::optional<TgFile>> deserialize_TgFile(std::string_view json_text);

}  // namespace tarvo::connector::im::telegram
