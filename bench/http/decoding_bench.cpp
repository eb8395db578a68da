// Request decoding throughput: the JSON body reader on a large DataPackages body, with a
// general-purpose JSON parser on the same bytes as the baseline, and the query decoder.
#include <chrono>
#include <cstdio>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  bench_support::Options cli("bench_http_decoding",
                             "Request decoding throughput: the JSON body reader on a 16 MB DataPackages body beside\n"
                             "nlohmann::json on the same bytes, and the query decoder.");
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
  return sink == 42 ? 1 : 0;
}
