/*
 * Turns a set of owed hooks into a line-based text record and back. Saving escapes each field,
 * joins fields with tabs and hands the whole text to saveStateLike; loading passes the file's text
 * through decodeOwedHooks, which splits at tabs first and unescapes afterwards. That order keeps a
 * tab inside an argument from being taken for a separator.
 */
#include "internal/state/owedhooks.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "internal/state/record.h"
#include "internal/state/state.h"

namespace quorvalin::state {

namespace {

constexpr std::string_view kOwedHooksHeader = "quorvalin owed hooks 1\n";

// The escape character is escaped too: an argument spelled "%09" is written as "%2509" and so
// reads back as itself, not as a tab.
void appendEscaped(std::string& out, std::string_view field) {
  for (char c : field) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\t': out += "%09"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
}

bool unescape(std::string_view field, std::string& out) {
  out.clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    // Near the end of the field this yields fewer than two characters, which match no code, so
    // "%2" is refused.
    const std::string_view code = field.substr(i + 1, 2);
    if (code == "25") {
      out += '%';
    } else if (code == "09") {
      out += '\t';
    } else if (code == "0A") {
      out += '\n';
    } else {
      return false;
    }
    i += 2;
  }
  return true;
}

base::Result<OwedHooks> decodeOwedHooks(std::string_view text) {
  auto bad = [](const char* why) { return base::fail(base::Error(why)); };
  if (!text.starts_with(kOwedHooksHeader)) return bad("not an owed-hooks record");
  text.remove_prefix(kOwedHooksHeader.size());
  OwedHooks hooks;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return bad("a line is cut short");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    OwedHook hook;
    std::string field;
    bool first = true;
    for (;;) {
      const size_t tab = line.find('\t');
      // Without a further tab, substr takes the rest of the line as the last field.
      if (!unescape(line.substr(0, tab), field)) return bad("a field has a broken escape");
      if (first) {
        hook.entry = field;
        first = false;
      } else {
        hook.command.push_back(field);
      }
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    // Only the program must be non-empty; later arguments may be empty and are kept.
    if (hook.command.empty() || hook.command[0].empty()) return bad("a hook has no command");
    hooks.insert(std::move(hook));
  }
  return hooks;
}

}  // namespace

std::string OwedHooksPath(const std::string& statePath) { return statePath + ".owed-hooks"; }

base::Result<OwedHooks> LoadOwedHooks(const std::string& path) {
  return loadRecord<OwedHooks>(path, "owed hooks", decodeOwedHooks);
}

base::Status SaveOwedHooks(const std::string& path, const OwedHooks& hooks) {
  if (hooks.empty()) {
    // A file already gone counts as removed, so saving an empty set twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::sysError("remove owed hooks " + path, errno));
    }
    return {};
  }
  std::string out(kOwedHooksHeader);
  for (const OwedHook& h : hooks) {
    // A line holding only an entry would make decodeOwedHooks refuse the whole file.
    if (h.command.empty()) continue;
    appendEscaped(out, h.entry);
    for (const std::string& arg : h.command) {
      out += '\t';
      appendEscaped(out, arg);
    }
    out += '\n';
  }
  return saveStateLike(path, out, 0600);
}

}  // namespace quorvalin::state
