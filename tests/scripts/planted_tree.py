"""A project script run on a small tree of files planted in a temporary folder."""
import os
import subprocess
import sys
import tempfile

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


def run_on_tree(script, files, *args):
    """Runs scripts/`script` with --root at a tree of `files` ({path: text}) and the extra `args`."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return subprocess.run([sys.executable, os.path.join(SCRIPTS, script), "--root", root, *args],
                              capture_output=True, text=True)
