"""The benchmark tables: a figure with its unit, and the table itself."""
import math


def amount(v, unit):
    if v is None or math.isnan(v):
        return "—"
    if unit != "s":
        # Small figures (ms per 1,000, times the file's size) keep their digits.
        return f"{v:,.0f} {unit}" if abs(v) >= 100 or v == int(v) else f"{v:.3g} {unit}"
    if v >= 1:
        return f"{v:.2f} s"
    if v >= 1e-3:
        return f"{v * 1e3:.3g} ms"
    return f"{v * 1e6:.3g} µs"


def print_table(rows):
    """The rows in columns, the first one a heading ruled off below."""
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    print()
    for n, r in enumerate(rows):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))
    print()
