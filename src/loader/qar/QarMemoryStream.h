/*
 * Presents a pointer and a size as a std::istream whose seeks only move the get pointer, so the
 * bytes must outlive the stream.
 */
#pragma once

// A seekable input stream over bytes in memory (not copied, not owned), for reading a scene file
// that is already in memory.

#include <cstddef>
#include <istream>
#include <streambuf>

namespace mw {

class QarMemoryBuf : public std::streambuf {
public:
    QarMemoryBuf(const void* data, size_t size) {
        // setg takes char*, hence the const_cast; the buffer sets up no put area to write through.
        char* begin = const_cast<char*>(static_cast<const char*>(data));
        setg(begin, begin, begin + size);
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if ((which & std::ios_base::in) == 0) {
            return pos_type(off_type(-1));
        }
        const off_type size = egptr() - eback();
        off_type base = 0;
        if (dir == std::ios_base::cur) {
            base = gptr() - eback();
        } else if (dir == std::ios_base::end) {
            base = size;
        }
        // Positions 0 to size are valid, the end included: with size 10 and base 4, off may run
        // from -4 to 6.
        if ((off < 0 && -off > base) || (off > 0 && off > size - base)) {
            return pos_type(off_type(-1));
        }
        setg(eback(), eback() + base + off, egptr());
        return pos_type(base + off);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
};

class QarMemoryStream : public std::istream {
public:
    // The base class is constructed before buf_ exists, so the buffer is attached in the body;
    // rdbuf also clears the error state that a null buffer leaves.
    QarMemoryStream(const void* data, size_t size) : std::istream(nullptr), buf_(data, size) { rdbuf(&buf_); }

private:
    QarMemoryBuf buf_;
};

} // namespace mw
