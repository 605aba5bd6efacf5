from quillane.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH, set_plotting_style

__all__ = ["COLOR_ORIG", "COLOR_SYNTH", "set_plotting_style"]
