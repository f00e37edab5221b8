#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/CVars.h"

struct _MwHandleMetal;
class BenchmarkController;
class BenchmarkOutputNodeMetal;
class BenchmarkRun;
class CustomPipelineInitializer;
class HighendConfig;
class LocalWorkGroupSizePreRun;
class MidendConfig;
class SecondaryCommandBufferPreRun;

// The application's objects, null until created. MainEntry creates the controller, the
// initializer and the stages, the create callback the output node; finish deletes them again.
extern CustomPipelineInitializer* initializer;
extern BenchmarkController* controller;
extern BenchmarkRun* benchmarkRun;
extern SecondaryCommandBufferPreRun* commandBufferPreRun;
extern LocalWorkGroupSizePreRun* workGroupPreRun;
extern HighendConfig* highendConfig;
extern MidendConfig* midendConfig;
extern BenchmarkOutputNodeMetal* g_outputNode;
// Never true in this configuration.
extern bool requiresCommandBufferPreRun;

// The window's create callback, run once the GLFW window and the device exist: builds the output
// node, the render pipeline, the renderer and the scene, and sets up the frame composition and
// the progress bar. False fails start-up.
bool init(_MwHandleMetal* handle);
// The progress bar's counts from the scene's timeline and the work-group-size pre-run.
void setupProgressBar(BenchmarkController* stageController);
// The window's pre-frame callback: the current stage's frameInit.
void frameInit();
// The window's update callback: runs the current stage and asks the window to quit once no
// stage is left.
void render();
// The window's destroy callback: deletes the application's objects and clears the globals; the
// window model stays with the shell.
void finish();

// The work-group-size pre-run is wanted unless RenderPipeline is exactly "simple", the test
// type begins with "Experience", or WorkGroupSize is given (not -1).
bool isWorkGroupSizePreRunRequired(const std::string& testType,
                                   const mw::CVars& settings = *mwGfx::MarrowGlobalObject::singleton);
// Adds the pre-run stages that the settings ask for (the work-group-size pre-run, created as
// workGroupPreRun); a given WorkGroupSize is only recorded on the controller.
void initPreRuns(const std::string& testType, mw::CVars& settings = *mwGfx::MarrowGlobalObject::singleton);

// One viewport per frame of a presented image, as fractions of the image (origin top left):
// x, y, width, height, minimum depth, maximum depth.
using FrameViewport = std::array<float, 6>;
// Outside benchmark mode one full viewport; in benchmark mode the large view over the top
// fifteen sixteenths and a strip of nine thumbnails along the bottom edge.
std::vector<FrameViewport> buildFrameViewports(bool benchmarkMode);

// The progress bar's two counts, in presented frames.
struct ProgressBarCounts {
    unsigned perLoop = 0;    // one timeline loop
    unsigned firstTotal = 0; // the first lap, which also covers the pre-run
};
// timelineFrames: the timeline length; preRunFrames: the frames the work-group-size pre-run
// renders (0 without one). Ten rendered frames make one presented frame in benchmark mode.
ProgressBarCounts progressBarCounts(uint64_t timelineFrames, bool benchmarkMode, uint64_t preRunFrames);
