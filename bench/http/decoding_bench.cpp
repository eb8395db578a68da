// Request decoding throughput: the JSON body reader on a large DataPackages body, with a
// general-purpose JSON parser on the same bytes as the baseline, and the query decoder, with a
// minimal split of the same query string on '&' and '=' with percent-decoding as its baseline.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support/options.hpp"
#include "web_api/json_reader.hpp"
#include "web_api/models.hpp"
#include "web_api/query.hpp"

namespace {

using namespace quillon_backend::web_api;
using Clock = std::chrono::steady_clock;

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
  }
  return best;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' as a space and "%XX" as its byte; anything else as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int hi, lo;
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && (hi = hex_digit(text[i + 1])) >= 0 &&
               (lo = hex_digit(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The baseline: every pair of the query string split on '&' and '=' and percent-decoded, no
// field matched, no value checked or converted.
std::vector<std::pair<std::string, std::string>> split_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    pairs.emplace_back(percent_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  bench_support::Options cli("bench_http_decoding",
                             "Request decoding throughput: the JSON body reader on a 16 MB DataPackages body beside\n"
                             "nlohmann::json on the same bytes, and the query decoder beside a minimal split of the same\n"
                             "query string on '&' and '=' with percent-decoding. Ratios: the baseline's time over ours.");
  if (auto status = cli.parse(argc, argv)) return *status;
  // About 16 MB: 8000 packages of 2000 hex digits, plus a skipped key holding nested values.
  std::string body = R"({"skipped":[{"a":[1,2.5,true,null,"x"]},{"b":{}}],"packages":[)";
  const std::string package = "\"" + std::string(2000, 'a') + "\"";
  for (int i = 0; i < 8000; ++i) body += (i ? "," : "") + package;
  body += "]}";
  const double mb = static_cast<double>(body.size()) / 1e6;

  std::size_t sink = 0;
  double ours = best_seconds(5, [&] {
    auto r = read_json(body, DataPackages::json_schema());
    sink += std::get<JsonValue>(r).fields()[0]->list().size();
  });
  double baseline = best_seconds(5, [&] { sink += nlohmann::json::parse(body)["packages"].size(); });
  std::printf("JSON body of %.1f MB: reader %.0f MB/s, nlohmann::json::parse %.0f MB/s, ratio %.2f\n", mb,
              mb / ours, mb / baseline, baseline / ours);

  const std::string query = "serial_number=FT1234%20AB&baud_rate=%2B115200&rts_cts=1&unknown=x+y&other=1";
  const int n = 200000;
  double q = best_seconds(3, [&] {
    for (int i = 0; i < n; ++i) {
      auto r = decode_query(query, D2xxConfiguration::kQueryFields);
      sink += r.index();
    }
  });
  std::printf("query decoding: %.0f ns per query string\n", q / n * 1e9);
  double split = best_seconds(3, [&] {
    for (int i = 0; i < n; ++i) sink += split_query(query).size();
  });
  std::printf("    baseline: split on '&' and '=' with percent-decoding, no field matched: %.0f ns per query "
              "string; ratio %.2f\n",
              split / n * 1e9, split / q);
  return sink == 42 ? 1 : 0;
}
