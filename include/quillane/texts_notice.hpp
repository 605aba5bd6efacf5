// quillane/texts_notice.hpp: the words in which the command's reader and the meta extractor tell
// of the texts of a column of mostly numbers or dates that they read as missing cells or that
// make the column labels, so that a user sees one notice, however the table came in.
#pragma once

#include "brief.hpp"
#include "quillane.hpp"

#include <string>
#include <vector>

namespace qn {
namespace texts_notice {

/// The texts read as missing: pandas' own ("NA", "NaN", "null", "N/A", ...), a lone "." (the
/// missing value of SAS, Stata and SPSS exports) and "\N" (the NULL of database text dumps).
inline py::list missing_markers() {
    py::list markers(py::module_::import("pandas._libs.parsers").attr("STR_NA_VALUES"));
    for (const char *m : {".", "\\N"}) {
        markers.append(py::str(m));
    }
    return markers;
}

/// The position in `markers` (missing_markers as texts) of the marker a text is, or -1. No
/// marker is longer than 9 bytes.
inline int marker_of(const char *p, std::size_t n, const std::vector<std::string> &markers) {
    if (n > 9) {
        return -1;
    }
    for (std::size_t k = 0; k < markers.size(); ++k) {
        if (markers[k].size() == n && markers[k].compare(0, n, p, n) == 0) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

/// The first `shown` items of `texts` as a message shows them, then how many more there are
/// of `total`.
inline std::string listed_texts(py::handle texts, long long total, long long shown = 3) {
    std::string out;
    long long k = 0;
    for (py::handle t : texts) {
        if (k == shown) {
            break;
        }
        out += (k++ ? ", " : "") + brief(qn::text(py::repr(t)), 60);
    }
    return total > shown ? out + " + " + std::to_string(total - shown) + " more" : out;
}

/// How every such notice of the column `name` opens, by which a notice already given is known.
inline std::string opening(py::handle name) {
    return "column " + brief(qn::text(py::repr(name)), 80) + " is read as ";
}

/// The notice for a column of mostly numbers or dates (`what`: "number" or "date") whose other
/// texts, `texts` of its `rows` cells (shown as `shown`), make it labels, or, where they are
/// few, missing cells.
inline std::string cells_notice(py::handle name, const char *what, long long texts,
                                long long rows, const std::string &shown, bool labels) {
    const long long percent = rows > 0 ? (200 * texts + rows) / (2 * rows) : 0;
    return opening(name) +
           (labels ? std::string("labels, not ") + what + "s: "
                   : what + std::string("s, the other texts as missing cells: ")) +
           std::to_string(texts) + " of its " + std::to_string(rows) + " cells (" +
           (percent == 0 ? std::string("under 1") : std::to_string(percent)) +
           " %) hold texts that are no " + what + " (" + shown + "); expected " + what +
           "s, with missing cells empty or a marker such as NA";
}

} // namespace texts_notice
} // namespace qn
