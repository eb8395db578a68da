// What one HTTP/2 client can cost: which handlers a client that goes leaves dropped.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_support.hpp"
#include "runtime/runtime.hpp"
#include "web_api/config.hpp"
#include "web_api/mod.hpp"

namespace {

using namespace http_test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace quillon_backend::web_api;
using namespace std::chrono_literals;

// Which handlers a client that goes may leave dropped: reads, not changes, and not a board read.
TEST(Http2Limits, RouterTellsWhichRequestsADepartedClientDrops) {
  Router r = build_router();
  r.route("POST", "/test/read", [](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return empty_response(200);
  }, WhenClientGoes::drop);
  struct Case {
    const char* method;
    const char* target;
    bool drops;
  };
  const Case cases[] = {
      {"GET", "/acq/list", true},
      {"HEAD", "/acq/list", true},         // served by GET
      {"GET", "/server/debug-info?x=1", true},
      {"PUT", "/acq/output?name=a", false},
      {"POST", "/acq?name=a", false},
      {"DELETE", "/acq?name=a", false},
      {"GET", "/board/raw", false},         // its commands are out: it runs to its end
      {"PUT", "/board/raw", false},
      {"POST", "/test/read", true},         // a route may say otherwise
      {"GET", "/no/such/route", true},      // answered at once anyway
  };
  for (const auto& k : cases) {
    HttpRequest request;
    request.method = k.method;
    request.target = k.target;
    EXPECT_EQ(r.drops_when_client_goes(request), k.drops) << k.method << " " << k.target;
  }
}

}  // namespace
