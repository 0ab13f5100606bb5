/*
 * Helpers that turn raw values into the text and bytes the reporting client needs. newEventID
 * takes its digits from randomHex and then fixes two of them, and debugPrint stamps its line
 * through rfc3339UTC; the others stand alone. Trouble is absorbed where a usable result remains,
 * by a second generator in randomHex and by replacement characters in jsonText, while gzipCompress
 * reports it as nullopt.
 */
#include "internal/sentry/util.h"

#include <openssl/rand.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>

#include <fmt/format.h>

#include "internal/base/io.h"
#include "internal/base/random.h"

namespace quorvalin::sentry {

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  auto* data = reinterpret_cast<unsigned char*>(raw.data());
  if (RAND_bytes(data, static_cast<int>(bytes)) != 1) {
    // The CSPRNG failing is rare; ids only need to be unique, not secret.
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(base::Random64());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15 as an index; 0x4f gives
  // '4', then 'f'.
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string newEventID() {
  std::string id = randomHex(16);
  id[12] = '4';  // version 4
  static constexpr char kVariant[] = "89ab";
  // The variant digit must be 8, 9, a or b, so the random digit's low two bits choose one: 'e' is
  // 14, 14 & 3 is 2, which gives 'a'.
  id[16] = kVariant[std::stoi(id.substr(16, 1), nullptr, 16) & 3];
  return id;
}

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1500 ms
  // splits into -1 s and -500 ms, corrected here to -2 s and 500 ms.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  std::time_t tt = static_cast<std::time_t>(secs);
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

double unixSeconds(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return static_cast<double>(us) / 1e6;
}

std::string jsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> gzipCompress(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 writes a gzip header and trailer.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // The single Z_FINISH call needs room for the whole result, hence a buffer of the worst-case
  // size, cut to the written length at the end.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  // Tested only after deflateEnd, so that zlib's memory is released on failure too.
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

void debugPrint(std::string_view message) {
  std::string line = fmt::format("[Sentry] {} {}\n", rfc3339UTC(std::chrono::system_clock::now()), message);
  // Debug output has nowhere else to go when standard error fails.
  (void)base::writeAll(STDERR_FILENO, line);
}

}  // namespace quorvalin::sentry
