#pragma once

#include <cstdint>
#include <ostream>
#include <string>

// MD5 message digest (RFC 1321). Feed bytes with update, then finalize once and read hexdigest.
class MD5 {
public:
    MD5();
    // Digests the text and finalizes at once.
    explicit MD5(const std::string& text);

    void update(const unsigned char* data, unsigned length);
    void update(const char* data, unsigned length);

    // Appends the padding and the message length, produces the digest and wipes the working
    // buffers. A second call changes nothing; bytes given to update afterwards are ignored.
    MD5& finalize();

    // 32 lower-case hexadecimal digits, or "" before finalize.
    std::string hexdigest() const;

private:
    void transform(const unsigned char block[64]);

    bool finalized_ = false;
    unsigned char buffer_[64] = {};
    uint32_t count_[2] = {0, 0}; // message length in bits, low word first
    uint32_t state_[4] = {};
    unsigned char digest_[16] = {};
};

std::ostream& operator<<(std::ostream& out, MD5& md5);

// hexdigest of MD5(text).
std::string md5(std::string text);
