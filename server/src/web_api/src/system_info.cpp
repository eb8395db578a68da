/*
 * Gathers the server's debug information and writes it as JSON: the summed size of the
 * acquisitions under the storage root, a host snapshot, and the root path as text. The two schema
 * functions describe that JSON for the OpenAPI document. schema() describes the outer object and
 * refers by the name "system.SystemInfo" to the snapshot object that snapshot_schema() describes,
 * so both must be registered for the reference to resolve.
 */
#include "web_api/system_info.hpp"

#include "quillstore/acquisition/util.hpp"
#include "text/utf8.hpp"

namespace quillon_backend::web_api {

using Json = nlohmann::ordered_json;

// Counts only acquisitions found within the root.
std::uint64_t sum_total_sizes(const std::filesystem::path& root) {
  std::uint64_t total = 0;
  using quillstore::acquisition::util::Reach;
  for (const auto& acquisition : quillstore::acquisition::util::list_acquisitions(root, Reach::WithinRoot)) {
    auto size = acquisition.total_size();
    // An acquisition whose size can't be determined adds nothing, and the sum isn't checked for
    // overflow.
    if (size) total += size.value();
  }
  return total;
}

// The disk scan runs before the host snapshot is taken.
SystemInfo SystemInfo::current(const std::filesystem::path& root, const HostSnapshotSource& source) {
  SystemInfo info;
  info.disk_usage = sum_total_sizes(root);
  info.system = HostSnapshot::current(source);
  // Path bytes that are not valid UTF-8 appear as replacement characters.
  info.working_dir = text::utf8_lossy(root.native());
  return info;
}

// ordered_json keeps keys in insertion order, so the output lists system, disk_usage and
// working_dir, the same names as the required list in schema().
Json SystemInfo::to_json() const {
  Json j;
  j["system"] = system.to_json();
  j["disk_usage"] = disk_usage;
  j["working_dir"] = working_dir;
  return j;
}

namespace {

Json typed(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}
// A non-negative integer property; the minimum is written as a double.
Json count(const char* description) {
  return {{"type", "integer"}, {"description", description}, {"minimum", 0.0}};
}
// A string property that may also be null.
Json nullable_text(const char* description) {
  return {{"type", "string"}, {"description", description}, {"nullable", true}};
}
// Builds an object schema. The description is added only when one is given, and it comes before
// "required" and "properties".
Json object(Json required, Json properties, const char* description = nullptr) {
  Json o = {{"type", "object"}};
  if (description != nullptr) o["description"] = description;
  o["required"] = std::move(required);
  o["properties"] = std::move(properties);
  return o;
}

}  // namespace

// The property names here must stay in step with the keys written by to_json.
openapi::Schema SystemInfo::schema() {
  return {"SystemInfo",
          object({"system", "disk_usage", "working_dir"},
                 {{"system", openapi::ref("system.SystemInfo")},
                  {"disk_usage", {{"type", "integer"},
                                  {"description", "The total disk usage in bytes.\n\n"
                                                  "This is the sum of the size of all acquisitions"},
                                  {"minimum", 0.0}}},
                  {"working_dir", typed("string", "The working directory of the server.")}},
                 "Struct holding debug information about the server.")};
}

// The CPU, disk, network and process schemas are built here and embedded in the snapshot schema,
// so they have no names of their own.
openapi::Schema SystemInfo::snapshot_schema() {
  Json cpu = object({"name", "brand", "vendor_id", "usage", "frequency"},
                    {{"name", typed("string", "Name of the logical CPU.")},
                     {"brand", typed("string", "Brand text of the CPU.")},
                     {"vendor_id", typed("string", "Vendor identifier of the CPU.")},
                     {"usage", {{"type", "number"}, {"format", "float"},
                                {"description", "Load over the sampling interval, percent."}}},
                     {"frequency", count("Clock frequency in MHz.")}});
  Json disk = object({"name", "total_space", "available_space"},
                     {{"name", typed("string", "Device name.")},
                      {"total_space", count("Size of the file system in bytes.")},
                      {"available_space", count("Space still available in bytes.")}});
  Json network = object({"total_received", "total_transmitted"},
                        {{"total_received", count("Bytes received by the interface.")},
                         {"total_transmitted", count("Bytes sent by the interface.")}});
  // cpu_usage is the only nullable number in the snapshot.
  Json process = object(
      {"name", "memory", "cpu_usage", "disk_bytes_written", "disk_bytes_read", "run_time"},
      {{"name", typed("string", "Name of the server's process.")},
       {"memory", count("Memory used by the process in bytes.")},
       {"cpu_usage", {{"type", "number"}, {"format", "float"},
                      {"description", "CPU load of the process as a percent of the whole machine; "
                                      "null when no CPU is listed."},
                      {"nullable", true}}},
       {"disk_bytes_written", count("Bytes written by the process since it started.")},
       {"disk_bytes_read", count("Bytes read by the process since it started.")},
       {"run_time", count("Seconds since the process started.")}});
  // This name must equal the one referenced by schema().
  return {"system.SystemInfo",
          object({"name", "kernel_version", "os_version", "host_name", "disks", "cpus", "total_memory",
                  "used_memory", "total_swap", "used_swap", "networks", "process", "up_time"},
                 {{"name", nullable_text("Name of the operating system.")},
                  {"kernel_version", nullable_text("Kernel version.")},
                  {"os_version", nullable_text("Long form of the operating-system version.")},
                  {"host_name", nullable_text("Host name.")},
                  {"disks", {{"type", "array"}, {"items", disk}, {"description", "Disks of the host."}}},
                  {"cpus", {{"type", "array"}, {"items", cpu}, {"description", "Logical CPUs of the host."}}},
                  {"total_memory", count("Total physical memory in bytes.")},
                  {"used_memory", count("Physical memory in use (total minus available) in bytes.")},
                  {"total_swap", count("Total swap space in bytes.")},
                  {"used_swap", count("Swap space in use in bytes.")},
                  {"networks", {{"type", "object"},
                                {"additionalProperties", network},
                                {"description", "Byte totals per network interface, by interface name."}}},
                  {"process", process},
                  {"up_time", count("Seconds since the host booted.")}},
                 "Snapshot of the host and of the server's own process.")};
}

}  // namespace quillon_backend::web_api
