/*
 * Describes the acquisition endpoints' query parameters and bodies for the OpenAPI document, fills
 * the request models from query values, renders their debug text and writes response models as
 * JSON. Each model's `from_query` reads values by position, in the order its `parameters()` lists
 * them, so the two must change together. `DetailFlags` fills five consecutive positions and is
 * shared by the show and show-all models. The helpers in the anonymous namespace build the
 * parameter and schema objects and the Some/None debug notation that every model uses.
 */
#include "web_api/acquisition_models.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace quillon_backend::web_api {

namespace {

using openapi::Json;

// Renders an optional as `Some(...)` or `None`: strings go through `logging::debug_str`, numbers
// are written plainly.
std::string debug_opt_str(const std::optional<std::string>& v) {
  return v ? "Some(" + logging::debug_str(*v) + ")" : "None";
}
std::string debug_opt_num(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

// One OpenAPI query-parameter object. The schema is moved in, so callers pass a freshly built one.
Json query_parameter(std::string_view name, std::string_view description, bool required, Json schema) {
  Json p;
  p["name"] = name;
  p["in"] = "query";
  p["description"] = description;
  p["required"] = required;
  p["schema"] = std::move(schema);
  return p;
}

// `nullable` adds `"nullable": true`. It is used for values that may be absent, such as the output
// name.
Json string_schema(bool nullable = false) {
  Json s{{"type", "string"}};
  if (nullable) s["nullable"] = true;
  return s;
}

// Minimum 0 fits the unsigned 64-bit values that `number()` yields.
Json count_schema(bool nullable = false) {
  Json s{{"type", "integer"}, {"minimum", 0}};
  if (nullable) s["nullable"] = true;
  return s;
}

constexpr std::string_view kNameDescription = "Name of an acquisition";
constexpr std::string_view kOutputDescription = "Name of the acquisition. If `None`, then there is no target.";

// The five flags are written in the same order as `kFlags` and `DetailFlags::from_query`.
logging::DebugRecord& add_flags(logging::DebugRecord& r, const DetailFlags& f) {
  return r.field("path", debug_opt_num(f.path))
      .field("metadata", debug_opt_num(f.metadata))
      .field("len", debug_opt_num(f.len))
      .field("chunk_count", debug_opt_num(f.chunk_count))
      .field("total_size", debug_opt_num(f.total_size));
}

// An absent value becomes a default-constructed Json, so `to_json` still writes the key.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json opt_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }

}  // namespace

// Position 0 is the single `name` parameter that `parameters()` lists.
AcquisitionName AcquisitionName::from_query(const QueryValues& v) { return {v.required_text(0)}; }

Json AcquisitionName::parameters() {
  return Json::array({query_parameter("name", kNameDescription, true, string_schema())});
}

std::string AcquisitionName::debug_text() const {
  return logging::DebugRecord("AcquisitionName").field("name", logging::debug_str(name)).str();
}

// `text` rather than `required_text`: the parameter is optional and nullable, and no name means no
// output target.
OutputAcquisition OutputAcquisition::from_query(const QueryValues& v) { return {v.text(0)}; }

Json OutputAcquisition::parameters() {
  return Json::array({query_parameter("name", kOutputDescription, false, string_schema(true))});
}

openapi::Schema OutputAcquisition::schema() {
  Json name = string_schema(true);
  name["description"] = kOutputDescription;
  Json s;
  s["type"] = "object";
  s["description"] = "Schema/parameter model representing a target acquisition.";
  s["properties"] = Json{{"name", std::move(name)}};
  return {"OutputAcquisition", std::move(s)};
}

nlohmann::ordered_json OutputAcquisition::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = opt_json(name);
  return j;
}

std::string OutputAcquisition::debug_text() const {
  return logging::DebugRecord("OutputAcquisition").field("name", debug_opt_str(name)).str();
}

// The flags take positions `first` to `first + 4`, in the order path, metadata, len, chunk_count,
// total_size. For example, the show endpoint passes 1 and reads positions 1–5, while show-all
// passes 0 and reads 0–4.
DetailFlags DetailFlags::from_query(const QueryValues& v, std::size_t first) {
  return {v.number(first), v.number(first + 1), v.number(first + 2), v.number(first + 3), v.number(first + 4)};
}

void DetailFlags::add_parameters(Json& list) {
  // This order must match `from_query` and `add_flags`, because values are matched to flags only
  // by position.
  static constexpr std::pair<std::string_view, std::string_view> kFlags[] = {
      {"path", "Whether to include the acquisition path"},
      {"metadata", "Whether to include the acquisition metadata"},
      {"len", "Whether to include the acquisition length"},
      {"chunk_count", "Whether to include the acquisition chunk count"},
      {"total_size", "Whether to include the acquisition total size"},
  };
  for (const auto& [name, description] : kFlags)
    list.push_back(query_parameter(name, description, false, count_schema(true)));
}

