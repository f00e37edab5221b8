/*
 * Computes MD5 digests incrementally. update counts the message bits and collects bytes in a
 * 64-byte buffer, passing each full block to transform, which folds it into the four state words.
 * finalize pads through the same update path, then stores the digest that hexdigest turns into
 * text. Bytes must arrive before finalize, since the finished flag makes later updates return at
 * once.
 */
#include "app/MD5.h"

#include <cstring>

namespace {

// One additive constant per step, indexed by the step number in transform, so the order of the
// entries is part of the algorithm.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts: four per round, repeated four times within the round.
constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined; the amounts in
// kShift run from 4 to 23.
inline uint32_t rotateLeft(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// Little-endian packing of 32-bit words into bytes and back.
void encode(unsigned char* out, const uint32_t* in, unsigned byteCount) {
    // byteCount must be a multiple of 4. Shifting, rather than copying memory, gives the same
    // bytes on a host of either byte order.
    for (unsigned i = 0, j = 0; j < byteCount; ++i, j += 4) {
        out[j] = static_cast<unsigned char>(in[i] & 0xff);
        out[j + 1] = static_cast<unsigned char>((in[i] >> 8) & 0xff);
        out[j + 2] = static_cast<unsigned char>((in[i] >> 16) & 0xff);
        out[j + 3] = static_cast<unsigned char>((in[i] >> 24) & 0xff);
    }
}

void decode(uint32_t* out, const unsigned char* in, unsigned byteCount) {
    for (unsigned i = 0, j = 0; j < byteCount; ++i, j += 4) {
        // The casts come before the shifts so that a byte of 0x80 or more moved up by 24 does not
        // overflow a signed int.
        out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
                 (static_cast<uint32_t>(in[j + 2]) << 16) | (static_cast<uint32_t>(in[j + 3]) << 24);
    }
}

} // namespace

MD5::MD5() {
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
}

// Delegates to the default constructor first, because update needs the initial state words in
// place.
MD5::MD5(const std::string& text) : MD5() {
    update(text.data(), static_cast<unsigned>(text.size()));
    finalize();
}

void MD5::update(const unsigned char* data, unsigned length) {
    if (finalized_ || length == 0) {
        return;
    }
    // Where the next byte goes in the buffer, taken from the old bit count, so it must be read
    // before the count grows. After 3 bytes the count is 24 and the index is 3.
    unsigned index = (count_[0] >> 3) & 0x3f;
    const uint32_t bits = length << 3;
    count_[0] += bits;
    // An unsigned sum smaller than one of its addends has wrapped, so one is carried into the high
    // word.
    if (count_[0] < bits) {
        ++count_[1];
    }
    // The shift by 3 above dropped the top three bits of length; they belong in the high word.
    count_[1] += length >> 29;

    const unsigned room = 64 - index;
    unsigned i = 0;
    if (length >= room) {
        std::memcpy(&buffer_[index], data, room);
        transform(buffer_);
        // Runs while a full block is left. With index 10 and length 150, 54 bytes complete the
        // buffer, bytes 54 to 117 are hashed straight from the input, and the last 32 are kept
        // below.
        for (i = room; i + 63 < length; i += 64) {
            transform(&data[i]);
        }
        index = 0;
    }
    std::memcpy(&buffer_[index], &data[i], length - i);
}

void MD5::update(const char* data, unsigned length) {
    update(reinterpret_cast<const unsigned char*>(data), length);
}

MD5& MD5::finalize() {
    if (finalized_) {
        return *this;
    }
    static const unsigned char padding[64] = {0x80};

    unsigned char bitLength[8];
    // The length is saved before padding, since the update calls below add to count_ as well.
    encode(bitLength, count_, 8);

    // Pad to 56 bytes modulo 64, then append the 64-bit length.
    const unsigned index = (count_[0] >> 3) & 0x3f;
    // With 3 bytes buffered the padding is 53, and 3 + 53 + 8 fills one block. With 60 buffered it
    // is 60, and 60 + 60 + 8 fills two. The longest case, index 56, needs 64 bytes, exactly the
    // size of the padding array.
    const unsigned padLength = index < 56 ? 56 - index : 120 - index;
    update(padding, padLength);
    update(bitLength, 8);

    encode(digest_, state_, 16);

    std::memset(buffer_, 0, sizeof(buffer_));
    count_[0] = count_[1] = 0;
    // Set last, because update would otherwise ignore the padding and the length.
    finalized_ = true;
    return *this;
}

std::string MD5::hexdigest() const {
    if (!finalized_) {
        return "";
    }
    static const char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        // The high half of the byte comes first, so 0x4f is written as "4f".
        text[2 * i] = digits[digest_[i] >> 4];
        text[2 * i + 1] = digits[digest_[i] & 0x0f];
    }
    return text;
}

void MD5::transform(const unsigned char block[64]) {
    uint32_t x[16];
    decode(x, block, 64);

    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Each step changes one word and the four roles shift by one place, so after four steps all of
    // them have been replaced.
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned round = i / 16;
        uint32_t f = 0;
        unsigned word = 0;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            word = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // The multipliers 5, 3 and 7 share no factor with 16, so each round reads all sixteen
            // words once in its own order. Here steps 16, 17 and 18 read words 1, 6 and 11.
            word = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            word = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            word = (7 * i) % 16;
            break;
        }
        const uint32_t next = b + rotateLeft(a + f + x[word] + kSine[i], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the old state, instead of replacing it, chains this block to the ones before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;

    std::memset(x, 0, sizeof(x));
}

// Does not finalize: an unfinished digest prints as an empty string.
std::ostream& operator<<(std::ostream& out, MD5& md5) {
    return out << md5.hexdigest();
}

std::string md5(std::string text) {
    return MD5(text).hexdigest();
}
