"""What a metadata text means, as Python's yaml.safe_load reads it, for the tests that compare
what the store keeps of a text with what Python makes of it.

`expected(text)` is yaml.safe_load's value of the text with the store's own rules applied:
only `params` and `registers` are kept (another top-level key is dropped, unread); the keys of
`params` are their texts as written, `model` is the text of its scalar, `channels`, `windows`
and `samples` are unsigned integers written plain and untagged (decimal, or 0x / 0o / 0b digits,
an optional +); `registers` with no value at all is an empty dict. It raises `Refused` where
yaml.safe_load raises on the text, and where the store's rules refuse it: a key given twice in
one mapping (keys equal as Python values; merged keys are not given twice), an alias inside the
node it names, a field of `params` missing or of the wrong form.

`same(a, b)` compares two values strictly: types at every place (1, 1.0 and True differ), the
order of dict keys, NaN equal to NaN, -0.0 unlike 0.0, the offsets of aware times."""
import datetime
import math
import re

import yaml
from yaml.nodes import MappingNode, ScalarNode, SequenceNode

MERGE = "tag:yaml.org,2002:merge"
UNSIGNED = re.compile(r"\+?(?:[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+|0b[01]+)")


class Refused(Exception):
    pass


class _Loader(yaml.SafeLoader):
    """PyYAML's safe loader (its pure-Python reader), keeping whether a scalar had a tag written,
    refusing keys given twice and telling which mapping entries are a mapping's own."""

    def compose_scalar_node(self, anchor):
        tagged = self.peek_event().tag is not None
        node = super().compose_scalar_node(anchor)
        node.tag_written = tagged
        return node

    def compose_mapping_node(self, anchor):
        node = super().compose_mapping_node(anchor)
        node.own = sum(1 for k, _ in node.value if k.tag != MERGE)  # before any merge is applied
        return node

    def construct_mapping(self, node, deep=False):
        if isinstance(node, MappingNode):
            own = node.own
            self.flatten_mapping(node)
            seen = {}
            for key_node, _ in node.value[len(node.value) - own:]:
                key = self.construct_object(key_node, deep=deep)
                try:
                    if key in seen:
                        raise Refused(f"a key given twice: {key!r}")
                except TypeError:
                    pass  # unhashable: the base class refuses it below
                else:
                    seen[key] = None
        return super().construct_mapping(node, deep=deep)


def _has_cycle(root):
    """Whether a node holds itself (an alias inside the node it names)."""
    state = {}  # id -> 1 open, 2 done
    stack = [(root, False)]
    while stack:
        node, leaving = stack.pop()
        if leaving:
            state[id(node)] = 2
            continue
        if state.get(id(node)) == 2:
            continue
        if state.get(id(node)) == 1:
            return True
        state[id(node)] = 1
        stack.append((node, True))
        if isinstance(node, SequenceNode):
            children = node.value
        elif isinstance(node, MappingNode):
            children = [n for pair in node.value for n in pair]
        else:
            children = []
        for child in children:
            if state.get(id(child)) == 1:
                return True
            if state.get(id(child)) != 2:
                stack.append((child, False))
    return False


def _absent(node):
    return isinstance(node, ScalarNode) and node.style is None and not node.tag_written and node.value == ""


def _text_keyed(loader, node, where, checked=lambda text: True):
    """A mapping's entries by the texts of their keys, as the store reads the root and params:
    merged entries first, a key of its own given twice refused where `checked` says so."""
    own = node.own
    loader.flatten_mapping(node)
    entries = {}
    own_seen = set()
    for index, (key_node, value_node) in enumerate(node.value):
        if not isinstance(key_node, ScalarNode):
            raise Refused(f"{where}: a key that is not a scalar")
        text = key_node.value
        is_own = index >= len(node.value) - own
        if is_own:
            if text in own_seen and checked(text):
                raise Refused(f"{where}: {text!r} given twice")
            own_seen.add(text)
        entries[text] = (key_node, value_node)
    return entries


def expected(text):
    try:
        loader = _Loader(text)
    except yaml.YAMLError as e:  # a character Python's reader refuses
        raise Refused(str(e))
    try:
        return _expected(loader)
    except Refused:
        raise
    except Exception as e:  # what yaml.safe_load raises reading or constructing
        raise Refused(f"{type(e).__name__}: {e}")
    finally:
        loader.dispose()


def _expected(loader):
    root = loader.get_single_node()
    if root is None or _absent(root):
        raise Refused("missing params")
    if _has_cycle(root):
        raise Refused("an alias inside the node it names")
    if not isinstance(root, MappingNode) or root.tag != "tag:yaml.org,2002:map":
        raise Refused("the root is not a mapping")
    top = _text_keyed(loader, root, "the root", lambda text: text in ("params", "registers"))
    if "params" not in top:
        raise Refused("missing params")
    if "registers" not in top:
        raise Refused("missing registers")
    params = _params(loader, top["params"][1])
    for name in ("params", "registers"):
        hash(loader.construct_object(top[name][0], deep=True))
    registers_node = top["registers"][1]
    if _absent(registers_node):
        registers = {}
    elif isinstance(registers_node, MappingNode) and registers_node.tag == "tag:yaml.org,2002:map":
        registers = loader.construct_object(registers_node, deep=True)
    else:
        raise Refused("registers is not a mapping")
    return {"params": params, "registers": registers}


