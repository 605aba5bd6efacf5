"""Column masks."""
