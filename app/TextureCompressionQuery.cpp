/*
 * Finds out which texture compressions the graphics devices support, either as a JSON file
 * covering the whole device list or as a check for the one device a run uses. Both paths fetch the
 * list afresh and turn a device's capability flags into words through supportedCompressions, so
 * the file and the check agree on the spelling. For the file the devices are collected first, then
 * converted to JSON, then written as text.
 */
#include "app/TextureCompressionQuery.h"

#include <cstdio>
#include <utility>

#include "app/ResultText.h"
#include "platform/metal/Metal.h"

namespace TCSupport {

void saveSupportedTextureCompressionsToFile(const std::string& storagePath) {
    std::vector<PhysicalDeviceInformation> devices;
    const std::vector<mtl::DeviceInfo> list = mtl::Device::copyAllDevices();
    for (size_t i = 0; i < list.size(); ++i) {
        PhysicalDeviceInformation device;
        device.name = list[i].name;
        // The position in the list serves as the index, and checkRunCompression uses gpuIndex on a
        // list from the same call, so the devices must not be reordered or filtered here.
        device.index = static_cast<int>(i);
        device.compressions = supportedCompressions(list[i]);
        devices.push_back(std::move(device));
    }
    writeJsonToFile(buildJson(devices), "metal", storagePath);
}

std::set<std::string> supportedCompressions(const mtl::DeviceInfo& device) {
    // The set keeps the words in ascending order (astc, bc7, etc2), which swapBc7First builds on.
    std::set<std::string> words;
    if (device.textureCompressionBc) {
        words.insert("bc7");
    }
    if (device.textureCompressionEtc2) {
        words.insert("etc2");
    }
    if (device.textureCompressionAstcLdr) {
        words.insert("astc");
    }
    return words;
}

// message is written only on the path that returns false; the returns of true leave it as the
// caller passed it.
bool checkRunCompression(const std::string& compression, uint32_t gpuIndex, std::string& message) {
    if (compression.empty()) {
        return true;
    }
    const std::vector<mtl::DeviceInfo> list = mtl::Device::copyAllDevices();
    if (gpuIndex >= list.size()) {
        return true;
    }
    if (supportedCompressions(list[gpuIndex]).count(compression) != 0) {
        return true;
    }
    message = "Texture compression \"" + compression + "\" is not supported by the graphics device \"" +
              list[gpuIndex].name + "\" (GpuIndex " + std::to_string(gpuIndex) + ").";
    return false;
}

mwCommon::JsonObject buildJson(const std::vector<PhysicalDeviceInformation>& devices) {
    mwCommon::JsonArray list;
    for (const PhysicalDeviceInformation& device : devices) {
        mwCommon::JsonArray words;
        for (const std::string& word : swapBc7First(device.compressions)) {
            words.emplace_back(word);
        }
        mwCommon::JsonObject entry;
        entry["name"] = device.name;
        entry["index"] = device.index;
        entry["compressions"] = std::move(words);
        list.emplace_back(std::move(entry));
    }
    mwCommon::JsonObject json;
    json["devices"] = std::move(list);
    return json;
}

std::vector<std::string> swapBc7First(const std::set<std::string>& words) {
    std::vector<std::string> list;
    for (const std::string& word : words) {
        list.push_back(word);
        // For {astc, bc7, etc2} the list is [astc, bc7] at this point, becomes [bc7, astc] and
        // ends as [bc7, astc, etc2]. Without astc, bc7 is already first and is swapped with
        // itself, which changes nothing.
        if (word == "bc7") {
            std::swap(list.front(), list.back());
        }
    }
    return list;
}

std::string supportFilePath(const std::string& api, const std::string& storagePath) {
    return storagePath + "/compressions_" + api + ".json";
}

void writeJsonToFile(const mwCommon::JsonObject& json, const std::string& api,
                     const std::string& storagePath) {
    const std::string path = supportFilePath(api, storagePath);
    // Mode "w" replaces an earlier file of the same name but creates no directories, so
    // storagePath must already exist.
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return;
    }
    const std::string text = misc::toString(mwCommon::Json(json));
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

} // namespace TCSupport
