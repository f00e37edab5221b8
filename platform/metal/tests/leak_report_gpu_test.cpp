// A Vulkan object the layer forgets to destroy is reported by LeakSanitizer even with the driver
// suppressions of testing/lsan-driver.supp, which name only what the driver keeps for itself. Each case
// runs this program again as a child that opens the device, leaks one object (or none) and exits.
#ifdef __SANITIZE_ADDRESS__

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/metal/Internal.h"
#include "support/MetalTestSupport.h"

namespace {

// Carries the kind of object to leak from runChild to the child process. It also selects the role:
// when it is unset, the program goes on to run the tests.
constexpr const char* kChildVariable = "MW_TEST_LEAK_CHILD";

// The handle is a local that goes out of scope without a destroy call, which is the leak. Failures
// use _Exit, which skips the exit-time leak check: 3 means the creation failed and 4 an unknown
// kind.
void leakOneVulkanObject(mtl::DeviceVk* d, const std::string& kind) {
    if (kind == "buffer") {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 4096;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        if (vkCreateBuffer(d->dev, &bi, nullptr, &buffer) != VK_SUCCESS)
            std::_Exit(3);
    } else if (kind == "image") {
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R8G8B8A8_UNORM;
        ii.extent = {16, 16, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        VkImage image = VK_NULL_HANDLE;
        if (vkCreateImage(d->dev, &ii, nullptr, &image) != VK_SUCCESS)
            std::_Exit(3);
    } else if (kind == "memory") {
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = 65536;
        // Index 0 exists on every device, since Vulkan requires at least one memory type.
        ai.memoryTypeIndex = 0;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        if (vkAllocateMemory(d->dev, &ai, nullptr, &memory) != VK_SUCCESS)
            std::_Exit(3);
    } else if (kind != "nothing") {
        std::_Exit(4);
    }
}

// The child: runs before the test runner, so nothing but the device is made in it.
[[maybe_unused]] const bool gChild = [] {
    // This runs during static initialization, before main. An ordinary run returns false here;
    // with the variable set, every path ends the process instead.
    const char* kind = std::getenv(kChildVariable);
    if (kind == nullptr)
        return false;
#ifdef MW_TEST_LAVAPIPE_ICD
    // The final 0 keeps a value that is already in the environment.
    setenv("VK_ICD_FILENAMES", MW_TEST_LAVAPIPE_ICD, 0);
#endif
    std::string error;
    mtl::Ref<mtl::Device> device = mtl::Device::create(0, &error);
    if (!device) {
        std::fprintf(stderr, "no device: %s\n", error.c_str());
        std::_Exit(2);
    }
    leakOneVulkanObject(static_cast<mtl::DeviceVk*>(device.get()), kind);
    // std::exit does not destroy locals, so the reference is dropped by hand first; otherwise the
    // device would still be held when leaks are checked.
    device = nullptr;
    std::exit(0); // LeakSanitizer checks at exit
}();

struct ChildRun {
    // Stays -1 when the executable path cannot be read or the pipe cannot be opened, so a child
    // that never started does not pass for a clean exit.
    int status = -1;
    std::string output;
};

ChildRun runChild(const std::string& kind, const char* validation) {
    char exe[4096] = {};
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    const std::string suppressions = std::string(MW_TEST_SOURCE_DIR) + "/../../../testing/lsan-driver.supp";
    // A shell parses this line: the paths are quoted, but kind and validation are not and must
    // stay plain words. LeakSanitizer reports on stderr, so 2>&1 is what brings its text into the
    // pipe.
    const std::string command = std::string("env ") + kChildVariable + "=" + kind +
                                " MW_VULKAN_VALIDATION=" + validation + " LSAN_OPTIONS=suppressions='" +
                                suppressions + "' ASAN_OPTIONS=detect_leaks=1 '" + exe + "' 2>&1";
    ChildRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char chunk[4096];
    size_t got = 0;
    // Reading to the end before pclose keeps the child from blocking on a full pipe.
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        run.output.append(chunk, got);
    const int status = pclose(pipe);
    // Folds both endings into one number, as shells do: exit code 3 stays 3, and death by signal
    // 11 becomes 139.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TEST(MetalLeakReport, AForgottenVulkanObjectIsReportedAndACleanRunIsNot) {
    struct Case {
        const char* kind;
        bool leaks;
    };
    // The "nothing" case is the control: it shows that device creation and teardown alone report
    // no leak, so a report in the other cases comes from the object.
    const Case cases[] = {{"buffer", true}, {"image", true}, {"memory", true}, {"nothing", false}};
    for (const char* validation : {"0", "1"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.kind) + ", validation " + validation);
            const ChildRun run = runChild(c.kind, validation);
            if (c.leaks) {
                // The status alone proves little, since the child's own failure codes 2, 3 and 4
                // are also nonzero; the report text below settles it.
                EXPECT_NE(run.status, 0) << run.output;
                EXPECT_NE(run.output.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos)
                    << run.output;
                // The driver is built without frame pointers: the stack stops at its frame.
                EXPECT_NE(run.output.find("libvulkan_lvp.so"), std::string::npos) << run.output;
            } else {
                EXPECT_EQ(run.status, 0) << run.output;
                EXPECT_EQ(run.output.find("LeakSanitizer"), std::string::npos) << run.output;
            }
        }
    }
}

} // namespace

#endif
