#include "app/Digest.h"

#include "app/DigestFile.h"

bool AssetFileValidator::isFileChecksumCorrect(const std::string& path) {
    return isFileChecksumCorrect(path, md5HashesForFiles());
}

bool AssetFileValidator::isFileChecksumCorrect(const std::string& path, const DigestTable& table) {
    const std::string digest = sceneDigest::headerDigest(path);
    const auto entry = table.find(sceneDigest::baseName(path));
    const std::string expected = entry != table.end() ? entry->second : std::string();
    return !digest.empty() && digest.size() == expected.size() && digest == expected;
}
