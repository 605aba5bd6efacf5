// quillane/banner.hpp: the greeting of the command line and of the installation check: colour
// constants, the banner and the title, and the terminal-width rule that picks one of them.
#pragma once

#include "quillane.hpp"

#include <string>

namespace qn::banner {

inline constexpr const char *C1 = "\x1b[38;5;47m";
inline constexpr const char *C2 = "\x1b[38;5;154m";
inline constexpr const char *C3 = "\x1b[38;5;155m";
inline constexpr const char *C4 = "\x1b[38;5;156m";
inline constexpr const char *C5 = "\x1b[38;5;157m";
inline constexpr const char *RE = "\x1b[39m";
inline constexpr const char *SUCCESS = "\x1b[38;5;35m";
inline constexpr int MIN_TERMINAL_WIDTH = 75;

inline std::string runs(const char *piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += piece;
    }
    return out;
}

/// Five art lines of 72, 73, 73, 73 and 73 columns, so the banner fits a 75-column terminal.
inline std::string ascii_banner() {
    std::string lines[5] = {
        "  ▄▄▄▄   ▄▄  ▄▄ ▄▄ ▄▄     ▄▄      ▄▄▄▄   ▄▄  ▄▄ ▄▄▄▄▄▄" + std::string(C2) +
            "▄▄▄▄ ▄▄▄▄▄  ▄▄  ▄▄" + RE,
        " ██  ██  ██  ██ ██ ██     ██     ██  ██  ███ ██ ██    " + std::string(C3) +
            "██▄▄▄  ██  ██ ██▄██" + RE,
        " ██ ▄██  ██  ██ ██ ██     ██     ██████  ██ ███ ██▀▀  " + std::string(C4) +
            " ▀▀▀██ ██  ██ ██▀█▄" + RE,
        "  ▀▀▀██▄ ▀████▀ ██ ██████ ██████ ██  ██  ██  ██ ██████" + std::string(C5) +
            "▀▀▀▀▀ █████▀ ██  ▀█" + RE,
        "  " + std::string(C1) + runs("▀", 4) + RE + " ▀██ " + C1 + runs("▀", 62) + RE,
    };
    std::string out; // "\n".join(["", five lines, "\n"])
    for (const std::string &line : lines) {
        out += "\n" + line;
    }
    return out + "\n\n";
}

/// The two-line title shown instead of the banner.
inline std::string title() {
    return "\nquillane's " + std::string(C3) + "SDK" + RE + "\n" + C1 + runs("▀", 17) + RE;
}

/// Whether the terminal on standard output (sys.stdout as it is now) is wide enough for the
/// banner; a standard output that is no terminal, or no file at all, counts as too narrow.
inline bool wide_terminal() {
    try {
        py::object out = qn::imports().std.sys().attr("stdout");
        py::object size = qn::imports().std.get_terminal_size()(out.attr("fileno")());
        return size.attr("columns").cast<long>() >= MIN_TERMINAL_WIDTH;
    } catch (py::error_already_set &e) {
        // io.UnsupportedOperation derives from OSError too; a closed standard output is None
        if (e.matches(PyExc_OSError) || e.matches(PyExc_AttributeError)) {
            return false;
        }
        throw;
    }
}

/// On Windows the console shows the colour sequences only after "color" has run.
inline void enable_windows_colours() {
    py::object system = qn::imports().std.platform_system()();
    if (py::str(system).cast<std::string>() == "Windows") {
        qn::imports().std.os_system()("color");
    }
}

/// Keeps TensorFlow's start-up lines (devices, CPU features, the failed probe for a GPU driver)
/// out of a program's output: its C++ log level is set to fatal errors only, unless the user
/// has chosen one or TensorFlow is already loaded. This configures the library; the kit itself
/// reads no environment variable.
inline void quiet_tensorflow_start() {
    py::object modules = qn::imports().std.sys().attr("modules");
    if (qn::contains(modules, py::str("tensorflow"))) {
        return;
    }
    py::module_::import("os").attr("environ").attr("setdefault")("TF_CPP_MIN_LOG_LEVEL", "3");
}

/// The module constants of both greeting modules.
inline void add_constants(py::module_ &m) {
    m.attr("C1") = C1;
    m.attr("C2") = C2;
    m.attr("C3") = C3;
    m.attr("C4") = C4;
    m.attr("C5") = C5;
    m.attr("RE") = RE;
    m.attr("_MIN_TERMINAL_WIDTH") = MIN_TERMINAL_WIDTH;
    m.attr("_ASCII_BANNER") = ascii_banner();
}

} // namespace qn::banner
