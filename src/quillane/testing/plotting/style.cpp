// quillane.testing.plotting.style: the common look of the comparison figures and the two
// colours of real and synthetic data.
#include <quillane/quillane.hpp>

namespace {
// Both the module attributes and the seaborn palette are built from these two constants;
// tessiline.cpp repeats the literals, so a change here has to be made there too.
constexpr const char k_color_orig[] = "#3a327b";
constexpr const char k_color_synth[] = "#ff515e";

} // namespace

PYBIND11_MODULE(style, m) {
    m.attr("COLOR_ORIG") = py::str(k_color_orig);
    m.attr("COLOR_SYNTH") = py::str(k_color_synth);
    qn::def_function(
        m, "set_plotting_style", {"-> None"},
        []() {
            py::handle set_theme = qn::imports().lib.set_theme();
            py::list palette;
            // Order matters: the first palette entry becomes matplotlib's colour C0 and the second
            // C1, which the stems in tessiline.cpp use for original and synthetic.
            palette.append(py::str(k_color_orig));
            palette.append(py::str(k_color_synth));
            set_theme("context"_a = "notebook", "style"_a = "whitegrid", "palette"_a = palette);
        },
        qn::doc("Set the process-wide matplotlib and seaborn style of the comparison figures: "
                "seaborn's white grid,\nwith the colours of real and synthetic data first in "
                "the palette."));
}
