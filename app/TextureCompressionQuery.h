#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/Json.h"

namespace mtl {
struct DeviceInfo;
}

// The texture-compression query: a support file that lists every graphics device with the
// texture compressions it supports.

// One graphics device of the machine's device list.
struct PhysicalDeviceInformation {
    std::string name;
    int index = 0; // position in the device list, the value GpuIndex takes
    std::set<std::string> compressions;
};

namespace TCSupport {

// Lists the machine's devices with the compressions each samples and writes
// "<storagePath>/compressions_metal.json".
void saveSupportedTextureCompressionsToFile(const std::string& storagePath);

// The compression words of one device: "bc7" for BC, "etc2" for ETC2/EAC, "astc" for ASTC (LDR).
std::set<std::string> supportedCompressions(const mtl::DeviceInfo& device);

// Whether the device the run uses (GpuIndex) samples `compression`; false with a message naming
// the compression and the device otherwise. An empty word asks for nothing; an index the device list
// does not hold is left to the device's own start-up to report.
bool checkRunCompression(const std::string& compression, uint32_t gpuIndex, std::string& message);

// {"devices": [{"compressions": [...], "index": i, "name": "..."}, ...]} in list order.
mwCommon::JsonObject buildJson(const std::vector<PhysicalDeviceInformation>& devices);

// The words in ascending order, except that "bc7", when present, is swapped with the first.
std::vector<std::string> swapBc7First(const std::set<std::string>& words);

// Writes misc::toString of the object to "<storagePath>/compressions_<api>.json". A file that
// cannot be opened is skipped without a message.
void writeJsonToFile(const mwCommon::JsonObject& json, const std::string& api,
                     const std::string& storagePath);

// The path writeJsonToFile writes to.
std::string supportFilePath(const std::string& api, const std::string& storagePath);

} // namespace TCSupport
