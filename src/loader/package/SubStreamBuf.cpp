/*
 * Serves a bounded slice of another stream buffer without a buffer of its own: no get area is set,
 * so reads arrive through underflow, uflow or xsgetn and are checked there against the slice's
 * size. current_ mirrors the underlying position minus start_, and the two move together in
 * seekTo, xsgetn and uflow. Code that moves the underlying buffer by itself while the window is in
 * use breaks that match.
 */
#include "src/loader/package/SubStreamBuf.h"

#include <algorithm>

namespace NorvaneEngine::Loader {

substreambuf::substreambuf(std::streambuf* underlying, std::streampos start, int64_t size)
    : underlying_(underlying), start_(start), size_(size < 0 ? 0 : size) {
    if (underlying_ != nullptr &&
        underlying_->pubseekpos(start_, std::ios_base::in) == pos_type(off_type(-1))) {
        underlying_ = nullptr; // a window that cannot be reached reads as empty
    }
}

std::streambuf* substreambuf::setbuf(char_type* s, std::streamsize n) {
    if (underlying_ != nullptr) {
        underlying_->pubsetbuf(s, n);
    }
    return this;
}

// Any target from the window's start to its end, the end included (where tellg stands after the last
// byte).
substreambuf::pos_type substreambuf::seekTo(off_type target) {
    if (target < 0 || target > size_ || underlying_ == nullptr) {
        return pos_type(off_type(-1));
    }
    // The underlying buffer moves first, so a refused seek leaves current_ as it was. With start_
    // 100 and size_ 20, target 20 seeks to 120.
    if (underlying_->pubseekpos(start_ + target, std::ios_base::in) == pos_type(off_type(-1))) {
        return pos_type(off_type(-1));
    }
    current_ = target;
    return pos_type(target);
}

substreambuf::pos_type substreambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode which) {
    if ((which & std::ios_base::in) == 0) {
        return pos_type(off_type(-1));
    }
    off_type base = 0;
    if (dir == std::ios_base::cur) {
        base = off_type(current_);
    } else if (dir == std::ios_base::end) {
        base = size_;
    }
    return seekTo(base + off);
}

substreambuf::pos_type substreambuf::seekpos(pos_type pos, std::ios_base::openmode which) {
    if ((which & std::ios_base::in) == 0) {
        return pos_type(off_type(-1));
    }
    return seekTo(off_type(pos));
}

std::streamsize substreambuf::showmanyc() {
    const int64_t left = size_ - int64_t(off_type(current_));
    if (left < 0 || underlying_ == nullptr) {
        return -1;
    }
    return std::min<int64_t>(left, 4096);
}

std::streamsize substreambuf::xsgetn(char_type* s, std::streamsize n) {
    const int64_t left = size_ - int64_t(off_type(current_));
    if (underlying_ == nullptr || left <= 0 || n <= 0) {
        return 0;
    }
    // With 20 bytes left, a request for 50 asks for 20. current_ moves by what came, which is
    // fewer if the underlying buffer ends early.
    const std::streamsize read = underlying_->sgetn(s, std::min<int64_t>(n, left));
    current_ += read;
    return read;
}

substreambuf::int_type substreambuf::underflow() {
    if (underlying_ == nullptr || off_type(current_) >= size_) {
        return traits_type::eof();
    }
    // Peeks without consuming, so current_ stays; uflow is the one that advances.
    return underlying_->sgetc();
}

substreambuf::int_type substreambuf::uflow() {
    if (underlying_ == nullptr || off_type(current_) >= size_) {
        return traits_type::eof();
    }
    const int_type c = underlying_->sbumpc();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        current_ += 1;
    }
    return c;
}

} // namespace NorvaneEngine::Loader
