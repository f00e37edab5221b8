#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/json/Json.h"

// The texture-compression query: a support file that lists every graphics device with the
// texture compressions it supports.

// One graphics device of the machine's device list.
struct PhysicalDeviceInformation {
    std::string name;
    int index = 0; // position in the device list, the value GpuIndex takes
    std::set<std::string> compressions;
};

namespace TCSupport {

// Lists the machine's devices (each with "bc7") and writes
// "<storagePath>/compressions_metal.json".
void saveSupportedTextureCompressionsToFile(const std::string& storagePath);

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
