// The query decoder over every record's field list. Property: a decoded query, encoded
// again (every text byte percent-encoded, numbers in decimal), decodes to the same values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "web_api/acquisition_models.hpp"
#include "web_api/models.hpp"
#include "web_api/query.hpp"

namespace {

using namespace quillon_backend::web_api;

// Built once, on first call, as a function-local static. The input's first byte picks one of these
// twelve lists by modulo: for example, byte 13 gives 13 % 12 = 1, which is OutputAcquisition.
const std::vector<std::span<const QueryField>>& field_lists() {
  static const std::vector<std::span<const QueryField>> lists = {
      AcquisitionName::kQueryFields,        OutputAcquisition::kQueryFields,
      AcquisitionShowParams::kQueryFields,  AcquisitionShowAllParams::kQueryFields,
      EventLocator::kQueryFields,           MiscDataLocator::kQueryFields,
      AcquisitionMoveRequest::kQueryFields, UdpConnectionAddress::kQueryFields,
      SerialConfiguration::kQueryFields,    D2xxConfiguration::kQueryFields,
      D3xxConfiguration::kQueryFields,      DataFormatConfig::kQueryFields,
  };
  return lists;
}

// Rebuilds a query from decoded values in field order and leaves out fields that have no value.
// Each text byte is percent-encoded in uppercase hex, so "a " becomes %61%20. A value that is not
// text is written as a decimal uint64. `values` is indexed by field position, as decode_query
// returns it.
std::string encode(std::span<const QueryField> fields, const QueryValues& values) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!values[i]) continue;
    if (!out.empty()) out += '&';
    out += fields[i].name;
    out += '=';
    if (auto* text = std::get_if<std::string>(&*values[i])) {
      for (unsigned char c : *text) {
        out += '%';
        // The high nibble comes first, then the low one. Both lie in 0..15 because `c` is unsigned
        // char.
        out += digits[c >> 4];
        out += digits[c & 15];
      }
    } else {
      out += std::to_string(std::get<std::uint64_t>(*values[i]));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte; the bytes after the selector form the query text.
  if (size < 1) return 0;
  const auto& lists = field_lists();
  auto fields = lists[data[0] % lists.size()];
  std::string_view query(reinterpret_cast<const char*>(data + 1), size - 1);

  // form_decode runs on the raw text on its own; nothing is checked about its result.
  form_decode(query);
  auto decoded = decode_query(query, fields);
  // Only a query the decoder accepts is round-tripped; a refused one ends the run.
  if (auto* values = std::get_if<QueryValues>(&decoded)) {
    std::string again = encode(fields, *values);
    auto redecoded = decode_query(again, fields);
    auto* second = std::get_if<QueryValues>(&redecoded);
    FUZZ_CHECK(second != nullptr, "re-encoded query refused: %s", again.c_str());
    // Compares optional against optional, so a field absent in the first decode must stay absent
    // in the second.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      FUZZ_CHECK((*values)[i] == (*second)[i], "field %zu differs after %s", i, again.c_str());
    }
  }
  return 0;
}
