"""vessomark: the installation check of quillane. Run `vessomark` after installing."""
