#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <png.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

namespace tarvo::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConversionDeadline = std::chrono::seconds(2);
constexpr std::uint64_t kMaxPictureBytes = 536'870'912;

// One open display with a window of our own that receives the conversions. Closed on destruction.
class Selection {
 public:
  Selection() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return;
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    property_ = atom("TARVO_CLIPBOARD");
    incr_ = atom("INCR");
  }
  ~Selection() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  bool open() const { return display_ != nullptr && XGetSelectionOwner(display_, clipboard_) != None; }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // The targets the owner offers; empty when it does not answer in time.
  std::vector<Atom> targets() {
    auto data = convert(atom("TARGETS"));
    std::vector<Atom> out;
    if (!data || data->format != 32) return out;
    const auto* atoms = reinterpret_cast<const long*>(data->bytes.data());
    for (std::size_t i = 0; i < data->bytes.size() / sizeof(long); ++i)
      out.push_back(static_cast<Atom>(atoms[i]));
    return out;
  }

  struct Data {
    std::string bytes;  // for format 32, the items as longs (Xlib's form)
    int format = 8;
  };

  // The selection converted to `target`, INCR transfers gathered; none when it does not arrive in time.
  std::optional<Data> convert(Atom target) {
    const auto deadline = Clock::now() + kConversionDeadline;
    XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(display_);
    XEvent event;
    if (!wait_for(
            deadline,
            [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window_; },
            event))
      return std::nullopt;
    if (event.xselection.property == None) return std::nullopt;
    Atom type = None;
    auto first = take_property(&type);
    if (!first) return std::nullopt;
    if (type != incr_) return first;
    // A large value comes in pieces: each new value of the property is one, the empty one ends it.
    Data whole;
    for (;;) {
      if (!wait_for(
              deadline,
              [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ &&
                       e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
              },
              event))
        return std::nullopt;
      auto piece = take_property(&type);
      if (!piece) return std::nullopt;
      if (piece->bytes.empty()) return whole;
      whole.format = piece->format;
      whole.bytes += piece->bytes;
    }
  }

 private:
  template <class Match>
  bool wait_for(Clock::time_point deadline, Match match, XEvent& event) {
    for (;;) {
      while (XPending(display_) > 0) {
        XNextEvent(display_, &event);
        if (match(event)) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
  }

  // The property's whole value, deleted after reading (which also asks an INCR owner for the next piece).
  std::optional<Data> take_property(Atom* type) {
    Data data;
    long offset = 0;
    for (;;) {
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* value = nullptr;
      if (XGetWindowProperty(display_, window_, property_, offset, 1 << 20, False, AnyPropertyType, type,
                             &format, &items, &after, &value) != Success)
        return std::nullopt;
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      if (value != nullptr) {
        data.bytes.append(reinterpret_cast<const char*>(value), items * unit);
        XFree(value);
      }
      data.format = format == 0 ? 8 : format;
      // Offsets count 32-bit units of the server's data.
      offset += static_cast<long>(items * static_cast<unsigned long>(format == 0 ? 1 : format / 8) / 4);
      if (after == 0) break;
    }
    XDeleteProperty(display_, window_, property_);
    XFlush(display_);
    return data;
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = None;
  Atom property_ = None;
  Atom incr_ = None;
};

bool offers(const std::vector<Atom>& targets, Atom target) {
  for (Atom a : targets)
    if (a == target) return true;
  return false;
}

Result<ClipboardPicture> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(std::string("cannot read the clipboard picture: ") + image.message);
  image.format = PNG_FORMAT_RGBA;
  // A header from the clipboard's owner may claim any size: nothing above 512 MiB of pixels is allocated.
  if (std::uint64_t(image.width) * image.height * 4 > kMaxPictureBytes) {
    png_image_free(&image);
    return fail("the clipboard picture is too large to read");
  }
  ClipboardPicture picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr))
    return fail(std::string("cannot decode the clipboard picture: ") + image.message);
  return picture;
}

}  // namespace

ClipboardFileList read_clipboard_file_list() {
  Selection selection;
  if (!selection.open()) return {};
  const Atom uri_list = selection.atom("text/uri-list");
  if (!offers(selection.targets(), uri_list)) return {};
  auto data = selection.convert(uri_list);
  if (!data) return {ClipboardFileList::State::Unreadable, {}};
  return {ClipboardFileList::State::Listed, std::move(data->bytes)};
}

Result<ClipboardPicture> read_clipboard_picture() {
  Selection selection;
  if (!selection.open()) return fail("the clipboard holds no picture");
  const Atom png = selection.atom("image/png");
  if (!offers(selection.targets(), png)) return fail("the clipboard holds no picture");
  auto data = selection.convert(png);
  if (!data) return fail("the clipboard picture did not arrive in time");
  return decode_png(data->bytes);
}

}  // namespace tarvo::platform
