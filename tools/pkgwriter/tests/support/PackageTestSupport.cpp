#include "support/PackageTestSupport.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pkgtest {

namespace {

// ctest runs the cases of one program as parallel processes: each writes its files into a folder of
// its own, so that none reads a package another is rewriting.
const std::string& processFolder() {
    static const std::string folder = [] {
        const std::string path = std::string(MW_TEST_BINARY_DIR) + "/pkgtest-" + std::to_string(getpid());
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

} // namespace

std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = processFolder() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

std::string writePackageFile(const std::string& name, const std::vector<mw::PackageResource>& resources) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!mw::writePackage(resources, bytes, &error)) {
        throw std::runtime_error(error);
    }
    return writeFile(name, bytes);
}

} // namespace pkgtest
