"""insight: the metric framework that the kit's evaluation and plots compute with."""
