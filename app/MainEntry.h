#pragma once

#include <string>

// The application's entry (declared for the shell in foundation/shell/Shell.h):
//   mw::Window* MainEntry(int argc, char** argv);
// registers and resolves the settings, builds the controller, its stages and the window model
// with the four callbacks, and checks the scene file. Null when the check fails. With
// QueryTextureCompressions on it writes the support file and ends the process with status 0.

namespace mw {
class Window;
} // namespace mw

// MainEntry with the scene-file check given: it receives a copy of FilePath on a worker thread
// and returns whether the file may be used.
using SceneFileCheck = bool (*)(const std::string& path);
mw::Window* mainEntryWithCheck(int argc, char** argv, SceneFileCheck check);
