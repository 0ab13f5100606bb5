#include "cmd/quorvalin/flags.h"

#include <array>
#include <string_view>

#include "internal/base/text.h"

namespace quorvalin::cmd {
namespace {

enum class Kind { kString, kBool };

struct FlagDef {
  std::string_view name;
  Kind kind;
};

constexpr std::array<FlagDef, 3> kFlags{{
    {"config", Kind::kString},
    {"state", Kind::kString},
    {"once", Kind::kBool},
}};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool parseBool(std::string_view text, bool& out) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (auto f : kFalse) {
    if (text == f) {
      out = false;
      return true;
    }
  }
  return false;
}

void assign(Options& opts, std::string_view name, std::string value) {
  if (name == "config") {
    opts.config = std::move(value);
  } else if (name == "state") {
    opts.state = std::move(value);
  }
}

}  // namespace

base::Result<Options> parseFlags(const std::vector<std::string>& args) {
  Options opts;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain word or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--": end of options, consumed
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::fail("bad flag syntax: " + arg);
    }
    ++i;

    // The name cannot start with '=', so the split point is searched from the
    // second character on.
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      name = name.substr(0, eq);
    }

    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") return base::fail("flag: help requested");
      return base::fail("flag provided but not defined: -" + std::string(name));
    }

    if (def->kind == Kind::kBool) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return base::fail("invalid boolean value " + base::quote(value) + " for -" + std::string(name) +
                          ": parse error");
      }
      opts.once = b;
      continue;
    }

    if (!hasValue) {
      if (i >= args.size()) return base::fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    assign(opts, name, std::move(value));
  }
  return opts;
}

}  // namespace quorvalin::cmd
