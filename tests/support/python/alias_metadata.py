"""Metadata texts whose aliases stand for far more than their own text, were each alias written
out: the store keeps them as anchors and aliases (creating an acquisition over HTTP, reading
metadata.yml)."""

PARAMS = "params: {model: mavik, channels: 8, windows: 4, samples: 64}"


def nested_aliases(levels, width):
    """Metadata whose last anchor stands for width ** levels scalars, in a few hundred bytes."""
    lines = [PARAMS, "registers:", "  a0: &a0 [" + ", ".join(["lol"] * width) + "]"]
    lines += [f"  a{k}: &a{k} [" + ", ".join([f"*a{k - 1}"] * width) + "]" for k in range(1, levels + 1)]
    return "\n".join(lines) + "\n"


def aliased_text(size, widths):
    """Metadata of a text of `size` bytes under `anchor` and levels of alias lists `l1`, `l2`,
    ...: the first holds widths[0] aliases of the text, each next one widths[k] aliases of the
    one before."""
    lines = [PARAMS, "registers:", f'  anchor: &x0 "{"x" * size}"']
    lines += [f"  l{k + 1}: &x{k + 1} [" + ", ".join([f"*x{k}"] * width) + "]" for k, width in enumerate(widths)]
    return "\n".join(lines) + "\n"


def aliased_list(size, uses):
    """Metadata of a list of `size` numbers under `anchor` and `uses` aliases of it."""
    return (PARAMS + "\nregisters:\n  anchor: &x [" + ", ".join(["1"] * size) + "]\n  uses: ["
            + ", ".join(["*x"] * uses) + "]\n")
