// Load speed of a scene asset file: writes a ~100 MB scene (four 2048x2048 RGBA8 textures with full
// mip chains and two meshes), then compares reading the file's bytes (1 MiB read() calls into one
// buffer, page cache warm) with loading it through the asset loader onto the device, textures and
// mesh buffers uploaded. Prints both times, their ratio and the peak resident memory of the load
// against the file size plus the largest resource. On a device whose memory is host memory
// (lavapipe) the resident set also holds the device copies of the loaded resources. The CPU time of
// the load is split into the loading thread's and the other threads' (the driver's: on lavapipe the
// copies into the images; on a CPU device also the layer's threads that populate the pages of the new
// device memory), with the minor page faults of the load (populated pages count as faults too).
//
//   bench_scene_load [iterations (3)] [directory (TMPDIR or /tmp)]

#include "gfx/MarrowGraphics.h"
#include "mwRenderer/src/RenderResourceManager.h"
#include "src/loader/AssetFile.h"
#include "src/loader/AssetLoader.h"
#include "tools/qarwriter/QarWriter.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kTextureCount = 4;
constexpr uint32_t kTextureSize = 2048;
constexpr uint32_t kMeshCount = 2;
constexpr uint32_t kMeshVertices = 100000;
constexpr uint32_t kVertexWords = 12; // position, uv0, normal, tangent

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The size of the largest resource fillScene makes: a texture with its chain, or a mesh's vertices
// plus indices.
uint64_t largestResource() {
    uint64_t texture = 0;
    for (uint64_t extent = kTextureSize; extent >= 1; extent /= 2) {
        texture += extent * extent * 4;
    }
    const uint64_t mesh = uint64_t(kMeshVertices) * (kVertexWords + 3) * 4;
    return std::max(texture, mesh);
}

void fillScene(mw::QarScene& scene) {
    for (uint32_t t = 0; t < kTextureCount; ++t) {
        mw::QarTexture texture;
        texture.header.format = 3; // RGBA8
        texture.header.type = 2;   // 2D
        texture.header.width = kTextureSize;
        texture.header.height = kTextureSize;
        texture.header.depth = 1;
        texture.header.layerCount = 1;
        texture.header.nameIndex = mw::qarAddName(scene, "texture" + std::to_string(t));
        for (uint32_t extent = kTextureSize; extent >= 1; extent /= 2) {
            std::vector<uint8_t> level(uint64_t(extent) * extent * 4);
            for (size_t i = 0; i < level.size(); ++i) {
                level[i] = static_cast<uint8_t>(t * 31 + i * 7 + (i >> 12));
            }
            texture.levels.push_back(std::move(level));
        }
        scene.textures.push_back(std::move(texture));
    }
    scene.vertexLayouts.push_back({{}, {52, 51, 52, 53}});
    for (uint32_t m = 0; m < kMeshCount; ++m) {
        mw::QarMesh mesh;
        mesh.header.vertexLayoutIndex = 0;
        mesh.header.boundingSphere = {0.0f, 0.0f, 0.0f, 100.0f};
        mesh.vertexWords.resize(uint64_t(kMeshVertices) * kVertexWords);
        for (size_t i = 0; i < mesh.vertexWords.size(); ++i) {
            mesh.vertexWords[i] = std::bit_cast<uint32_t>(float(i % 997) * 0.01f + float(m));
        }
        mesh.indices.resize(uint64_t(kMeshVertices) * 3);
        for (size_t i = 0; i < mesh.indices.size(); ++i) {
            mesh.indices[i] = static_cast<uint32_t>((i * 7919) % kMeshVertices);
        }
        scene.meshes.push_back(std::move(mesh));
    }
}

// Reads the whole file in 1 MiB chunks into one reused buffer; returns the byte count.
uint64_t readAll(const std::string& path, std::vector<char>& buffer) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    return total;
}

// CPU time of the calling thread and of the whole process, and the process's minor page faults.
struct CpuSample {
    double thread = 0;
    double process = 0;
    long minorFaults = 0;
};

CpuSample sampleCpu() {
    CpuSample sample;
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0) {
        sample.thread = double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    }
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        sample.process = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        sample.minorFaults = usage.ru_minflt;
    }
    return sample;
}

// A "VmXXX:" figure of /proc/self/status in bytes; 0 when it cannot be read.
uint64_t procStatusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t keyLength = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, keyLength, key) == 0) {
            return std::strtoull(line.c_str() + keyLength, nullptr, 10) * 1024;
        }
    }
    return 0;
}

// Resets the peak resident set (VmHWM) to the current one; false when the kernel refuses.
bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

