/*
 * Feeds the hinfo parsers literal texts and fixture files through tables of cases, so the expected
 * values do not depend on the machine that runs the tests. The rules that turn device flags and
 * vendor strings into text are tabled the same way. The last test alone asks for the record of the
 * running machine. It compares the graphics part exactly, because it passes the devices in, and
 * checks the rest for shape and for values that must not be empty.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/HardwareInfo.h"

using mwCommon::Json;

namespace {

// Binary mode keeps the line ends as they are stored. A file that cannot be opened gives an empty
// string, because streaming its buffer then inserts nothing.
std::string readFixture(const std::string& name) {
    std::ifstream file(std::string(MW_TEST_SOURCE_DIR) + "/data/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

TEST(HardwareInfo, ProcessorFieldsFromCpuinfo) {
    // The value starts after the first colon, so "model name\t: CPU: fast: yes\r\n" gives "CPU:
    // fast: yes", and the carriage return goes with the trailing white space. Counts never pass
    // through an integer, which would turn "08" into "8".
    const struct {
        const char* what;
        std::string text;
        const char* name;
        const char* logicalCores;
        const char* cores;
    } cases[] = {
        // The first processor's fields, trailing white space removed, counts kept as text.
        {"x86", readFixture("cpuinfo_x86.txt"), "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", "12", "6"},
        {"arm has none of the fields", readFixture("cpuinfo_arm.txt"), "", "", ""},
        {"empty", "", "", "", ""},
        {"no separator", "model name Intel\nsiblings\t12\n", "", "", ""},
        {"value with colons", "model name\t: CPU: fast: yes\r\n", "CPU: fast: yes", "", ""},
        {"leading zeros stay", "siblings : 08\ncpu cores\t: 004\n", "", "08", "004"},
    };
    for (const auto& c : cases) {
        const hinfo::CpuDescription cpu = hinfo::parseCpuInfo(c.text);
        EXPECT_EQ(cpu.name, c.name) << c.what;
        EXPECT_EQ(cpu.logicalCores, c.logicalCores) << c.what;
        EXPECT_EQ(cpu.cores, c.cores) << c.what;
    }
}

TEST(HardwareInfo, MemoryAndOperatingSystemParsers) {
    // A "kB" unit multiplies by 1024: 16303968 kB become 16695263232 bytes. A number without a
    // unit is taken as bytes, and a missing or unreadable number gives 0.
    const struct {
        std::string text;
        double bytes;
    } memory[] = {
        {readFixture("meminfo.txt"), 16303968.0 * 1024.0},
        {"MemTotal: 4096\n", 4096.0},
        {"MemTotal: lots kB\n", 0.0},
        {"MemFree: 10 kB\n", 0.0},
        {"", 0.0},
    };
    for (const auto& m : memory) {
        EXPECT_DOUBLE_EQ(hinfo::parseMemTotal(m.text), m.bytes) << m.text;
    }

    const struct {
        std::string text;
        const char* pretty;
    } os[] = {
        {readFixture("os-release.txt"), "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Plain\n", "Plain"},
        {"PRETTY_NAME='Single \"quoted\"'\n", "Single \"quoted\""},
        {"PRETTY_NAME=\"Escaped \\\"name\\\" \\\\ \\$x\"\n", "Escaped \"name\" \\ $x"},
        {"PRETTY_NAME=\"\"\n", ""},
        {"NAME=\"Only a name\"\n", ""},
        {"", ""},
    };
    for (const auto& o : os) {
        EXPECT_EQ(hinfo::parseOsRelease(o.text), o.pretty) << o.text;
    }
}

TEST(HardwareInfo, GraphicsDeviceKindAndComputerName) {
    // When several flags are set, low power wins over removable and removable over headless; a
    // device with all three is "LowPower".
    const struct {
        bool lowPower, removable, headless;
        const char* special;
    } kinds[] = {
        {false, false, false, "No"},      {true, false, false, "LowPower"}, {false, true, false, "Removable"},
        {false, false, true, "Headless"}, {true, false, true, "LowPower"},  {false, true, true, "Removable"},
        {true, true, true, "LowPower"},
    };
    for (const auto& k : kinds) {
        hinfo::GpuDevice device{"gpu", k.lowPower, k.removable, k.headless};
        EXPECT_EQ(hinfo::gpuSpecial(device), k.special) << k.lowPower << k.removable << k.headless;
    }

    // Vendor and product are joined by a space, except where the product already begins with the
    // vendor: "ASUS" and "ASUS TUF Gaming" give the brand once.
    const struct {
        const char* vendor;
        const char* product;
        const char* name;
    } names[] = {
        {"", "", "Unknown Computer"},
        {"Dell Inc.", "OptiPlex 7070", "Dell Inc. OptiPlex 7070"},
        {"LENOVO", "", "LENOVO"},
        {"", "Standard PC (Q35 + ICH9, 2009)", "Standard PC (Q35 + ICH9, 2009)"},
        {"ASUS", "ASUS TUF Gaming", "ASUS TUF Gaming"},
    };
    for (const auto& n : names) {
        EXPECT_EQ(hinfo::computerBrandName(n.vendor, n.product), n.name) << n.vendor << "|" << n.product;
    }
}

TEST(HardwareInfo, RecordOfThisMachine) {
    const std::vector<hinfo::GpuDevice> devices = {{"Integrated", true, false, false},
                                                   {"Removable \"eGPU\"", false, true, false}};
    const Json record = hinfo::HardwareInfo::get("unused/hwinfo", devices);

    EXPECT_EQ(mwCommon::dumpJson(record["gpu"]),
              "{\"modules\": [{\"name\": \"Integrated\", \"special\": \"LowPower\"}, "
              "{\"name\": \"Removable \\\"eGPU\\\"\", \"special\": \"Removable\"}]}");
    // Without devices the list is still present as an empty array.
    EXPECT_EQ(hinfo::HardwareInfo::get("", {})["gpu"], Json({{"modules", Json::array()}}));

    // The shape is fixed whatever the machine provides.
    ASSERT_TRUE(record.is_object());
    // The five entries are gpu, cpu, memory, misc and os. A new top-level entry has to be counted
    // here.
    EXPECT_EQ(record.size(), 5u);
    const Json& cpu = record["cpu"];
    EXPECT_EQ(cpu.size(), 3u);
    EXPECT_TRUE(cpu["cores"].is_string());
    EXPECT_TRUE(cpu["logicalCores"].is_string());
    ASSERT_TRUE(cpu["modules"].is_array());
    ASSERT_EQ(cpu["modules"].size(), 1u);
    EXPECT_TRUE(cpu["modules"][0]["name"].is_string());
    EXPECT_TRUE(record["memory"]["total"].is_number_float());
    EXPECT_GT(record["memory"]["total"].get<double>(), 0.0);
    EXPECT_TRUE(record["misc"]["computerBrandName"].is_string());
    EXPECT_FALSE(record["misc"]["computerBrandName"].get<std::string>().empty());
    ASSERT_TRUE(record["os"].is_string());
    EXPECT_FALSE(record["os"].get<std::string>().empty());
    // Some count is known on every Linux machine.
    EXPECT_FALSE(cpu["logicalCores"].get<std::string>().empty());
}
