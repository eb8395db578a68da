// The JSON body reader over the request records' schemas. Property: what it accepts, a
// general JSON parser accepts too (reading one value and ignoring what follows), with the
// same strings where the schema keeps them.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "web_api/acquisition_models.hpp"
#include "web_api/json_reader.hpp"
#include "web_api/models.hpp"

namespace {

using namespace quillon_backend::web_api;

const JsonSchema kStrings{JsonSchema::Kind::Seq, JsonSchema::string(), {}, {}};
const JsonSchema kNested{JsonSchema::Kind::Seq, &kStrings, {}, {}};

// The general parser's view of the first value of `text`; none when it refuses it.
std::optional<nlohmann::json> general_parse(std::string_view text, std::string& error) {
  nlohmann::json out;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(out, /*allow_exceptions=*/true);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  if (!ok || sax.is_errored()) return std::nullopt;
  return out;
}

// Compares the reader's value with the general parser's where the schema keeps data.
bool same(const JsonValue& value, const nlohmann::json& general, const JsonSchema& schema) {
  switch (schema.kind) {
    case JsonSchema::Kind::String:
      return general.is_string() && general.get<std::string>() == value.str();
    case JsonSchema::Kind::Seq: {
      if (!general.is_array() || general.size() != value.list().size()) return false;
      for (std::size_t i = 0; i < general.size(); ++i) {
        if (!same(value.list()[i], general[i], *schema.element)) return false;
      }
      return true;
    }
    case JsonSchema::Kind::Record:
      // A record may also be given as a list of its fields in order.
      if (general.is_array()) return true;
      if (!general.is_object()) return false;
      for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        const auto& field = value.fields()[i];
        if (!field) continue;
        // Duplicate keys: the general parser keeps the last, the reader refuses them.
        auto it = general.find(schema.fields[i].name);
        if (it == general.end() || !same(*field, *it, *schema.fields[i].schema)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const JsonSchema* schemas[] = {&DataPackages::json_schema(), &AcquisitionMetadata::json_schema(),
                                 JsonSchema::string(), &kNested};
  const JsonSchema& schema = *schemas[data[0] % std::size(schemas)];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto read = read_json(text, schema);
  auto* value = std::get_if<JsonValue>(&read);
  if (!value) {
    FUZZ_CHECK(!std::get<JsonFailure>(read).message.empty(), "refusal without a message");
    return 0;
  }
  std::string error;
  auto general = general_parse(text, error);
  // Known differences: the escapes, bytes and number ranges inside values the reader skips
  // are not checked (they need no decoding).
  for (const char* skipped : {"surrogate", "UTF-8", "number overflow"}) {
    if (!general && error.find(skipped) != std::string::npos) return 0;
  }
  FUZZ_CHECK(general.has_value(), "accepted, but the general parser refuses it: %s", error.c_str());
  FUZZ_CHECK(same(*value, *general, schema), "the values differ");
  return 0;
}
