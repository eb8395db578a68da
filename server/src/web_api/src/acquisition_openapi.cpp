// OpenAPI operations of the acquisition endpoints.
#include "web_api/acquisition.hpp"

namespace quillon_backend::web_api {

namespace {

using openapi::Json;

// Static text for one endpoint. All members are string_views of literals, and `item` copies `path`
// and `method` into strings.
struct Operation {
  std::string_view path;
  std::string_view method;
  std::string_view id;
  std::string_view summary;
  std::string_view details;  // the description after the summary; empty: the summary alone
};

// {"description": text}, with JSON content of a component schema when one is named.
Json response(std::string_view description, std::string_view schema = {}) {
  // The content key is added only when a component is named. For example, `response("Always",
  // "OutputAcquisition")` gets an application/json schema reference, while `response("Always")`
  // carries only its description.
  Json r{{"description", description}};
  if (!schema.empty()) r["content"] = Json{{"application/json", Json{{"schema", openapi::ref(schema)}}}};
  return r;
}

// Assembles one operation object. An empty parameter array leaves out `parameters`, and a null
// `request_body`, the default, leaves out `requestBody`.
openapi::PathItem item(const Operation& op, std::string_view tag, Json parameters, Json responses,
                       Json request_body = nullptr) {
  Json o;
  o["tags"] = Json::array({tag});
  o["summary"] = op.summary;
  // Summary plus a blank line plus `details`. For example, `show_all` and `misc_data` pass `{}`,
  // so their description repeats the summary alone.
  o["description"] = op.details.empty() ? std::string(op.summary) : std::string(op.summary) + "\n\n" + std::string(op.details);
  o["operationId"] = op.id;
  if (!parameters.empty()) o["parameters"] = std::move(parameters);
  if (!request_body.is_null()) o["requestBody"] = std::move(request_body);
  o["responses"] = std::move(responses);
  // Path and method are copied out of the string_views, and the operation object is moved.
  return {std::string(op.path), std::string(op.method), std::move(o)};
}

}  // namespace

openapi::PathItem create_path_item(std::string_view tag) {
  // The body must be JSON matching AcquisitionMetadata, whose single `metadata` string is
  // required.
  Json body{{"content", Json{{"application/json", Json{{"schema", openapi::ref("AcquisitionMetadata")}}}}},
            {"required", true}};
  return item({"/acq", "post", "create", "Create a new acquisition.",
               "Creates a new acquisition in the root directory of the server.\nThe acquisition cannot already exist."},
              tag, AcquisitionName::parameters(),
              Json{{"200", response("Acquisition created successfully")},
                   {"400", response("Acquisition name is invalid")},
                   {"500", response("Server failed to create acquisition")}},
              std::move(body));
}

openapi::PathItem delete_path_item(std::string_view tag) {
  return item({"/acq", "delete", "delete", "Delete an acquisition.", "Deletes an existing acquisition with the given name."},
              tag, AcquisitionName::parameters(),
              Json{{"200", response("Successfully deleted the acquisition")},
                   {"400", response("No acquisition with the given name")},
                   {"500", response("Server failed to delete acquisition")}});
}

openapi::PathItem get_output_path_item(std::string_view tag) {
  // An empty parameter array, so the operation has no `parameters` key.
  return item({"/acq/output", "get", "get_output", "Get the output acquisition.",
               "Gets the name of the acquisition currently used for data output."},
              tag, Json::array(), Json{{"200", response("Always", "OutputAcquisition")}});
}

openapi::PathItem set_output_path_item(std::string_view tag) {
  return item({"/acq/output", "put", "set_output", "Set the output acquisition.",
               "Sets the name of the acquisition currently used for data output.\nMust be an existing acquisition."},
              tag, OutputAcquisition::parameters(),
              Json{{"200", response("Output changed successfully")},
                   {"400", response("No acquisition with the given name")}});
}

openapi::PathItem show_path_item(std::string_view tag) {
  // The detail flags appear as optional query parameters after the required name.
  return item({"/acq/show", "get", "show", "Fetch acquisition details.",
               "Gets a YAML-encoded string describing the acquisition."},
              tag, AcquisitionShowParams::parameters(),
              Json{{"200", response("Successfully retrieved acquisition information", "AcquisitionDetails")},
                   {"400", response("No acquisition with the given name")}});
}

openapi::PathItem show_all_path_item(std::string_view tag) {
  // No details text, so the description is only the summary.
  return item({"/acq/show-all", "get", "show_all", "Fetch details for all acquisitions.", {}}, tag,
              AcquisitionShowAllParams::parameters(),
              Json{{"200", response("Successfully retrieved acquisition information", "AllAcquisitionDetails")},
                   {"400", response("No acquisition with the given name")}});
}

openapi::PathItem event_path_item(std::string_view tag) {
  // The 200 response names no schema, because the event is answered as raw bytes rather than JSON.
  return item({"/acq/event", "get", "event", "Fetch an event from an acquisition.",
               "Gets a single event from an acquisition as raw binary."},
              tag, EventLocator::parameters(),
              Json{{"200", response("Successfully retrieved acquisition information")},
                   {"400", response("No acquisition with the given name, or the index is out of bounds.")}});
}

openapi::PathItem list_path_item(std::string_view tag) {
  // The 200 response refers to AcquisitionList, whose `acquisitions` array is required.
  return item({"/acq/list", "get", "list", "List all acquisitions.",
               "Gets a list of all acquisitions existing in the root directory of the server."},
              tag, Json::array(),
              Json{{"200", response("Successfully retrieved acquisition information", "AcquisitionList")}});
}

openapi::PathItem misc_data_path_item(std::string_view tag) {
  return item({"/acq/misc-data", "get", "misc_data", "Get misc data from an acquisition", {}}, tag,
              MiscDataLocator::parameters(),
              Json{{"200", response("Successfully retrieved misc data")},
                   {"400", response("No acquisition with the given name or no such misc data")},
                   {"500", response("Server failed to read misc data")}});
}

openapi::PathItem set_misc_data_path_item(std::string_view tag) {
  // Raw bytes as an octet-stream binary string. No `required` key is set, unlike the create body.
  Json body{{"description", "Raw misc data"},
            {"content", Json{{"application/octet-stream",
                              Json{{"schema", Json{{"type", "string"}, {"format", "binary"}}}}}}}};
  return item({"/acq/misc-data", "put", "set_misc_data", "Set misc data for an acquisition", {}}, tag,
              MiscDataLocator::parameters(),
              Json{{"200", response("Successfully set misc data")},
                   {"400", response("No acquisition with the given name or no such misc data")},
                   {"500", response("Server failed to write misc data")}},
              std::move(body));
}

openapi::PathItem move_acquisition_path_item(std::string_view tag) {
  // The source and destination names are both required query parameters.
  return item({"/acq/move", "put", "move_acquisition", "Move acquisition from one place to another.",
               "Currently this only works for renaming within the root directory"},
              tag, AcquisitionMoveRequest::parameters(),
              Json{{"200", response("Successfully moved acquisition")},
                   {"400", response("No acquisition with the given name or invalid destination name")},
                   {"500", response("Server failed to move the acquisition for an unknown reason")}});
}

}  // namespace quillon_backend::web_api