AcquisitionShowParams AcquisitionShowParams::from_query(const QueryValues& v) {
  // `name` comes first and the flags start at 1, mirroring `parameters()`, which lists `name` and
  // then appends the flags.
  return {v.required_text(0), DetailFlags::from_query(v, 1)};
}

Json AcquisitionShowParams::parameters() {
  Json list = Json::array({query_parameter("name", kNameDescription, true, string_schema())});
  DetailFlags::add_parameters(list);
  return list;
}

std::string AcquisitionShowParams::debug_text() const {
  logging::DebugRecord r("AcquisitionShowParams");
  r.field("name", logging::debug_str(name));
  return add_flags(r, flags).str();
}

AcquisitionShowAllParams AcquisitionShowAllParams::from_query(const QueryValues& v) {
  return {DetailFlags::from_query(v, 0)};
}

Json AcquisitionShowAllParams::parameters() {
  Json list = Json::array();
  DetailFlags::add_parameters(list);
  return list;
}

std::string AcquisitionShowAllParams::debug_text() const {
  logging::DebugRecord r("AcquisitionShowAllParams");
  return add_flags(r, flags).str();
}

// `index` is declared required with a non-nullable count schema, and its value is dereferenced
// directly.
EventLocator EventLocator::from_query(const QueryValues& v) { return {v.required_text(0), *v.number(1)}; }

Json EventLocator::parameters() {
  return Json::array({query_parameter("acquisition", "Name of the acquisition.", true, string_schema()),
                      query_parameter("index", "Index of the event within the acquisition.", true, count_schema())});
}

MiscDataLocator MiscDataLocator::from_query(const QueryValues& v) { return {v.required_text(0), v.required_text(1)}; }

Json MiscDataLocator::parameters() {
  return Json::array({query_parameter("acquisition", "Name of the acquisition.", true, string_schema()),
                      query_parameter("type", "Name of the misc data type", true, string_schema())});
}

AcquisitionMoveRequest AcquisitionMoveRequest::from_query(const QueryValues& v) {
  return {v.required_text(0), v.required_text(1)};
}

Json AcquisitionMoveRequest::parameters() {
  return Json::array({query_parameter("source_name", "Name of the source acquisition", true, string_schema()),
                      query_parameter("dest_name", "Name of the destination acquisition", true, string_schema())});
}

const JsonSchema& AcquisitionMetadata::json_schema() {
  // A record with one field, `metadata`, marked required.
  static const JsonSchema kRecord{JsonSchema::Kind::Record, nullptr, "AcquisitionMetadata",
                                  {{"metadata", JsonSchema::string(), true}}};
  return kRecord;
}

AcquisitionMetadata AcquisitionMetadata::from_json(const JsonValue& value) {
  // Field 0 is `metadata`, the only field declared in `json_schema()`.
  return {value.fields()[0]->str()};
}

openapi::Schema AcquisitionMetadata::schema() {
  Json metadata = string_schema();
  metadata["description"] = "Metadata for an acquisition, expected to be YAML-encoded.";
  Json s;
  s["type"] = "object";
  s["description"] = "Schema for acquisition metadata.";
  s["required"] = Json::array({"metadata"});
  s["properties"] = Json{{"metadata", std::move(metadata)}};
  return {"AcquisitionMetadata", std::move(s)};
}

openapi::Schema AcquisitionDetails::schema() {
  Json s;
  s["type"] = "object";
  s["description"] = "Schema for information regarding an acquisition.";
  Json props;
  props["path"] = string_schema(true);
  props["metadata"] = string_schema(true);
  props["len"] = count_schema(true);
  props["chunk_count"] = count_schema(true);
  props["total_size"] = count_schema(true);
  s["properties"] = std::move(props);
  return {"AcquisitionDetails", std::move(s)};
}

nlohmann::ordered_json AcquisitionDetails::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = opt_json(path);
  j["metadata"] = opt_json(metadata);
  j["len"] = opt_json(len);
  j["chunk_count"] = opt_json(chunk_count);
  j["total_size"] = opt_json(total_size);
  return j;
}

openapi::Schema AllAcquisitionDetails::schema() {
  // A map from acquisition name to a reference to the AcquisitionDetails component. The empty
  // object in `allOf` adds no constraint.
  Json map{{"type", "object"}, {"additionalProperties", openapi::ref("AcquisitionDetails")}};
  Json s;
  s["allOf"] = Json::array({std::move(map), Json::object()});
  s["description"] = "Schema for information about all acquisitions.";
  return {"AllAcquisitionDetails", std::move(s)};
}

openapi::Schema AcquisitionList::schema() {
  Json list{{"type", "array"},
            {"items", string_schema()},
            {"description", "Names of available acquisitions in the root directory of the server."}};
  Json s;
  s["type"] = "object";
  s["description"] = "Schema for listing acquisition names.";
  s["required"] = Json::array({"acquisitions"});
  s["properties"] = Json{{"acquisitions", std::move(list)}};
  return {"AcquisitionList", std::move(s)};
}

}  // namespace quillon_backend::web_api
