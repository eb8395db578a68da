// Request and answer records of the acquisition endpoints (/acq*), with their OpenAPI pieces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "web_api/json_reader.hpp"
#include "web_api/openapi.hpp"
#include "web_api/query.hpp"

namespace quillon_backend::web_api {

// Query of POST /acq and DELETE /acq.
struct AcquisitionName {
  std::string name;

  static constexpr std::array<QueryField, 1> kQueryFields = {{{"name", QueryKind::Text, true}}};
  static AcquisitionName from_query(const QueryValues& v);
  static openapi::Json parameters();
  std::string debug_text() const;
};

// Query of PUT /acq/output (absent: no output) and answer of GET /acq/output.
struct OutputAcquisition {
  std::optional<std::string> name;

  static constexpr std::array<QueryField, 1> kQueryFields = {{{"name", QueryKind::Text, false}}};
  static OutputAcquisition from_query(const QueryValues& v);
  static openapi::Json parameters();
  static openapi::Schema schema();
  nlohmann::ordered_json to_json() const;  // {"name": text or null}
  std::string debug_text() const;
};

// The five include flags of GET /acq/show and GET /acq/show-all: a flag asks for its detail
// when present and not 0.
struct DetailFlags {
  std::optional<std::uint64_t> path;
  std::optional<std::uint64_t> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;

  static bool wanted(const std::optional<std::uint64_t>& flag) { return flag && *flag != 0; }
  // The five fields read from `v` starting at `first`.
  static DetailFlags from_query(const QueryValues& v, std::size_t first);
  static void add_parameters(openapi::Json& list);
};

// Query of GET /acq/show.
struct AcquisitionShowParams {
  std::string name;
  DetailFlags flags;

  static constexpr std::array<QueryField, 6> kQueryFields = {{
      {"name", QueryKind::Text, true},
      {"path", QueryKind::U64, false},
      {"metadata", QueryKind::U64, false},
      {"len", QueryKind::U64, false},
      {"chunk_count", QueryKind::U64, false},
      {"total_size", QueryKind::U64, false},
  }};
  static AcquisitionShowParams from_query(const QueryValues& v);
  static openapi::Json parameters();
  std::string debug_text() const;
};

// Query of GET /acq/show-all.
struct AcquisitionShowAllParams {
  DetailFlags flags;

  static constexpr std::array<QueryField, 5> kQueryFields = {{
      {"path", QueryKind::U64, false},
      {"metadata", QueryKind::U64, false},
      {"len", QueryKind::U64, false},
      {"chunk_count", QueryKind::U64, false},
      {"total_size", QueryKind::U64, false},
  }};
  static AcquisitionShowAllParams from_query(const QueryValues& v);
  static openapi::Json parameters();
  std::string debug_text() const;
};

// Query of GET /acq/event.
struct EventLocator {
  std::string acquisition;
  std::uint64_t index = 0;

  static constexpr std::array<QueryField, 2> kQueryFields = {{
      {"acquisition", QueryKind::Text, true},
      {"index", QueryKind::U64, true},
  }};
  static EventLocator from_query(const QueryValues& v);
  static openapi::Json parameters();
};

// Query of GET and PUT /acq/misc-data; `type` is checked by the endpoints.
struct MiscDataLocator {
  std::string acquisition;
  std::string type;

  static constexpr std::array<QueryField, 2> kQueryFields = {{
      {"acquisition", QueryKind::Text, true},
      {"type", QueryKind::Text, true},
  }};
  static MiscDataLocator from_query(const QueryValues& v);
  static openapi::Json parameters();
};

// Query of PUT /acq/move.
struct AcquisitionMoveRequest {
  std::string source_name;
  std::string dest_name;

  static constexpr std::array<QueryField, 2> kQueryFields = {{
      {"source_name", QueryKind::Text, true},
      {"dest_name", QueryKind::Text, true},
  }};
  static AcquisitionMoveRequest from_query(const QueryValues& v);
  static openapi::Json parameters();
};

// JSON body of POST /acq: the metadata YAML as one string.
struct AcquisitionMetadata {
  std::string metadata;

  static const JsonSchema& json_schema();
  static AcquisitionMetadata from_json(const JsonValue& value);
  static openapi::Schema schema();
};

// Answer of GET /acq/show: every key written, null for a detail not asked for.
struct AcquisitionDetails {
  std::optional<std::string> path;
  std::optional<std::string> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;

  static openapi::Schema schema();
  nlohmann::ordered_json to_json() const;
};

// Answer of GET /acq/show-all: acquisition name -> details, one flat object. Its handler
// writes it entry by entry as the details come (`json_string_size`, `append_json_string`).
struct AllAcquisitionDetails {
  static openapi::Schema schema();
};

// Answer of GET /acq/list: {"acquisitions": [names]}. Its handler writes it name by name, once
// its size is known.
struct AcquisitionList {
  static openapi::Schema schema();
};

}  // namespace quillon_backend::web_api
