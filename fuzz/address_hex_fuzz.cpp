// Hex coding and socket-address parsing. Properties: decoded hex encodes back to the input
// in lower case; any bytes encode and decode back; a parsed address printed parses the same.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "web_api/hex.hpp"
#include "web_api/socket_address.hpp"

using namespace quillon_backend::web_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = hex_decode(text)) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(hex_encode(*bytes) == lower, "hex round trip");
  }
  auto again = hex_decode(hex_encode({data, size}));
  FUZZ_CHECK(again && *again == Bytes(data, data + size), "bytes round trip");

  if (auto address = SocketAddress::parse(text)) {
    std::string printed = address->to_string();
    auto reparsed = SocketAddress::parse(printed);
    FUZZ_CHECK(reparsed.has_value(), "printed address refused: %s", printed.c_str());
    FUZZ_CHECK(*reparsed == *address, "printed address differs: %s", printed.c_str());
    FUZZ_CHECK(printed.ends_with(":" + std::to_string(address->port)), "%s", printed.c_str());
  }
  return 0;
}
