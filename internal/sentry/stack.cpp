#include "internal/sentry/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace quorvalin::sentry {

namespace {

// Frames deeper than this are not looked at; the nearest kMaxFrames are kept.
constexpr int kMaxDepth = 256;

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  if (status == 0 && out) return out.get();
  return name;
}

// The client's entry points and what runs under them before the stack is
// taken; these frames say nothing about where the report came from.
bool isOwnFrame(const Frame& f) {
  std::string_view fn = f.Function;
  for (std::string_view prefix : {"quorvalin::sentry::captureStack(", "quorvalin::sentry::Hub::",
                                  "quorvalin::sentry::LogBridge::"}) {
    if (fn.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::vector<Frame> captureStack() {
  void* addrs[kMaxDepth];
  int n = backtrace(addrs, kMaxDepth);
  std::vector<Frame> frames;  // callee first, as backtrace gives them
  frames.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    Frame f;
    f.Address = reinterpret_cast<uintptr_t>(addrs[i]);
    Dl_info info{};
    if (dladdr(addrs[i], &info) != 0) {
      if (info.dli_sname != nullptr) f.Function = demangle(info.dli_sname);
      if (info.dli_fname != nullptr) f.Package = info.dli_fname;
    }
    frames.push_back(std::move(f));
  }
  // Drop the innermost run of own frames, and helpers without symbols inside it.
  size_t drop = 0;
  for (size_t i = 0; i < frames.size() && (isOwnFrame(frames[i]) || frames[i].Function.empty()); ++i) {
    if (isOwnFrame(frames[i])) drop = i + 1;
  }
  frames.erase(frames.begin(), frames.begin() + static_cast<ptrdiff_t>(drop));
  if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
  std::reverse(frames.begin(), frames.end());
  return frames;
}

nlohmann::json stacktraceJSON(const std::vector<Frame>& frames) {
  nlohmann::json list = nlohmann::json::array();
  for (const Frame& f : frames) {
    nlohmann::json frame = {{"instruction_addr", fmt::format("{:#x}", f.Address)}};
    if (!f.Function.empty()) {
      frame["function"] = f.Function;
      frame["in_app"] = std::string_view(f.Function).starts_with("quorvalin::");
    }
    if (!f.Package.empty()) frame["package"] = f.Package;
    list.push_back(std::move(frame));
  }
  return {{"frames", std::move(list)}};
}

}  // namespace quorvalin::sentry