double mib(uint64_t bytes) {
    return double(bytes) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::string directory = argc > 2 ? argv[2] : "";
    if (directory.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        directory = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    char pattern[4096];
    std::snprintf(pattern, sizeof(pattern), "%s/scene_load_XXXXXX", directory.c_str());
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "cannot make a directory under %s\n", directory.c_str());
        return 1;
    }
    const std::string dir = pattern;
    const std::string path = dir + "/bench.qar";

    // The scene is built and written in a child process, so the memory it takes is not part of the
    // resident set the load is measured against.
    const pid_t child = fork();
    if (child == 0) {
        mw::QarScene scene;
        fillScene(scene);
        std::string error;
        const Clock::time_point start = Clock::now();
        if (!mw::writeQarFile(scene, path, &error)) {
            std::fprintf(stderr, "writing the scene failed: %s\n", error.c_str());
            std::_Exit(1);
        }
        std::printf("wrote %s in %.2f s\n", path.c_str(), secondsSince(start));
        std::fflush(stdout);
        std::_Exit(0);
    }
    int childStatus = 0;
    if (child < 0 || waitpid(child, &childStatus, 0) != child || !WIFEXITED(childStatus) ||
        WEXITSTATUS(childStatus) != 0) {
        std::fprintf(stderr, "the scene was not written\n");
        unlink(path.c_str());
        rmdir(dir.c_str());
        return 1;
    }
    const uint64_t largest = largestResource();

    std::vector<char> buffer(1 << 20);
    const uint64_t fileSize = readAll(path, buffer); // warms the page cache
    std::printf("file %.1f MiB, largest resource %.1f MiB, budget (file + largest) %.1f MiB\n", mib(fileSize),
                mib(largest), mib(fileSize + largest));

    _MwHandleMetal* handle = mwInitializeWithMetal(false, 0, nullptr);
    if (handle == nullptr) {
        std::fprintf(stderr, "no device\n");
        unlink(path.c_str());
        rmdir(dir.c_str());
        return 1;
    }
    int status = 0;
    {
        mwRenderer::RenderResourceManager manager(mwGetResourceManager(handle));
        double bestRead = 1e30, bestLoad = 1e30;
        // The first load also makes the upload's staging memory, as a benchmark run's single load does.
        double firstLoad = 0, firstRatio = 0;
        for (int i = 0; i < iterations; ++i) {
            Clock::time_point start = Clock::now();
            const uint64_t bytes = readAll(path, buffer);
            const double readSeconds = secondsSince(start);
            if (bytes != fileSize) {
                std::fprintf(stderr, "read %llu of %llu bytes\n", (unsigned long long)bytes,
                             (unsigned long long)fileSize);
                status = 1;
                break;
            }

            const uint64_t residentBefore = procStatusBytes("VmRSS:");
            const bool peakReset = resetPeakResident();
            const CpuSample cpuBefore = sampleCpu();
            start = Clock::now();
            std::map<int, void*> shared;
            asset_istream stream(path.c_str(), NorvaneEngine::IAssetFile::Binary);
            auto loader = std::make_unique<mw::AssetLoader>(stream, "bench", &manager, shared, false);
            const bool loaded = loader->loadAll();
            mwWaitForPipelineCompletion(mwGetScheduler(handle));
            const double loadSeconds = secondsSince(start);
            const CpuSample cpuAfter = sampleCpu();
            const uint64_t peak = procStatusBytes("VmHWM:");
            const uint64_t residentAfter = procStatusBytes("VmRSS:");
            if (!loaded) {
                std::fprintf(stderr, "load failed: %s\n", loader->error().c_str());
                status = 1;
                break;
            }
            if (loader->getTextures().size() != kTextureCount || loader->getMeshes().size() != kMeshCount) {
                std::fprintf(stderr, "load made %zu textures and %zu meshes\n", loader->getTextures().size(),
                             loader->getMeshes().size());
                status = 1;
                break;
            }
            if (i == 0) {
                firstLoad = loadSeconds;
                firstRatio = loadSeconds / readSeconds;
            }
            bestRead = std::min(bestRead, readSeconds);
            bestLoad = std::min(bestLoad, loadSeconds);
            // The loading thread's own work against the device's (the driver's threads: on lavapipe the
            // copies into the images and the first touch of their memory).
            const double mainCpu = cpuAfter.thread - cpuBefore.thread;
            const double otherCpu = (cpuAfter.process - cpuBefore.process) - mainCpu;
            std::printf(
                "run %d: read %.1f ms (%.0f MiB/s), load %.1f ms (%.0f MiB/s), ratio %.2fx; peak resident "
                "%.1f MiB%s, %.1f MiB above the %.1f MiB before the load (budget %.1f MiB), %.1f MiB kept "
                "after it; CPU: loading thread %.1f ms, other threads (driver) %.1f ms; %ld minor page "
                "faults\n",
                i, readSeconds * 1e3, mib(fileSize) / readSeconds, loadSeconds * 1e3,
                mib(fileSize) / loadSeconds, loadSeconds / readSeconds, mib(peak),
                peakReset ? "" : " (process peak, not reset)", mib(peak - residentBefore),
                mib(residentBefore), mib(fileSize + largest), mib(residentAfter - residentBefore),
                mainCpu * 1e3, std::max(0.0, otherCpu) * 1e3, cpuAfter.minorFaults - cpuBefore.minorFaults);
            loader.reset();
            manager.destroyPendingResources();
        }
        if (status == 0) {
            std::printf(
                "best: read %.1f ms, load %.1f ms, ratio %.2fx (target at most 1.5x); first load %.1f ms, "
                "ratio %.2fx\n",
                bestRead * 1e3, bestLoad * 1e3, bestLoad / bestRead, firstLoad * 1e3, firstRatio);
        }
    }
    mwShutdown(handle);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return status;
}
