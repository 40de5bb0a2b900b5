#include "common/async/stack_symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#if defined(TARVO_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#endif

namespace tarvo::async::detail {

namespace {

std::string demangled(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct Frame {
  std::string function;  // empty: unknown
  std::string file;
  int line = 0;
  bool inlined = false;
};

// What the dynamic symbols tell of `pc`: works with no debug information and no symbol table, for the
// functions a program exports.
Frame dynamic_symbol(std::uintptr_t pc) {
  Frame f;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0) return f;
  const char* object = info.dli_fname ? info.dli_fname : "?";
  if (info.dli_sname != nullptr) {
    const auto offset = pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    f.function = fmt::format("{}+{:#x} ({})", demangled(info.dli_sname), offset, object);
  } else {
    const auto offset = pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    f.function = fmt::format("?? ({}+{:#x})", object, offset);
  }
  return f;
}

#if defined(TARVO_HAVE_LIBBACKTRACE)

// The program's debug information and symbol tables, read on first use (by the thread reporting a stall,
// never in a signal handler) and kept for the process: the library has no way to free it.
backtrace_state* symbol_state() {
  static backtrace_state* state =
      ::backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

void ignore_error(void*, const char*, int) {}

// Innermost first: the functions inlined at `pc`, then the one whose code it is.
std::vector<Frame> debug_frames(std::uintptr_t pc) {
  std::vector<Frame> frames;
  backtrace_state* state = symbol_state();
  if (state == nullptr) return frames;
  auto on_line = [](void* data, std::uintptr_t, const char* file, int line, const char* function) -> int {
    auto& out = *static_cast<std::vector<Frame>*>(data);
    if (function != nullptr) out.push_back(Frame{demangled(function), file ? file : "", line, true});
    return 0;
  };
  ::backtrace_pcinfo(state, pc, on_line, &ignore_error, &frames);
  if (!frames.empty()) frames.back().inlined = false;
  if (frames.empty()) {
    // No line information: the symbol table still names the function, local ones included.
    auto on_symbol = [](void* data, std::uintptr_t pc, const char* name, std::uintptr_t start, std::uintptr_t) {
      if (name == nullptr) return;
      static_cast<std::vector<Frame>*>(data)->push_back(
          Frame{fmt::format("{}+{:#x}", demangled(name), pc - start), "", 0, false});
    };
    ::backtrace_syminfo(state, pc, on_symbol, &ignore_error, &frames);
  }
  return frames;
}

#else

std::vector<Frame> debug_frames(std::uintptr_t) { return {}; }

#endif

}  // namespace

std::string describe_frames(void* const* frames, int count, bool first_is_exact) {
  // The symbol reader keeps caches of its own; one report at a time reads them.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string out;
  int number = 0;
  for (int i = 0; i < count; ++i) {
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    // A return address is the instruction after the call, which may already be the next line or function.
    if (pc != 0 && (i > 0 || !first_is_exact)) --pc;
    std::vector<Frame> named = debug_frames(pc);
    if (named.empty()) named.push_back(dynamic_symbol(pc));
    for (const Frame& f : named) {
      out += fmt::format("  #{} {}", number++, f.function.empty() ? fmt::format("{:#x}", pc) : f.function);
      if (!f.file.empty()) out += fmt::format(" at {}:{}", f.file, f.line);
      if (f.inlined) out += " (inlined)";
      out += '\n';
    }
  }
  return out;
}

}  // namespace tarvo::async::detail
