#pragma once

#include <string>
#include <vector>

#include "foundation/Json.h"

// The machine description that every benchmark report carries, read from the Linux system
// files (/proc/cpuinfo, /proc/meminfo, /etc/os-release, uname, /sys/class/dmi/id) and from
// the graphics device list that the caller passes in.
namespace hinfo {

// One graphics device as the device list reports it.
struct GpuDevice {
    std::string name;
    bool lowPower = false;
    bool removable = false;
    bool headless = false;
};

// The processor fields: the text as the system gives it, trailing white space removed
// (the counts stay text).
struct CpuDescription {
    std::string name;         // "model name"
    std::string logicalCores; // "siblings": logical processors per package
    std::string cores;        // "cpu cores": cores per package
};

// Parsers of the system files' text. Each takes the first occurrence of its field; a
// missing field gives an empty string or 0.
CpuDescription parseCpuInfo(const std::string& cpuinfo);
double parseMemTotal(const std::string& meminfo);         // "MemTotal" in bytes
std::string parseOsRelease(const std::string& osRelease); // PRETTY_NAME, unquoted

// "LowPower", else "Removable", else "Headless", else "No".
std::string gpuSpecial(const GpuDevice& device);
// Vendor and product joined by a space (the vendor once when the product already starts
// with it); "Unknown Computer" when both are empty.
std::string computerBrandName(const std::string& vendor, const std::string& product);

// The parts of the record, read from this machine.
mwCommon::JsonObject getCPUInfo();
mwCommon::JsonObject getGPUInfo(const std::vector<GpuDevice>& devices);
mwCommon::JsonObject getMemoryInfo();
mwCommon::JsonObject getMiscInfo();
std::string getOSInfo();

class HardwareInfo {
public:
    HardwareInfo() = default;
    ~HardwareInfo() = default;

    // {"cpu": {"cores", "logicalCores", "modules": [{"name"}]}, "gpu": {"modules": [{"name",
    // "special"}, ...]}, "memory": {"total"}, "misc": {"computerBrandName"}, "os"}, with one
    // gpu module per device in list order. The path is not used.
    static mwCommon::JsonObject get(const std::string& path, const std::vector<GpuDevice>& devices);
};

} // namespace hinfo
