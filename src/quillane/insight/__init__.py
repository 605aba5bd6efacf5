"""Insight and evaluation: latent-space scores, data-set descriptions, evaluation metrics,
difference vectors and the modelling preprocessor."""
