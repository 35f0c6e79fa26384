"""The benchmarks' figures: medians and spreads of values that may be
missing (a boot that did not get that far)."""

from __future__ import annotations

import statistics


def present(values) -> list[float]:
    return [v for v in values if v is not None]


def median(values) -> float | None:
    values = present(values)
    return statistics.median(values) if values else None


def spread(values, digits: int = 2, between: str = " to ") -> str:
    """median (min to max) of the values, or a dash."""
    values = present(values)
    if not values:
        return "-"
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}{between}{max(values):.{digits}f})")
