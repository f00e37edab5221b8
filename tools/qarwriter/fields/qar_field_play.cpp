// Plays the first frames of the benchmark in this process: the start-up a user's Custom run takes
// (the scene file's digest, the loaders, the pipeline, the device), then a given number of frames,
// then the shut-down. The benchmark itself has no setting that stops after a few frames.
//   qar_field_play <asset folder> <simple|medium|highend> <frames>
// Exit status: 0 played every frame, 3 start-up failed, 4 the run ended before the last frame.
// The last line names the outcome and the validation layer's message count of the process.

#include "app/MainEntry.h"
#include "foundation/shell/Shell.h"
#include "foundation/shell/Window.h"
#include "gfx/MarrowGraphics.h"
#include "platform/metal/Foundation.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The shell in the engine foundation calls the application's entry and the graphics layer's window
// functions; both libraries come before it on the link line, so this program names them itself.
extern const void* const g_linkedByTheShell[];
const void* const g_linkedByTheShell[] = {
    reinterpret_cast<const void*>(&MainEntry),
    reinterpret_cast<const void*>(&mwCreateGLFWWindow),
    reinterpret_cast<const void*>(&mwCreateGLFWWindowFullscreen),
    reinterpret_cast<const void*>(&mwDestroyGLFWWindow),
    reinterpret_cast<const void*>(&mwGetGLFWWindow),
};

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <asset folder> <simple|medium|highend> <frames>\n", argv[0]);
        return 2;
    }
    const int frames = std::atoi(argv[3]);
    const std::string storage = (std::filesystem::current_path() / "store").string();
    std::vector<std::string> args = {argv[0], "-TestType",         "Custom", "-AssetPath",       argv[1],
                                     "-TextureCompression",       "bc7",    "-RenderPipeline", argv[2],
                                     "-WindowResolution",         "160x90", "-StoragePath",    storage,
                                     "-ProgressBar",              "true"};
    std::vector<char*> argp;
    for (std::string& arg : args) {
        argp.push_back(arg.data());
    }
    argp.push_back(nullptr);

    if (!marrowInit(static_cast<int>(args.size()), argp.data())) {
        std::fflush(stdout);
        std::fprintf(stderr, "qar_field_play: refused at start-up; %llu validation messages\n",
                     static_cast<unsigned long long>(mtl::validationMessageCount()));
        return 3;
    }
    int played = 0;
    while (played < frames && s_window->isRunning()) {
        marrowRender(s_window);
        ++played;
    }
    const bool ended = !s_window->isRunning();
    s_window->forceQuit();
    marrowDeinit(s_window);
    std::fflush(stdout);
    std::fprintf(stderr, "qar_field_play: %s %d frames; %llu validation messages\n",
                 ended ? "the run ended after" : "played", played,
                 static_cast<unsigned long long>(mtl::validationMessageCount()));
    return ended ? 4 : 0;
}
