#include "internal/config/config.h"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/base/version.h"
#include "internal/config/yaml.h"

namespace quorvalin::config {

namespace {

// Reads a configuration file whole, refusing anything beyond kMaxConfigBytes.
base::Result<std::string> readConfigFile(const std::string& path) {
  return base::readWholeFile(path, kMaxConfigBytes);
}


template <typename T>
void setIfUnset(std::optional<T>& field, T value) {
  if (!field.has_value()) field = std::move(value);
}

void trimInPlace(std::string& s) {
  const std::string_view kept = base::trimSpaceView(s);
  if (kept.size() == s.size()) return;  // the usual case: nothing to trim
  s = std::string(kept);
}

}  // namespace

std::function<base::Result<std::string>(const std::string& path)> readFile = readConfigFile;

std::function<std::unique_ptr<yamlDecoder>(std::string bytes)> newYAMLDecoder =
    [](std::string bytes) -> std::unique_ptr<yamlDecoder> {
  return std::make_unique<yamlDecoderWrapper>(
      std::make_unique<YAMLStreamDecoder>(std::move(bytes)));
};

yamlDecoderWrapper::yamlDecoderWrapper(std::unique_ptr<YAMLStreamDecoder> dec)
    : dec_(std::move(dec)) {}

yamlDecoderWrapper::~yamlDecoderWrapper() = default;

base::Status yamlDecoderWrapper::Decode(Config* target) { return dec_->Decode(target); }

void yamlDecoderWrapper::KnownFields(bool enable) { dec_->KnownFields(enable); }

base::Result<std::unique_ptr<Config>> Load(const std::string& path) {
  auto data = readFile(path);
  if (!data) return base::fail(data.error());

  auto cfg = std::make_unique<Config>();
  std::unique_ptr<yamlDecoder> dec = newYAMLDecoder(std::move(*data));
  dec->KnownFields(true);
  if (auto st = dec->Decode(cfg.get()); !st) return base::fail(st.error());

  // Anything after the first document, even an empty one, is refused; only
  // the end of the stream is success.
  if (auto st = dec->Decode(nullptr); st) {
    return base::fail("config must contain exactly one YAML document");
  } else if (!base::is(st.error(), base::Code::kEOF)) {
    return base::fail(st.error());
  }

  cfg->applyDefaults();
  if (auto st = cfg->validate(); !st) return base::fail(st.error());
  return cfg;
}

void Config::applyDefaults() {
  trimInPlace(Server.BaseURL);
  trimInPlace(Server.AgentToken);
  trimInPlace(Sentry.DSN);

  if (Server.Timeout.ns == 0) Server.Timeout = Duration{10'000'000'000};
  if (PollInterval.ns == 0) PollInterval = Duration{300'000'000'000};

  setIfUnset(Sentry.Debug, false);
  setIfUnset(Sentry.StackTrace, true);
  setIfUnset(Sentry.Sample, 1.0);
  setIfUnset(Sentry.Tracing, true);
  setIfUnset(Sentry.DefaultPII, true);
  setIfUnset(Sentry.Release, std::string(base::kVersion));
  setIfUnset(Sentry.Environment, std::string("production"));
  setIfUnset(Sentry.Logs, true);
  setIfUnset(Sentry.SyncTransport, false);

  for (SSLConfig& entry : SSL) {
    trimInPlace(entry.ID);
    trimInPlace(entry.Name);
    trimInPlace(entry.Path.Full);
    trimInPlace(entry.Path.Cert);
    trimInPlace(entry.Path.Key);
    trimInPlace(entry.Access.Owner);
    trimInPlace(entry.Access.Group);
    trimInPlace(entry.Verify.Connect);
    trimInPlace(entry.Verify.ServerName);
    for (config::Service& svc : entry.Service) {
      trimInPlace(svc.Name);
      svc.Action = config::normalizeServiceAction(svc.Action);
      svc.Kind = config::parseServiceAction(svc.Action).value_or(ServiceAction::reload_or_restart);
    }
  }
}

base::Status Config::validate() const {
  std::vector<base::Error> problems;
  auto problem = [&problems](std::string text) { problems.emplace_back(std::move(text)); };

  if (Server.BaseURL.empty()) problem("server.base_url is required");
  if (Server.Timeout.ns <= 0) problem("server.timeout must be > 0");
  if (PollInterval.ns <= 0) problem("poll_interval must be > 0");
  // NaN compares false with both bounds, so it is caught explicitly: a NaN
  // sample rate is no rate at all.
  if (Sentry.Sample.has_value() &&
      (std::isnan(*Sentry.Sample) || *Sentry.Sample < 0.0 || *Sentry.Sample > 1.0)) {
    problem(fmt::format("sentry.sample must be between 0.0 and 1.0 (got {})",
                        base::formatFloat(*Sentry.Sample)));
  }
  if (SSL.empty()) problem("ssl list must not be empty");

  std::unordered_map<std::string, int> nameCount;
  for (const SSLConfig& entry : SSL) {
    if (!entry.Name.empty()) ++nameCount[entry.Name];
  }

  std::unordered_set<std::string> seenIDs;
  for (size_t i = 0; i < SSL.size(); ++i) {
    const SSLConfig& entry = SSL[i];
    if (entry.Name.empty()) problem(fmt::format("ssl[{}].name is required", i));
    if (!entry.ID.empty() && !seenIDs.insert(entry.ID).second) {
      problem(fmt::format("ssl[{}].id duplicates {}", i, base::quote(entry.ID)));
    }
    if (!entry.Name.empty() && nameCount[entry.Name] > 1 && entry.ID.empty()) {
      problem(fmt::format("ssl[{}].id is required when name {} is configured multiple times", i,
                          base::quote(entry.Name)));
    }
    if (entry.Path.Full.empty()) {
      if (entry.Path.Cert.empty() || entry.Path.Key.empty()) {
        problem(fmt::format("ssl[{}].path: either full is set OR both cert and key are required", i));
      }
      if (entry.KeyFirst) problem(fmt::format("ssl[{}].key_first is only valid when path.full is set", i));
    }
    for (size_t j = 0; j < entry.Service.size(); ++j) {
      const config::Service& svc = entry.Service[j];
      if (svc.Name.empty()) problem(fmt::format("ssl[{}].service[{}].name is required", i, j));
      if (!config::parseServiceAction(config::normalizeServiceAction(svc.Action))) {
        problem(fmt::format("ssl[{}].service[{}].action invalid: {}", i, j, base::quote(svc.Action)));
      }
    }
    const VerifyConfig& v = entry.Verify;
    if (!v.Connect.empty() && !splitHostPort(v.Connect)) {
      problem(fmt::format("ssl[{}].verify.connect invalid: {} (want host:port with a port from 1 to 65535, "
                          "an IPv6 address in brackets)",
                          i, base::quote(v.Connect)));
    }
    if (!v.ServerName.empty() && v.Connect.empty() && !v.Pair) {
      problem(fmt::format("ssl[{}].verify.server_name needs verify.connect or verify.pair", i));
    }
    if (v.Within) {
      if (v.Within->ns <= 0) problem(fmt::format("ssl[{}].verify.within must be > 0", i));
      if (v.Connect.empty()) problem(fmt::format("ssl[{}].verify.within needs verify.connect", i));
    }
  }

  if (problems.empty()) return {};
  return base::fail(base::join(problems));
}

}  // namespace quorvalin::config
