// Fuzz target: the decoder of the certificate service's answers, every input
// read both as a summary list and as a certificate record, and each time
// compared with the reference decoder on nlohmann-json's parser.
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reference_decode.h"
#include "internal/api/decode.h"

using quorvalin::fuzz::check;
namespace api = quorvalin::api;
using nlohmann::json;

namespace {

// The parser's own text is cut short in errors, so no error grows with the body.
constexpr size_t kMaxErrorSize = 512;

// std::tie holds references, so the record must outlive the tuple. Both same() overloads compare
// through these lists; a member missing here would differ unnoticed.
auto fields(const api::CertSummary& s) { return std::tie(s.Serial, s.Active, s.Status, s.Managed, s.Expires); }
auto fields(const api::CertDetail& d) {
  return std::tie(d.Name, d.Active, d.Status, d.Managed, d.Serial, d.Expires, d.Cert, d.Chain, d.Key);
}

// The sizes are compared first, which keeps b[i] in range.
bool same(const std::vector<api::CertSummary>& a, const std::vector<api::CertSummary>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fields(a[i]) != fields(b[i])) return false;
  }
  return true;
}
bool same(const api::CertDetail& a, const api::CertDetail& b) { return fields(a) == fields(b); }

// An absent text becomes null and an empty one stays "", so the round trip keeps the two apart.
json optional(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The records as the service would send them.
std::string encode(const std::vector<api::CertSummary>& list) {
  // Starting from an explicit array makes an empty list dump as "[]"; a default json value would
  // dump as "null".
  json out = json::array();
  for (const api::CertSummary& s : list) {
    out.push_back({{"serial", s.Serial},
                   {"active", s.Active},
                   {"status", s.Status},
                   {"managed", s.Managed},
                   {"expires", optional(s.Expires)}});
  }
  // dump() throws on text that is not valid UTF-8, so encode is called only on records already
  // matched with the reference, whose parser refuses such bytes.
  return out.dump();
}
std::string encode(const api::CertDetail& d) {
  return json{{"name", d.Name},   {"active", d.Active},
              {"status", d.Status}, {"managed", d.Managed},
              {"serial", d.Serial}, {"expires", optional(d.Expires)},
              {"cert", d.Cert},     {"chain", d.Chain},
              {"key", d.Key}}
      .dump();
}

// The fields are filled with marker values so that anything a decoder leaves over from before the
// call shows in the comparison.
api::CertSummary staleSummary() { return {.Serial = "stale", .Active = true, .Status = "stale", .Managed = true, .Expires = "x"}; }
api::CertDetail staleDetail() {
  return {.Name = "stale", .Active = true, .Status = "s", .Managed = true, .Serial = "s", .Expires = "x",
          .Cert = "c", .Chain = "c", .Key = "k"};
}

// Outcome and error text share one string, so a single comparison covers both.
std::string verdict(const quorvalin::base::Status& st) { return st ? "ok" : "error: " + st.error().text(); }

// For the body 5 read as a list, both verdicts must be "error: cannot decode number into a list of
// certificate summaries", and the stale element must be gone.
template <typename Out, typename Decode, typename Reference>
void exercise(std::string_view body, Out stale, Decode decode, Reference reference) {
  Out out = stale;
  auto st = decode(body, out);
  Out expected = stale;
  auto want = reference(body, expected);
  // Both texts are printed before the check, because check aborts and prints only the property.
  if (verdict(st) != verdict(want)) {
    std::fprintf(stderr, "decoder: %s\nreference: %s\n", verdict(st).c_str(), verdict(want).c_str());
  }
  check(verdict(st) == verdict(want), "the decoder succeeds and fails as the reference does, with its error text");
  check(same(out, expected), "the decoder gives the records the reference gives");
  if (!st) {
    check(same(out, Out{}), "a failed decode leaves the output empty");
    check(!st.error().text().empty() && st.error().text().size() <= kMaxErrorSize, "the error is short and says why");
    return;
  }
  // Only successes get this far: after an unclosed string the added tab would count as its content
  // and change the error.
  Out again = stale;
  check(decode(std::string(body) + " \t\r\n", again).has_value() && same(again, out),
        "white space after the value changes nothing");
  again = stale;
  // Records are compared, not bytes, since encoding drops unknown members and the original
  // spacing.
  check(decode(encode(out), again).has_value() && same(again, out),
        "the decoded records, encoded again, decode to the same records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  namespace reference = quorvalin::fuzz::reference;
  // A list needs an array and a record an object, so apart from null, which both accept, at least
  // one of the two readings takes the error path.
  exercise(
      body, std::vector<api::CertSummary>{staleSummary()},
      [](std::string_view b, std::vector<api::CertSummary>& out) { return api::decodeSummaries(b, out); },
      [](std::string_view b, std::vector<api::CertSummary>& out) { return reference::decodeSummaries(b, out); });
  exercise(
      body, staleDetail(), [](std::string_view b, api::CertDetail& out) { return api::decodeDetail(b, out); },
      [](std::string_view b, api::CertDetail& out) { return reference::decodeDetail(b, out); });
  return 0;
}
