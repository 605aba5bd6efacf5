// quillane/snake_case.hpp: the snake_case alias under which registries also list a class.
#pragma once

#include "quillane.hpp"

#include <string>

namespace qn {

/// "([a-zA-Z])([A-Z])" -> "\1_\2", leftmost and non-overlapping, then lower-cased
/// ("DateTime" -> "date_time", "GreaterThan" -> "greater_than", "JSON" -> "j_so_n").
inline py::str snake_case(const std::string &name) {
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto upper = [](unsigned char c) { return c >= 'A' && c <= 'Z'; };
    std::string out;
    out.reserve(name.size() + 4);
    size_t i = 0;
    while (i < name.size()) {
        if (i + 1 < name.size() && letter(static_cast<unsigned char>(name[i])) &&
            upper(static_cast<unsigned char>(name[i + 1]))) {
            out += name[i];
            out += '_';
            out += name[i + 1];
            i += 2;
        } else {
            out += name[i++];
        }
    }
    return py::str(py::str(out).attr("lower")());
}

} // namespace qn
