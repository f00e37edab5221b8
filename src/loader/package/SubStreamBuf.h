#pragma once

// A read-only window [start, start + size) of another stream buffer, with positions counted from the
// window's start. The scene streamer reads its resource through it straight from the package file.

#include <cstdint>
#include <streambuf>

namespace NorvaneEngine::Loader {

class substreambuf : public std::streambuf {
public:
    // Positions `underlying` at the window's start; the underlying buffer is not owned.
    substreambuf(std::streambuf* underlying, std::streampos start, int64_t size);
    ~substreambuf() override = default;

protected:
    std::streambuf* setbuf(char_type* s, std::streamsize n) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    std::streamsize showmanyc() override;
    std::streamsize xsgetn(char_type* s, std::streamsize n) override;
    int_type underflow() override;
    int_type uflow() override;

private:
    pos_type seekTo(off_type target);

    std::streambuf* underlying_ = nullptr;
    std::streampos start_ = 0;
    int64_t size_ = 0;
    std::streampos current_ = 0;
};

} // namespace NorvaneEngine::Loader
