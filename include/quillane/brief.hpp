// quillane/brief.hpp: texts quoted in messages, kept to one line of a readable length.
#pragma once

#include <string>

namespace qn {

/// A configuration is a small tree written by people: deeper nesting only comes from crafted
/// input, and every walk of one is bounded by this.
constexpr size_t k_config_max_depth = 32;
/// Row and step counts go to 32-bit fields of the engine and of the generation loop.
constexpr long long k_max_count = 2147483647;
/// The most rows one generation trial draws and derives expression columns for at once.
constexpr long long k_rows_per_trial = 1000000;

/// `t` with line ends made spaces and cut after `limit` bytes (at a UTF-8 boundary) with "...".
inline std::string brief(std::string t, size_t limit) {
    for (char &c : t) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    if (t.size() > limit) {
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) {
            --cut; // not inside a UTF-8 sequence
        }
        t = t.substr(0, cut) + "...";
    }
    return t;
}

} // namespace qn
