#pragma once

// Files the scene runtime reads (scene files, package manifests, packages): a small platform file
// interface and an unbuffered input stream over it.

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>

namespace NorvaneEngine {

class IAssetFile {
public:
    // 1: the path is used as given and opened for binary reading. Any other value: the path is put
    // under the assets folder and opened for reading.
    enum FileType : uint32_t {
        InAssetsFolder = 0,
        Binary = 1,
    };

    virtual ~IAssetFile() = default;
    virtual bool open(const char* path, const FileType& type) = 0;
    virtual void close() = 0;
    virtual bool isOpen() = 0;
    virtual bool endOfFile() = 0;
    // Reads up to `size` bytes; returns the number read.
    virtual unsigned long read(void* buffer, unsigned long size) = 0;
    // Absolute seek; true when it succeeded.
    virtual bool setPosition(unsigned long offset) = 0;
    // The size in bytes; afterwards the position is 0. 0 when the size cannot be taken.
    virtual unsigned long fileSize() = 0;
};

namespace Platform {

// IAssetFile on a standard I/O stream. Owns the handle and closes it on destruction.
class AssetFileLinux : public IAssetFile {
public:
    AssetFileLinux() = default;
    ~AssetFileLinux() override;
    AssetFileLinux(const AssetFileLinux&) = delete;
    AssetFileLinux& operator=(const AssetFileLinux&) = delete;

    bool open(const char* path, const FileType& type) override;
    void close() override;
    bool isOpen() override;
    bool endOfFile() override;
    unsigned long read(void* buffer, unsigned long size) override;
    bool setPosition(unsigned long offset) override;
    unsigned long fileSize() override;

private:
    std::FILE* file_ = nullptr;
};

} // namespace Platform

struct AssetFileLoader {
    // A new, closed platform file; the caller owns it.
    static IAssetFile* create();
};

} // namespace NorvaneEngine

// Stream buffer without get or put area: every read and seek goes straight to the file.
class assetfile_streambuf : public std::streambuf {
public:
    assetfile_streambuf() = default;

    // `file` is not owned. An unopened (or null) file counts as empty and is never touched.
    void setFile(NorvaneEngine::IAssetFile* file);
    uint64_t size() const { return size_; }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    std::streamsize showmanyc() override;
    std::streamsize xsgetn(char_type* s, std::streamsize n) override;
    int_type underflow() override;
    int_type uflow() override;

private:
    bool moveTo(off_type position);

    NorvaneEngine::IAssetFile* file_ = nullptr;
    uint64_t size_ = 0;
    off_type position_ = 0;
};

// Input stream over a platform file it creates and owns. When the file does not open the stream
// is bad from the start (and the file reports !isOpen()).
class asset_istream : public std::istream {
public:
    asset_istream(const char* path, const NorvaneEngine::IAssetFile::FileType& type);
    ~asset_istream() override;
    asset_istream(const asset_istream&) = delete;
    asset_istream& operator=(const asset_istream&) = delete;

    NorvaneEngine::IAssetFile* getAssetFile() { return file_.get(); }

private:
    assetfile_streambuf buffer_;
    std::unique_ptr<NorvaneEngine::IAssetFile> file_;
};
