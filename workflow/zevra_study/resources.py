"""Memory and time a job asks the scheduler for, from the size of its image.

The figures come from workflow/measure_resources.py (zevra_detect -axial -world
-qc -ctype=dpdt, one thread, peak resident memory and wall time on volumes
from 0.2 to 52 million voxels; see README, Running a study), with margins for
a node shared with other work.
"""
import math
import re

# Peak resident memory: about 72 MB of program and libraries plus 13.5 bytes
# per voxel (the volume as read, its 8-bit copy, the float response).
DETECT_BASE_MB = 72
DETECT_BYTES_PER_VOXEL = 13.5
MEMORY_MARGIN = 1.5
MIN_MEMORY_MB = 256

# Wall time grows with the pixels scored: every voxel resampled to the model's
# pixel size. Measured at up to 4.8 microseconds per scored pixel (reading,
# scoring, centerline, QC picture, writing) on one thread of a machine busy
# with other work, plus start-up.
DETECT_SECONDS_PER_PIXEL = 5e-6
DETECT_START_SECONDS = 2
TIME_MARGIN = 4
MIN_RUNTIME_MIN = 10

_PIXEL_SIZE = re.compile(r"^(ps0|ps1):\s*([-+0-9.eE]+)\s*$", re.M)


def model_pixel_area(model_file):
    """Training pixel area (mm^2) recorded in a model file; 1 when unreadable."""
    try:
        with open(model_file) as f:
            found = dict((k, float(v)) for k, v in _PIXEL_SIZE.findall(f.read()))
    except (OSError, ValueError):
        return 1.0
    area = abs(found.get("ps0", 1.0) * found.get("ps1", 1.0))
    return area if area > 0 else 1.0


def detect_mem_mb(voxels):
    need = DETECT_BASE_MB + DETECT_BYTES_PER_VOXEL * voxels / 2**20
    return max(MIN_MEMORY_MB, math.ceil(MEMORY_MARGIN * need))


def detect_runtime_min(voxels, inplane_mm2, model_area_mm2):
    pixels = voxels * inplane_mm2 / model_area_mm2
    seconds = DETECT_START_SECONDS + DETECT_SECONDS_PER_PIXEL * pixels
    return max(MIN_RUNTIME_MIN, math.ceil(TIME_MARGIN * seconds / 60))


# Training keeps the descriptor of every window in memory, twice over while
# the SVM trains: windows every -incr pixels (at the training pixel size) of
# every slice, each of (blocks per window) x (cells per block) x (bins)
# floats. Measured with the default training options (-incr=10 -hogbs=4
# -hogcs=2 -hogbstr=4, 2304 floats per window): 1144 MB and 56 s for 6.1
# million pixels (4 phantoms of 160 x 160 x 60 at 1 mm), 1161 MB and 70 s for
# the same pixels from 24.6 million voxels (0.5 mm).
TRAIN_BASE_MB = 80
TRAIN_COPIES = 2
TRAIN_SECONDS_PER_FLOAT = 0.5e-6
TRAIN_DEFAULTS = {"incr": 50, "hogws": 32, "hogbs": 8, "hogbstr": 8, "hogcs": 4, "hognbin": 9, "ps0": 1, "ps1": 1}


def train_settings(options):
    """The training options that set how many floats are kept, defaults filled in."""
    settings = dict(TRAIN_DEFAULTS)
    for option in options:
        name, _, value = option.lstrip("-").partition("=")
        if name in settings:
            try:
                settings[name] = float(value)
            except ValueError:
                pass  # zevra_train_svm itself reports the bad value
    return settings


def train_floats(pixel_areas_mm2, options):
    """Floats of descriptor kept for images of the given voxel count x pixel
    area (mm^2) each."""
    s = train_settings(options)
    area = abs(s["ps0"] * s["ps1"]) or 1.0
    pixels = sum(pixel_areas_mm2) / area
    windows = pixels / max(1.0, s["incr"]) ** 2
    blocks = (max(0.0, s["hogws"] - s["hogbs"]) / max(1.0, s["hogbstr"]) + 1) ** 2
    length = blocks * (s["hogbs"] / max(1.0, s["hogcs"])) ** 2 * s["hognbin"]
    return windows * length


def train_mem_mb(pixel_areas_mm2, options):
    need = TRAIN_BASE_MB + TRAIN_COPIES * 4 * train_floats(pixel_areas_mm2, options) / 2**20
    return max(MIN_MEMORY_MB, math.ceil(MEMORY_MARGIN * need))


def train_runtime_min(pixel_areas_mm2, options):
    seconds = DETECT_START_SECONDS + TRAIN_SECONDS_PER_FLOAT * train_floats(pixel_areas_mm2, options)
    return max(MIN_RUNTIME_MIN, math.ceil(TIME_MARGIN * seconds / 60))
