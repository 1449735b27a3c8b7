"""The Yee grid's six field components and their shapes.

A grid of nx, ny, nz nodes holds each E component on the edges along its own axis (one fewer
along it) and each H component on the faces normal to its axis (one fewer along the other
two): ex is (nx - 1, ny, nz), hx is (nx, ny - 1, nz - 1), and so on (docs/operators.md,
"Conventions").
"""

COMPONENTS = ("ex", "ey", "ez", "hx", "hy", "hz")


def yee_shapes(nx, ny, nz):
    """The shape of every component of a Yee grid with nx, ny, nz nodes, by name."""
    return {
        "ex": (nx - 1, ny, nz),
        "ey": (nx, ny - 1, nz),
        "ez": (nx, ny, nz - 1),
        "hx": (nx, ny - 1, nz - 1),
        "hy": (nx - 1, ny, nz - 1),
        "hz": (nx - 1, ny - 1, nz),
    }


def yee_shape(component, nx, ny, nz):
    """The shape of one component ("ex" ... "hz") of a Yee grid with nx, ny, nz nodes."""
    return yee_shapes(nx, ny, nz)[component]
