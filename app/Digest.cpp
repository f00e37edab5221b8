/*
 * Checks a scene file by comparing its header digest with the table entry for its base name, so
 * the folder plays no part. checksumFailureCause is meant for use after a failed check and works
 * through the possible reasons from a missing file to a differing digest.
 */
#include "app/Digest.h"

#include "app/DigestFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <vector>

bool AssetFileValidator::isFileChecksumCorrect(const std::string& path) {
    return isFileChecksumCorrect(path, md5HashesForFiles());
}

bool AssetFileValidator::isFileChecksumCorrect(const std::string& path, const DigestTable& table) {
    const std::string digest = sceneDigest::headerDigest(path);
    const auto entry = table.find(sceneDigest::baseName(path));
    // A name missing from the table gives an empty expected digest, which cannot match because the
    // file's own digest must be non-empty.
    const std::string expected = entry != table.end() ? entry->second : std::string();
    return !digest.empty() && digest.size() == expected.size() && digest == expected;
}

std::string AssetFileValidator::checksumFailureCause(const std::string& path, const DigestTable& table) {
    const std::string quoted = "\"" + path + "\"";
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "The scene file " + quoted + " cannot be found: " + std::strerror(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return "The scene file " + quoted + " is not a regular file";
    }
    const auto entry = table.find(sceneDigest::baseName(path));
    if (entry == table.end()) {
        std::vector<std::string> names;
        for (const auto& [name, digest] : table) {
            names.push_back(name);
        }
        // An unordered_map has no fixed iteration order; sorting keeps the message the same from
        // run to run.
        std::sort(names.begin(), names.end());
        std::string known;
        for (const std::string& name : names) {
            known += (known.empty() ? "" : ", ") + name;
        }
        return "The scene file " + quoted + " is none of the shipped scene files (" +
               (known.empty() ? std::string("none are listed") : known) + ")";
    }
    const std::string digest = sceneDigest::headerDigest(path);
    if (digest.empty()) {
        return "The scene file " + quoted + " cannot be read";
    }
    // Reached by elimination: the digest is not compared again, so for a file that matches its
    // entry this text would be untrue.
    return "The header of the scene file " + quoted + " is not the shipped one (digest " + digest + ")";
}
