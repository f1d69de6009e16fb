"""The layer order of the tree's folders, read from cmake/layers.txt (the one place it is written)."""
import os

DEFAULT_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "layers.txt")


def read_layers(path=DEFAULT_FILE):
    """(folders from the lowest layer up, {include/quelt/<sub> name: folder})."""
    folders = []
    public = {}
    with open(path) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            folders.append(words[0])
            for sub in words[1:]:
                public[sub] = words[0]
    return folders, public
