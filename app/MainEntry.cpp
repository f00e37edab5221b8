/*
 * Starts the application: settings are registered, read from the config file and the command line,
 * then resolved, and from them the controller, its stages and the window callbacks are built. The
 * scene-file check runs on a worker thread during the later part of that work, and its result
 * decides whether the window is returned. The order matters throughout, since each step reads
 * settings that earlier ones registered or resolved.
 */
#include "app/MainEntry.h"

#include <cstdlib>
#include <future>

#include "app/Callbacks.h"
#include "app/Controller.h"
#include "app/Digest.h"
#include "app/PipelineInitializer.h"
#include "app/Settings.h"
#include "app/SettingsAccess.h"
#include "app/Stages.h"
#include "app/TestTypes.h"
#include "app/TextureCompressionQuery.h"
#include "app/TimedRun.h"
#include "foundation/CommandParser.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/shell/Shell.h"
#include "foundation/shell/Window.h"

using mwCommon::Logger;

mw::Window* mainEntryWithCheck(int argc, char** argv, SceneFileCheck check) {
    mw::CVars& settings = *mwGfx::MarrowGlobalObject::singleton;
    const std::string configPath = NorvaneEngine::externalStoragePath("config");

    // Registration comes first so that the lookups and both parsers below find the settings.
    registerBenchmarkSettings(settings);
    if (mw::ICVar* debugLevel = settings.getVar("DebugLevel")) {
        debugLevel->locked = true;
    }

    controller = new BenchmarkController();
    const uint16_t features = controller->getBenchmarkFeatures();
    if ((features & BenchmarkController::kFeatureResultUpload) != 0) {
        settings::store<mw::CVarBool>(settings, "ResultUpload", true);
    }
    const bool unlocked = (features & BenchmarkController::kFeatureUnlockedSettings) != 0;
    // Done before the config file and the arguments are parsed, so the locks are already in place
    // when those values arrive.
    if (!unlocked) {
        lockCVARs(settings);
    }

    // The file is parsed before the command line, so a setting given in both is applied from the
    // command line last.
    mw::configParser(configPath.c_str(), settings);
    mw::configParser(static_cast<uint64_t>(argc), const_cast<const char**>(argv), settings);

    const std::string storagePath = settings::getString(settings, "StoragePath");
    // The folder is made before the query below, which writes its result there.
    createFolder(storagePath.c_str());

    if (settings::getBool(settings, "QueryTextureCompressions")) {
        TCSupport::saveSupportedTextureCompressionsToFile(storagePath);
        std::exit(0);
    }

    resolveTestTypeParameters(unlocked, settings);
    resolveRenderResolution(settings);
    resolveFilePath(settings);

    // A report that cannot be written is found now, not after the run.
    const std::string reportPath = settings::getString(settings, "ReportPath");
    // An empty ReportPath skips the folder check and is not an error.
    if (!reportPath.empty() && !prepareReportFolder(reportPath)) {
        return nullptr;
    }

    // A scene in a compression the device cannot sample would fail at its first texture upload.
    std::string unsupported;
    if (!TCSupport::checkRunCompression(settings::getString(settings, "TextureCompression"),
                                        settings::getUInt(settings, "GpuIndex"), unsupported)) {
        Logger::getInstance().Log(Logger::FatalError, 2048, "%s", unsupported.c_str());
        return nullptr;
    }

    // Must be known before initPreRuns, which is called just below.
    requiresCommandBufferPreRun = isCommandBufferPreRunRequired(settings::getBool(settings, "BenchmarkMode"));
    const std::string testType = settings::getString(settings, "TestType");
    initPreRuns(testType, settings);

    initializer = new CustomPipelineInitializer();
    benchmarkRun = new BenchmarkRun(settings);

    // The scene file is read while the rest is built.
    std::future<bool> checksum =
        std::async(std::launch::async, check, settings::getString(settings, "FilePath"));

    // The window is fetched from the controller only after this call, which is handed the
    // controller to set it up.
    initializer->initWindow(settings, controller);
    mw::Window* window = controller->getWindow();

    std::string pipeline = settings::getString(settings, "RenderPipeline");
    // Makes the comparison ignore case, so "HighEnd" selects the high-end stage; a value other
    // than "highend" falls to the mid-end one.
    mw::toLowerCase(pipeline);
    if (pipeline == "highend") {
        highendConfig = new HighendConfig();
        controller->addStage(highendConfig);
    } else {
        midendConfig = new MidendConfig();
        controller->addStage(midendConfig);
    }
    // Added after the configuration stage, so the controller receives the stages in that order.
    controller->addStage(benchmarkRun);

    window->onUpdate(render);
    window->onCreate(init);
    window->onDestroy(finish);
    window->preFrameCallback = frameInit;

    // get waits for the worker, so the check has finished on both ways out.
    if (!checksum.get()) {
        const std::string cause =
            AssetFileValidator::checksumFailureCause(settings::getString(settings, "FilePath"), md5HashesForFiles());
        Logger::getInstance().Log(Logger::Error, 2048, "%s", cause.c_str());
        Logger::getInstance().Log(Logger::FatalError, 2048, "File checksum failed.");
        return nullptr;
    }
    Logger::getInstance().Log(Logger::Debug, 2048, "MainEntry end");
    return window;
}

mw::Window* MainEntry(int argc, char** argv) {
    // The lambda captures nothing, which lets it convert to the plain function pointer
    // SceneFileCheck.
    return mainEntryWithCheck(
        argc, argv, [](const std::string& path) { return AssetFileValidator::isFileChecksumCorrect(path); });
}
