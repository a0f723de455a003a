"""Plots of column proxies whose statistics are computed in the database."""
