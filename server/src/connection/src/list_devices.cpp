/*
 * Enumerates attached devices through three independent routes (serial ports from the serial
 * backend, D2XX nodes and D3XX devices), each in its own log span, and merges them into one list
 * of entries. A failing route is logged and the others still contribute. The whole listing fails
 * only when all three fail.
 */
#include "connection/list_devices.hpp"

#include <algorithm>

#include "connection/d2xx_api.hpp"
#include "connection/link_util.hpp"
#include "connection/serial_port.hpp"
#include "ft60x/device.hpp"
#include "link_log.hpp"
#include "text/utf8.hpp"

namespace quillon_backend::connection {

using error::ConnectionError;
using error::ConnectionResult;
using logging::Level;
using Entries = std::vector<DeviceListEntry>;

ConnectionResult<Entries> list_serial_devices(logging::Span parent) {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "list_serial_devices");
  auto ports = serial::backend()->list_ports();
  if (!ports) return fail(span, ConnectionError::ListDevicesFailed);
  Entries entries;
  for (auto& port : *ports) entries.push_back(DeviceListEntry{DeviceListEntry::Serial{std::move(port)}});
  return entries;
}

ConnectionResult<Entries> list_d2xx_devices(logging::Span parent) {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "list_d2xx_devices");
  auto api = d2xx::api();
  std::uint32_t count = 0;
  // The first call only sizes the list. Zero devices return an empty list without asking for
  // nodes.
  if (api->FT_CreateDeviceInfoList(&count) != d2xx::FT_OK) return fail(span, ConnectionError::ListDevicesFailed);
  Entries entries;
  if (count == 0) return entries;
  std::vector<d2xx::FT_DEVICE_LIST_INFO_NODE> nodes(count);
  std::uint32_t listed = count;
  if (api->FT_GetDeviceInfoList(nodes.data(), &listed) != d2xx::FT_OK) {
    return fail(span, ConnectionError::ListDevicesFailed);
  }
  // The second call may report a different count; clamping keeps the loop inside the vector sized
  // from the first call.
  listed = std::min(listed, count);
  for (std::uint32_t index = 0; index < listed; ++index) {  // skipped nodes are counted too
    const auto& node = nodes[index];
    auto serial = field_bytes(node.serial_number, sizeof node.serial_number);
    if (serial.empty()) continue;
    // The entry records the node's position in the driver list, not its position in `entries`. The
    // COM port is left empty, and both text fields are decoded lossily as UTF-8.
    entries.push_back(DeviceListEntry{DeviceListEntry::D2xx{
        text::utf8_lossy(serial), std::nullopt, index, text::utf8_lossy(field_bytes(node.description, sizeof node.description))}});
  }
  return entries;
}

ConnectionResult<Entries> list_d3xx_devices(logging::Span parent) {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "list_d3xx_devices");
  auto devices = ft60x::list_devices();
  if (!devices) return fail(span, ConnectionError::ListDevicesFailed);
  Entries entries;
  for (const auto& device : *devices) {
    auto serial = device.serial_number();
    if (!serial) continue;
    auto description = device.description();
    // Devices whose serial number or description cannot be read, or whose serial number is empty,
    // are left out.
    if (!description || serial->empty()) continue;
    entries.push_back(DeviceListEntry{DeviceListEntry::D3xx{std::move(*serial), std::move(*description)}});
  }
  return entries;
}

ConnectionResult<Entries> list_devices(logging::Span parent) {
  auto serial = list_serial_devices(parent);
  auto d2xx = list_d2xx_devices(parent);
  auto d3xx = list_d3xx_devices(parent);
  // Each route already logged its own error in its span, so this combined error is returned
  // without further logging.
  if (!serial && !d2xx && !d3xx) return ConnectionError::ListDevicesFailed;
  Entries entries;
  // Groups are appended in the order serial, D2XX, D3XX, and any group that failed is skipped.
  for (auto* group : {&serial, &d2xx, &d3xx}) {
    if (*group) std::move((*group)->begin(), (*group)->end(), std::back_inserter(entries));
  }
  return entries;
}

}  // namespace quillon_backend::connection
