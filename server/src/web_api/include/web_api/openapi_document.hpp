// The OpenAPI 3.0.3 document of the server, built from the path items and schemas that the
// endpoint groups list in `api_path_items()` and `api_schemas()`.
#pragma once

#include <span>
#include <string_view>

#include "web_api/openapi.hpp"
#include "web_api/query.hpp"

namespace quillon_backend::web_api::openapi {

// Builds the document: path items filed per path (operations of a path met again are added
// to it; the same method again replaces the earlier operation), operations in the order get,
// post, put, delete, options, head, patch, trace, paths and schemas in byte order of their
// names (a schema met again replaces the earlier one).
Json build_document(std::span<const TaggedPathItem> items, std::span<const Schema> schemas);

// The server's document: `build_document` over the two lists.
Json api_document();

// The query parameter of a record's field: its schema follows the field's kind, an optional
// field is nullable, and "required" is always written.
Json query_parameter(const QueryField& field, std::string_view description);

}  // namespace quillon_backend::web_api::openapi
