"""What Python's yaml.safe_load makes of metadata texts, for the tests of what the store refuses
and writes: each case N is the text given to the store, N.in.yml, and, where the store took it,
the text it wrote, N.out.yml.

`safe_load_verdicts.py DIR` writes DIR/verdicts.txt, one line per N.in.yml in the order of N:
"N refused" (yaml.safe_load raises on the text given, and the store wrote nothing), "N dropped"
(it raises on the text given and loads the text written: the store left out what it could not
load), "N loads" (it loads the text given, and the store wrote nothing), "N same" (it loads
both, to equal values), "N changed" (it loads both, to other values) or "N written-refused" (it
raises on the text written)."""
import glob
import os
import sys

import yaml


def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def verdict(given, written):
    try:
        value = load(given)
    except Exception:
        value = None
        if not os.path.exists(written):
            return "refused"
        try:
            load(written)
            return "dropped"
        except Exception:
            return "written-refused"
    if not os.path.exists(written):
        return "loads"
    try:
        return "same" if load(written) == value else "changed"
    except Exception:
        return "written-refused"


def main(directory):
    cases = sorted(int(os.path.basename(p).split(".")[0]) for p in glob.glob(os.path.join(directory, "*.in.yml")))
    lines = [f"{n} {verdict(os.path.join(directory, f'{n}.in.yml'), os.path.join(directory, f'{n}.out.yml'))}\n"
             for n in cases]
    with open(os.path.join(directory, "verdicts.txt"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main(sys.argv[1])
