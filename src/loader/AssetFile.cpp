/*
 * Opens files through standard I/O and serves them to C++ stream code with a direct file call for
 * each request. An asset_istream creates the platform file, opens it and hands it to its
 * assetfile_streambuf, which turns extraction and seeking into read and setPosition calls. The
 * stream buffer keeps its own position_ beside the file's, and the two must stay in step: moving
 * the file through getAssetFile() changes what the stream reads next without position_ following.
 * The size is taken once, in setFile, so the file has to be open before that call.
 */
#include "src/loader/AssetFile.h"

#include "foundation/RegularFile.h"

#include "foundation/StringUtils.h"
#include "src/loader/LoaderLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace NorvaneEngine {

namespace Platform {

AssetFileLinux::~AssetFileLinux() {
    close();
}

bool AssetFileLinux::open(const char* path, const FileType& type) {
    // An object holds one file at a time: a second open is refused and leaves the first file open
    // where it was.
    if (file_ != nullptr) {
        mw::loaderLog(mwCommon::Logger::Debug, "Could not open file %s since assetfile is already in use.",
                      path);
        return false;
    }
    std::string fullPath;
    const char* mode = "rb";
    if (type == Binary) {
        fullPath = path;
    } else {
        fullPath = assetFilesPath(path);
        mode = "r";
    }
    file_ = mwCommon::openRegularFileForReading(fullPath.c_str(), mode);
    if (file_ == nullptr) {
        // Copied at once, because later calls may overwrite errno before the message is made.
        const int error = errno;
        mw::loaderLog(mwCommon::Logger::Debug, "Could not open file %s due to error '%s'", path,
                      std::strerror(error));
        return false;
    }
    return true;
}

void AssetFileLinux::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool AssetFileLinux::isOpen() {
    return file_ != nullptr;
}

bool AssetFileLinux::endOfFile() {
    // feof turns true after a read has run into the end: reading exactly 10 bytes of a 10-byte
    // file does not set it yet.
    return file_ == nullptr || std::feof(file_) != 0;
}

unsigned long AssetFileLinux::read(void* buffer, unsigned long size) {
    if (file_ == nullptr || size == 0) {
        return 0;
    }
    return std::fread(buffer, 1, size, file_);
}

bool AssetFileLinux::setPosition(unsigned long offset) {
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (file_ == nullptr || offset > static_cast<unsigned long>(INT64_MAX)) {
        return false;
    }
    return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

unsigned long AssetFileLinux::fileSize() {
    if (file_ == nullptr || fseeko(file_, 0, SEEK_END) != 0) {
        return 0;
    }
    const off_t end = ftello(file_);
    // Besides going back to 0, rewind clears the end-of-file and error marks. The caller's earlier
    // position is lost.
    std::rewind(file_);
    return end < 0 ? 0 : static_cast<unsigned long>(end);
}

} // namespace Platform

IAssetFile* AssetFileLoader::create() {
    return new Platform::AssetFileLinux();
}

} // namespace NorvaneEngine

void assetfile_streambuf::setFile(NorvaneEngine::IAssetFile* file) {
    file_ = file;
    position_ = 0;
    size_ = 0;
    // fileSize leaves the file at 0, which matches the position_ set above.
    if (file_ != nullptr && file_->isOpen()) {
        size_ = file_->fileSize();
    }
}

bool assetfile_streambuf::moveTo(off_type position) {
    // The sign is tested before the cast to unsigned. A position equal to size_ is allowed: it is
    // the end. position_ changes after the file has moved, so a failed seek leaves it as it was.
    if (position < 0 || static_cast<uint64_t>(position) > size_ || file_ == nullptr || !file_->isOpen() ||
        !file_->setPosition(static_cast<unsigned long>(position))) {
        return false;
    }
    position_ = position;
    return true;
}

assetfile_streambuf::pos_type assetfile_streambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                           std::ios_base::openmode) {
    off_type base = 0;
    if (dir == std::ios_base::cur) {
        base = position_;
    } else if (dir == std::ios_base::end) {
        base = static_cast<off_type>(size_);
    }
    off_type target = 0;
    // From position 10 an offset of -20 gives -10, which moveTo refuses; a sum that does not fit
    // is caught before it.
    if (__builtin_add_overflow(base, off, &target) || !moveTo(target)) {
        return pos_type(off_type(-1));
    }
    return pos_type(position_);
}

assetfile_streambuf::pos_type assetfile_streambuf::seekpos(pos_type pos, std::ios_base::openmode) {
    if (!moveTo(off_type(pos))) {
        return pos_type(off_type(-1));
    }
    return pos_type(position_);
}

std::streamsize assetfile_streambuf::showmanyc() {
    if (static_cast<uint64_t>(position_) > size_) {
        return -1;
    }
    return static_cast<std::streamsize>(std::min<uint64_t>(size_ - static_cast<uint64_t>(position_), 4096));
}

std::streamsize assetfile_streambuf::xsgetn(char_type* s, std::streamsize n) {
    if (file_ == nullptr || n <= 0) {
        return 0;
    }
    // Goes past the size_ test of the single-byte reads; at the end of the file the read comes
    // back short and the caller sees the smaller count.
    const unsigned long got = file_->read(s, static_cast<unsigned long>(n));
    position_ += static_cast<off_type>(got);
    return static_cast<std::streamsize>(got);
}

assetfile_streambuf::int_type assetfile_streambuf::underflow() {
    if (file_ == nullptr || static_cast<uint64_t>(position_) >= size_) {
        return traits_type::eof();
    }
    unsigned char byte = 0;
    if (file_->read(&byte, 1) != 1) {
        return traits_type::eof();
    }
    // A peek must not consume: the file has moved on by one byte, so it is put back to the
    // unchanged position_.
    file_->setPosition(static_cast<unsigned long>(position_));
    return traits_type::to_int_type(static_cast<char_type>(byte));
}

// The inherited version advances a get area, which this buffer does not have, so the consuming
// read is done here.
assetfile_streambuf::int_type assetfile_streambuf::uflow() {
    if (file_ == nullptr || static_cast<uint64_t>(position_) >= size_) {
        return traits_type::eof();
    }
    unsigned char byte = 0;
    if (file_->read(&byte, 1) != 1) {
        return traits_type::eof();
    }
    ++position_;
    return traits_type::to_int_type(static_cast<char_type>(byte));
}

// The base starts without a buffer because buffer_ is a member and does not exist yet. Setting it
// in the body also clears the bad state a null buffer causes, so badbit for a failed open has to
// come after it.
asset_istream::asset_istream(const char* path, const NorvaneEngine::IAssetFile::FileType& type)
    : std::istream(nullptr), file_(NorvaneEngine::AssetFileLoader::create()) {
    rdbuf(&buffer_);
    const bool opened = path != nullptr && file_->open(path, type);
    buffer_.setFile(file_.get());
    if (opened) {
        file_->setPosition(0);
    } else {
        setstate(std::ios_base::badbit);
    }
}

asset_istream::~asset_istream() {
    // The members are destroyed before the istream base, which must not keep pointing at buffer_.
    rdbuf(nullptr);
}
