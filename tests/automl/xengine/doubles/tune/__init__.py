"""Test double of the tuning package."""
