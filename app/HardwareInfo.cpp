/*
 * Collects the processor, memory, system, graphics and model details for a report. Parsing is kept
 * apart from reading: the parse functions take text, while the get functions read the system files
 * and pass their content on. A file that cannot be opened counts as empty text, so missing data
 * ends in a fallback or placeholder instead of an error. HardwareInfo::get assembles the parts
 * into one record.
 */
#include "app/HardwareInfo.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace hinfo {

namespace {

std::string trimRight(std::string text) {
    // isspace needs a value in unsigned char range; a plain char may be negative for non-ASCII
    // bytes.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text;
}

std::string trimLeft(const std::string& text) {
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    return text.substr(start);
}

std::optional<std::string> readFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    // Reads to the end of the stream without asking for the file's size, which /proc files report
    // as 0.
    text << file.rdbuf();
    return text.str();
}

// The value of the first "key<separator>value" line whose trimmed key equals `key`.
std::optional<std::string> findField(const std::string& text, const std::string& key, char separator) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first separator, so the value may contain more of them. "MemTotal:  16384
        // kB" gives the key "MemTotal" and the value "16384 kB". The whole key has to match, not
        // just its beginning.
        const size_t at = line.find(separator);
        if (at == std::string::npos) {
            continue;
        }
        if (trimRight(trimLeft(line.substr(0, at))) == key) {
            return trimRight(trimLeft(line.substr(at + 1)));
        }
    }
    return std::nullopt;
}

// os-release values may be quoted; double-quoted values use backslash escapes.
std::string unquote(const std::string& value) {
    // The length test keeps a lone quote character from counting as both opening and closing
    // quote. Single-quoted text is taken literally, with no escapes.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return value.substr(1, value.size() - 2);
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < value.size(); ++i) {
            // Drops the backslash and keeps the character after it, so "a\"b" yields a"b. A
            // backslash directly before the closing quote has nothing left to escape and is kept.
            if (value[i] == '\\' && i + 2 < value.size()) {
                ++i;
            }
            out += value[i];
        }
        return out;
    }
    return value;
}

std::string readTrimmed(const char* path) {
    return trimRight(readFile(path).value_or(std::string()));
}

} // namespace

CpuDescription parseCpuInfo(const std::string& cpuinfo) {
    CpuDescription cpu;
    cpu.name = findField(cpuinfo, "model name", ':').value_or(std::string());
    cpu.logicalCores = findField(cpuinfo, "siblings", ':').value_or(std::string());
    cpu.cores = findField(cpuinfo, "cpu cores", ':').value_or(std::string());
    return cpu;
}

double parseMemTotal(const std::string& meminfo) {
    const std::string value = findField(meminfo, "MemTotal", ':').value_or(std::string());
    char* end = nullptr;
    const double amount = std::strtod(value.c_str(), &end);
    // strtod leaves end at the start when it finds no number, which also covers a missing field.
    if (end == value.c_str() || amount < 0.0) {
        return 0.0;
    }
    const std::string unit = trimLeft(end);
    // The kB of /proc/meminfo means 1024 bytes, so "16384 kB" gives 16777216. A number with
    // another unit or none is returned unscaled.
    return unit == "kB" ? amount * 1024.0 : amount;
}

std::string parseOsRelease(const std::string& osRelease) {
    return unquote(findField(osRelease, "PRETTY_NAME", '=').value_or(std::string()));
}

std::string gpuSpecial(const GpuDevice& device) {
    // The order is the priority: a device that is both low-power and headless reports "LowPower".
    if (device.lowPower) {
        return "LowPower";
    }
    if (device.removable) {
        return "Removable";
    }
    if (device.headless) {
        return "Headless";
    }
    return "No";
}

std::string computerBrandName(const std::string& vendor, const std::string& product) {
    if (vendor.empty() && product.empty()) {
        return "Unknown Computer";
    }
    // Vendor "Foo" with product "Foo 15" gives "Foo 15", while product "Bar 15" gives "Foo Bar
    // 15". An empty product does not match the prefix test and is handled below.
    if (vendor.empty() || product.rfind(vendor, 0) == 0) {
        return product;
    }
    if (product.empty()) {
        return vendor;
    }
    return vendor + " " + product;
}

std::string orUnknown(const std::string& value) {
    return value.empty() ? "unknown" : value;
}

mwCommon::JsonObject getCPUInfo() {
    CpuDescription cpu = parseCpuInfo(readFile("/proc/cpuinfo").value_or(std::string()));
    // Without a "siblings" line, the number of processors online stands in. The core count has no
    // such substitute and becomes "unknown".
    if (cpu.logicalCores.empty()) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (online > 0) {
            cpu.logicalCores = std::to_string(online);
        }
    }
    mwCommon::JsonObject info;
    info["modules"] = mwCommon::JsonArray{mwCommon::JsonObject{{"name", orUnknown(cpu.name)}}};
    info["logicalCores"] = orUnknown(cpu.logicalCores);
    info["cores"] = orUnknown(cpu.cores);
    return info;
}

mwCommon::JsonObject getGPUInfo(const std::vector<GpuDevice>& devices) {
    mwCommon::JsonArray modules;
    for (const GpuDevice& device : devices) {
        modules.push_back(mwCommon::JsonObject{{"name", device.name}, {"special", gpuSpecial(device)}});
    }
    return mwCommon::JsonObject{{"modules", std::move(modules)}};
}

mwCommon::JsonObject getMemoryInfo() {
    double total = parseMemTotal(readFile("/proc/meminfo").value_or(std::string()));
    if (total <= 0.0) {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        // sysconf returns -1 on failure, hence both checks. Converting before multiplying keeps
        // the product from overflowing a long. If this fails too, the total is 0.
        total = pages > 0 && pageSize > 0 ? static_cast<double>(pages) * static_cast<double>(pageSize) : 0.0;
    }
    return mwCommon::JsonObject{{"total", total}};
}

mwCommon::JsonObject getMiscInfo() {
    const std::string name = computerBrandName(readTrimmed("/sys/class/dmi/id/sys_vendor"),
                                               readTrimmed("/sys/class/dmi/id/product_name"));
    return mwCommon::JsonObject{{"computerBrandName", name}};
}

std::string getOSInfo() {
    // The first file with a non-empty PRETTY_NAME wins; a file that opens but lacks the field does
    // not stop the search.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (auto text = readFile(path)) {
            // Trimmed again because spaces inside the quotes survive the trimming done by
            // findField.
            const std::string pretty = trimRight(parseOsRelease(*text));
            if (!pretty.empty()) {
                return pretty;
            }
        }
    }
    struct utsname names {};
    if (uname(&names) != 0) {
        return orUnknown(std::string());
    }
    // Last resort: the kernel's name and release, such as "Linux" followed by its release string.
    return trimRight(std::string(names.sysname) + " " + names.release);
}

mwCommon::JsonObject HardwareInfo::get(const std::string& path, const std::vector<GpuDevice>& devices) {
    (void)path;
    mwCommon::JsonObject record;
    record["cpu"] = getCPUInfo();
    record["os"] = getOSInfo();
    record["memory"] = getMemoryInfo();
    record["gpu"] = getGPUInfo(devices);
    record["misc"] = getMiscInfo();
    return record;
}

} // namespace hinfo
