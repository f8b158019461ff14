"""Builds the Python module zevra with CMake (the native part _zevra and the
library it links) and installs it with the package's Python files.

    python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation .

ZEVRA_BUILD_DIR names an already configured CMake build tree to reuse (only
the module target is built there); by default a tree of its own is
configured under build/python-ext."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(HERE, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(zevra VERSION"):
                return line.split()[2]
    raise RuntimeError("no project version in CMakeLists.txt")


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("ZEVRA_BUILD_DIR")
        if not build_dir:
            build_dir = os.path.join(HERE, "build", "python-ext")
            subprocess.check_call([
                "cmake", "-S", HERE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                "-DZEVRA_TESTS=OFF", "-DZEVRA_BENCH=OFF", "-DZEVRA_PYTHON_MODULE=ON",
                "-DPython_EXECUTABLE=" + sys.executable,
            ])
        jobs = str(os.cpu_count() or 1)
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "_zevra", "-j", jobs])
        built = os.path.join(build_dir, "python", "zevra")
        native = [f for f in os.listdir(built) if f.startswith("_zevra") and f.endswith(".so")]
        if len(native) != 1:
            raise RuntimeError("expected one built _zevra module in " + built)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(built, native[0]), target)


setup(
    name="zevra",
    version=version(),
    description="Spinal-cord centerline detection in 3-D MR and CT volumes",
    packages=["zevra"],
    package_dir={"": "python"},
    ext_modules=[Extension("zevra._zevra", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": os.path.join("build", "setuptools")}},
    install_requires=["numpy"],
    python_requires=">=3.8",
    zip_safe=False,
)
