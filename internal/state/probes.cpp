/*
 * Keeps the probe outcomes as a JSON file that is read and rewritten whole. RecordProbe loads the
 * current record, sets one key and saves everything, so the outcomes of other entries survive each
 * update.
 */
#include "internal/state/probes.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "internal/state/record.h"
#include "internal/state/state.h"

namespace quorvalin::state {

namespace {

// Every member is required: at() throws on a missing one and get() on a wrong type. The catch
// turns both, like a syntax error, into a failed result, so a partly filled record is never
// returned.
base::Result<Probes> decodeProbes(std::string_view text) {
  Probes out;
  try {
    const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end());
    const nlohmann::json& all = doc.at("probes");
    // items() would also walk an array, with its indexes as keys, so the type is checked first.
    if (!all.is_object()) return base::fail(base::Error("\"probes\" is not an object"));
    for (const auto& [key, v] : all.items()) {
      ProbeOutcome p;
      p.Address = v.at("address").get<std::string>();
      p.At = v.at("at").get<int64_t>();
      p.ServedSerial = v.at("served_serial").get<std::string>();
      p.Matches = v.at("matches").get<bool>();
      p.Error = v.at("error").get<std::string>();
      out.ByKey.emplace(key, std::move(p));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::fail(base::Error(e.what()));
  }
  return out;
}

std::string encodeProbes(const Probes& p) {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [key, o] : p.ByKey) {
    // ordered_json writes the members in the order listed here instead of sorting them by name.
    all[key] = {{"address", o.Address},
                {"at", o.At},
                {"served_serial", o.ServedSerial},
                {"matches", o.Matches},
                {"error", o.Error}};
  }
  // Texts come from configuration and TLS peers; replace what is not UTF-8
  // rather than fail the record.
  return nlohmann::ordered_json{{"probes", all}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string ProbesPath(const std::string& statePath) { return statePath + ".probes"; }

base::Result<Probes> LoadProbes(const std::string& path) {
  return loadRecord<Probes>(path, "probe record", decodeProbes);
}

base::Status RecordProbe(const std::string& path, const std::string& key, const ProbeOutcome& outcome) {
  auto loaded = LoadProbes(path);
  // A missing file already loads as an empty record; the fallback covers one that cannot be read
  // or decoded.
  Probes p = loaded ? std::move(*loaded) : Probes{};
  p.ByKey.insert_or_assign(key, outcome);
  return saveStateLike(path, encodeProbes(p), 0600);
}

}  // namespace quorvalin::state
