"""Shared fixtures: the built programs and small phantoms made by zevra_phantom."""

import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("ZEVRA_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BIN_DIR = os.environ.get("ZEVRA_BIN_DIR", os.path.join(SOURCE_DIR, "build", "bin"))
DEFAULT_MODEL = os.path.join(SOURCE_DIR, "models", "default")


def program(name, *args):
    """Runs a built program; returns its completed process (checked)."""
    return subprocess.run([os.path.join(BIN_DIR, name), *map(str, args)], check=True,
                          capture_output=True, text=True)


@pytest.fixture(scope="session")
def phantom(tmp_path_factory):
    """A small T2-like neck and its cord mask, as files."""
    d = tmp_path_factory.mktemp("phantom")
    image, mask = d / "neck.nii.gz", d / "cord.nii.gz"
    program("zevra_phantom", "-seed=7", "-size=88x88x10", "-curvature=0.5", image, mask)
    return str(image), str(mask)
