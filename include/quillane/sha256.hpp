// quillane/sha256.hpp: SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104) over byte buffers, for
// masks that digest every distinct value of a column: the same bytes as hashlib and hmac, without
// two Python calls per value. Touches no Python object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qn {

using Digest = std::array<std::uint8_t, 32>;

// A streaming hash: between calls h_ holds the state after every full 64-byte block, and block_
// the fill_ bytes (0 to 63) still waiting for one. finish() pads into that same state, so the
// object needs reset() before it hashes another message. A plain copy forks the hash at its
// current point, which HmacSha256 relies on.
class Sha256 {
  public:
    Sha256() { reset(); }

    void reset() {
        static constexpr std::uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        std::memcpy(h_, iv, sizeof h_);
        length_ = 0;
        fill_ = 0;
    }

    // Tops up a partly filled block first, then compresses full blocks straight from the input and
    // stores the tail. With 10 bytes waiting, 100 more give 54 to the open block, and the
    // remaining 46 are stored.
    void update(const void *data, std::size_t n) {
        const auto *p = static_cast<const std::uint8_t *>(data);
        length_ += n;
        if (fill_ > 0) {
            const std::size_t take = n < 64 - fill_ ? n : 64 - fill_;
            std::memcpy(block_ + fill_, p, take);
            fill_ += take;
            p += take;
            n -= take;
            if (fill_ < 64) {
                return;
            }
            compress(block_);
            fill_ = 0;
        }
        for (; n >= 64; p += 64, n -= 64) {
            compress(p);
        }
        // The buffer is empty here, so writing from its start loses no waiting bytes.
        std::memcpy(block_, p, n);
        fill_ = n;
    }

    Digest finish() {
        // Taken from length_, which the padding below never changes, so only message bytes are
        // counted.
        const std::uint64_t bits = length_ * 8;
        // There is always room for this byte, because fill_ is at most 63 between calls.
        block_[fill_++] = 0x80;
        // The last 8 bytes of the final block are kept for the bit length. A 55-byte message
        // reaches fill_ 56 and still fits one block; a 56-byte one reaches 57 and needs a second.
        if (fill_ > 56) {
            std::memset(block_ + fill_, 0, 64 - fill_);
            compress(block_);
            fill_ = 0;
        }
        std::memset(block_ + fill_, 0, 56 - fill_);
        for (int i = 0; i < 8; ++i) {
            block_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        }
        compress(block_);
        Digest out;
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 4; ++j) {
                // Shifting writes each word high byte first whatever the host's byte order.
                out[static_cast<std::size_t>(4 * i + j)] =
                    static_cast<std::uint8_t>(h_[i] >> (24 - 8 * j));
            }
        }
        return out;
    }

    static Digest of(const void *data, std::size_t n) {
        Sha256 s;
        s.update(data, n);
        return s.finish();
    }

  private:
    // r must stay within 1 to 31, since a shift by 32 is undefined for a 32-bit value.
    static std::uint32_t rotr(std::uint32_t x, int r) { return (x >> r) | (x << (32 - r)); }

    // Folds 64 bytes into h_. Reading p byte by byte lets update() pass unaligned input.
    void compress(const std::uint8_t *p) {
        static constexpr std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
            0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
            0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
            0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
            0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
            0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
            0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
            0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
            0xc67178f2};
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = (std::uint32_t(p[4 * i]) << 24) | (std::uint32_t(p[4 * i + 1]) << 16) |
                   (std::uint32_t(p[4 * i + 2]) << 8) | std::uint32_t(p[4 * i + 3]);
        }
        // Each word needs only earlier ones: w[16] comes from w[0], w[1], w[9] and w[14].
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5],
                      g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 =
                h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 =
                (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each variable is copied onward before it is overwritten, and e
            // takes the old d before d changes.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }

    std::uint32_t h_[8];
    std::uint8_t block_[64];
    // Counted in bytes; finish() converts to bits.
    std::uint64_t length_;
    std::size_t fill_;
};

/// HMAC-SHA256 under one key: the padded key blocks are hashed once, and every message then
/// costs the two hashes of its own bytes.
class HmacSha256 {
  public:
    // Keys over 64 bytes are replaced by their 32-byte digest; shorter ones keep the zeros after
    // them. An empty key skips the copy, so its pointer is not read.
    HmacSha256(const void *key, std::size_t n) {
        std::uint8_t block[64] = {};
        if (n > 64) {
            const Digest d = Sha256::of(key, n);
            std::memcpy(block, d.data(), d.size());
        } else if (n > 0) {
            std::memcpy(block, key, n);
        }
        std::uint8_t pad[64];
        for (int i = 0; i < 64; ++i) {
            pad[i] = block[i] ^ 0x36;
        }
        // Exactly one block, so it is compressed at once and nothing stays buffered.
        inner_.update(pad, 64);
        for (int i = 0; i < 64; ++i) {
            pad[i] = block[i] ^ 0x5c;
        }
        outer_.update(pad, 64);
    }

    Digest digest(const void *message, std::size_t n) const {
        // Working on copies leaves the keyed states intact for the next message. Up to 55 message
        // bytes cost two compressions, one inner and one outer.
        Sha256 inner = inner_;
        inner.update(message, n);
        const Digest d = inner.finish();
        Sha256 outer = outer_;
        outer.update(d.data(), d.size());
        return outer.finish();
    }

  private:
    Sha256 inner_;
    Sha256 outer_;
};

/// The 64 lower-case hexadecimal digits of a digest, into out[0..63].
inline void hex_digits(const Digest &d, char *out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < d.size(); ++i) {
        // High half first: 0xa7 gives "a7". No terminating null is written.
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 0x0f];
    }
}

} // namespace qn
