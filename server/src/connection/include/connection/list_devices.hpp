// The attachable devices: serial ports, then D2XX devices, then D3XX devices. A blocking call.
#pragma once

#include <vector>

#include "connection/device_list_entry.hpp"
#include "error/connection_error.hpp"
#include "logging/log.hpp"

namespace quillon_backend::connection {

// A group that cannot be listed logs its error and adds nothing; ListDevicesFailed only
// when all three fail.
error::ConnectionResult<std::vector<DeviceListEntry>> list_devices(logging::Span parent = {});

error::ConnectionResult<std::vector<DeviceListEntry>> list_serial_devices(logging::Span parent = {});
error::ConnectionResult<std::vector<DeviceListEntry>> list_d2xx_devices(logging::Span parent = {});
error::ConnectionResult<std::vector<DeviceListEntry>> list_d3xx_devices(logging::Span parent = {});

}  // namespace quillon_backend::connection
