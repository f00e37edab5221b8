// mw-effectc: compiles effect description files into the shader cache: per shader stage a SPIR-V file and a
// shader reflection file, plus the hash file that lets the next run compile only what changed.
//
//   mw-effectc [-I <include folder>]... -o <output folder> <effect file>...
//
// Exit status: 0 when every effect file was read and every stage is compiled and stored, 1 when a file
// could not be read or a stage failed (each failure is reported), 2 for a command-line error.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/Log.h"
#include "mwRenderer/src/EffectsParser.h"
#include "mwRenderer/src/ShaderCache.h"

namespace {

constexpr int c_exitFailure = 1;
constexpr int c_exitUsage = 2;

void printUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: mw-effectc [-I <include folder>]... -o <output folder> <effect file>...\n"
                 "  Compiles the shader stages of the effect description files into the output folder\n"
                 "  (SPIR-V, reflection and hash files); unchanged stages are not compiled again.\n"
                 "  -I <folder>   searched for includes after the folders of the effect and shader files\n"
                 "  -o <folder>   the shader cache folder; created when missing\n");
}

int usageError(const char* message, const char* argument) {
    std::fprintf(stderr, "mw-effectc: %s%s\n", message, argument);
    printUsage(stderr);
    return c_exitUsage;
}

std::string withSeparator(std::string folder) {
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> includeFolders;
    std::vector<std::string> effectFiles;
    std::string outputFolder;

    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            printUsage(stdout);
            return 0;
        }
        if (argument == "-I" || argument == "-o") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                return usageError("missing folder after ", argv[i]);
            }
            const std::string value = argv[++i];
            if (argument == "-I") {
                includeFolders.push_back(withSeparator(value));
            } else if (!outputFolder.empty()) {
                return usageError("more than one output folder: ", value.c_str());
            } else {
                outputFolder = value;
            }
        } else if (argument.size() > 2 && argument.compare(0, 2, "-I") == 0) {
            includeFolders.push_back(withSeparator(argument.substr(2)));
        } else if (!argument.empty() && argument[0] == '-') {
            return usageError("unknown option ", argv[i]);
        } else {
            effectFiles.push_back(argument);
        }
    }
    if (outputFolder.empty()) {
        return usageError("no output folder given (-o)", "");
    }
    if (effectFiles.empty()) {
        return usageError("no effect description file given", "");
    }

    std::error_code error;
    std::filesystem::create_directories(outputFolder, error);
    if (error || !std::filesystem::is_directory(outputFolder)) {
        std::fprintf(stderr, "mw-effectc: cannot create the output folder %s: %s\n", outputFolder.c_str(),
                     error ? error.message().c_str() : "not a folder");
        return c_exitFailure;
    }

    // Errors are logged (also those of included effect files, which do not fail the file that includes
    // them); any error fails the run.
    int errorLines = 0;
    mwCommon::Logger::getInstance().setSink(
        [&errorLines](const std::string& line) {
            if (line.find("[ERROR] ") != std::string::npos ||
                line.find("[FATAL ERROR] ") != std::string::npos) {
                ++errorLines;
            }
        },
        true);

    bool ok = true;
    mwRenderer::EffectsParser parser;
    for (const std::string& file : effectFiles) {
        // The parser expects a path with a folder.
        const std::string path = file.find('/') == std::string::npos ? "./" + file : file;
        if (!parser.parse(path)) {
            std::fprintf(stderr, "mw-effectc: cannot read the effect description file %s\n", file.c_str());
            ok = false;
        }
    }
    if (ok && errorLines != 0) {
        std::fprintf(stderr, "mw-effectc: an included effect description file could not be read\n");
        ok = false;
    }

    if (ok) {
        mwRenderer::ShaderCache cache(outputFolder, includeFolders);
        if (!cache.compileUncachedShaders(parser)) {
            std::fprintf(stderr, "mw-effectc: compilation failed; see the messages above\n");
            ok = false;
        }
    }
    mwCommon::Logger::getInstance().setSink({});
    return ok ? 0 : c_exitFailure;
}
