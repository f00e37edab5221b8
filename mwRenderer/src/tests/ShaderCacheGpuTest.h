#pragma once

// Fixture of the renderer's device tests that build effects: the device of nodetest::NodeGpuTest and an
// empty shader-cache folder in the temporary directory, named by the test's prefix and the process id,
// removed again after the test.

#include "gfx/tests/node_test_support.h"

#include <filesystem>
#include <string>
#include <unistd.h>

namespace renderertest {

class ShaderCacheGpuTest : public nodetest::NodeGpuTest {
protected:
    explicit ShaderCacheGpuTest(char const* folderPrefix) : folderPrefix_(folderPrefix) {}

    void SetUp() override {
        NodeGpuTest::SetUp();
        cache = std::filesystem::temp_directory_path() / (folderPrefix_ + std::to_string(getpid()));
        std::filesystem::remove_all(cache);
        std::filesystem::create_directories(cache);
    }
    void TearDown() override {
        std::filesystem::remove_all(cache);
        NodeGpuTest::TearDown();
    }

    std::filesystem::path cache;

private:
    std::string folderPrefix_;
};

} // namespace renderertest
