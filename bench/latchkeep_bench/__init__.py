"""LatchKeep's benchmarks, in parts: fixture, processes, contenders, report."""