def _params(loader, node):
    if _absent(node):
        raise Refused("params: missing model")
    if not isinstance(node, MappingNode) or node.tag != "tag:yaml.org,2002:map":
        raise Refused("params is not a mapping")
    sources = [v for k, v in node.value if k.tag == MERGE]
    entries = _text_keyed(loader, node, "params")
    # Merged mappings are constructed as yaml.safe_load constructs them.
    for source in sources:
        for mapping in (source.value if isinstance(source, SequenceNode) else [source]):
            if isinstance(mapping, MappingNode):
                loader.construct_mapping(mapping, deep=True)
    out = {}
    for name in ("model", "channels", "windows", "samples"):
        if name not in entries:
            raise Refused(f"params: missing {name}")
    for text, (key_node, value_node) in entries.items():
        hash(loader.construct_object(key_node, deep=True))
        value = loader.construct_object(value_node, deep=True)
        if text == "model":
            if not isinstance(value_node, ScalarNode):
                raise Refused("params.model is not a scalar")
            value = value_node.value
        elif text in ("channels", "windows", "samples"):
            if (not isinstance(value_node, ScalarNode) or value_node.style is not None or value_node.tag_written
                    or not UNSIGNED.fullmatch(value_node.value)):
                raise Refused(f"params.{text} is not an unsigned integer")
            value = int(value_node.value.lstrip("+"), 0) if not value_node.value.lstrip("+").isdigit() \
                else int(value_node.value.lstrip("+"))
            if value >= 1 << 64:
                raise Refused(f"params.{text} passes 64 bits")
        out[text] = value
    ordered = {name: out.pop(name) for name in ("model", "channels", "windows", "samples")}
    ordered.update(out)
    return ordered


def same(a, b, _seen=None):
    """Whether `a` and `b` are the same value, strictly (see the module's text)."""
    seen = set() if _seen is None else _seen
    todo = [(a, b)]
    while todo:
        x, y = todo.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, (list, tuple, dict, set)):
            if (id(x), id(y)) in seen:
                continue
            seen.add((id(x), id(y)))
        if isinstance(x, float):
            if not ((math.isnan(x) and math.isnan(y)) or repr(x) == repr(y)):
                return False
        elif isinstance(x, datetime.datetime):
            if x != y or x.utcoffset() != y.utcoffset() or x.replace(tzinfo=None) != y.replace(tzinfo=None):
                return False
        elif isinstance(x, (list, tuple)):
            if len(x) != len(y):
                return False
            todo.extend(zip(x, y))
        elif isinstance(x, dict):
            if len(x) != len(y):
                return False
            for (kx, vx), (ky, vy) in zip(x.items(), y.items()):
                todo.append((kx, ky))
                todo.append((vx, vy))
        elif isinstance(x, set):
            if len(x) != len(y):
                return False
            rest = list(y)
            for item in x:
                match = next((i for i, other in enumerate(rest) if same(item, other, set())), None)
                if match is None:
                    return False
                rest.pop(match)
        elif x != y:
            return False
    return True


def verdict(sent, stored):
    """What the store did with `sent` against what yaml.safe_load makes of it: "same" (both read
    it, as the same value), "refused" (both refused it), "differs", "store-refused" (only the
    store refused it), "store-accepted" (only yaml.safe_load or the store's rules refuse it) or
    "stored-unloadable" (yaml.safe_load refuses what the store wrote)."""
    try:
        want = expected(sent)
    except Refused:
        return "refused" if stored is None else "store-accepted"
    if stored is None:
        return "store-refused"
    try:
        got = yaml.safe_load(stored)
    except Exception:
        return "stored-unloadable"
    return "same" if same(want, got) else "differs"


def main(directory):
    """For each DIR/N.in.yml, and DIR/N.out.yml where the store wrote one: DIR/verdicts.txt,
    "N verdict" a line."""
    import glob
    import os

    numbers = sorted(int(os.path.basename(p).split(".")[0]) for p in glob.glob(os.path.join(directory, "*.in.yml")))
    lines = []
    for n in numbers:
        with open(os.path.join(directory, f"{n}.in.yml"), encoding="utf-8", newline="") as f:
            sent = f.read()
        out = os.path.join(directory, f"{n}.out.yml")
        stored = None
        if os.path.exists(out):
            with open(out, encoding="utf-8", newline="") as f:
                stored = f.read()
        lines.append(f"{n} {verdict(sent, stored)}\n")
    with open(os.path.join(directory, "verdicts.txt"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    import sys

    main(sys.argv[1])
