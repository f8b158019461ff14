"""A study as the workflow sees it: the configuration checked and resolved,
the dataset's images and skipped files, the model of each image and what each
image's derivatives are called."""
import os
import shlex

from . import StudyError
from .bids import Skipped, anat_folders, derivative, find_images
from .detect import fixed_options
from .files import read_json
from . import resources

# Options the workflow sets itself for every detection.
RESERVED_DETECT_OPTIONS = {"axial", "world", "qc", "ext", "ctype", "otime", "seg", "h", "help", "version"}
RESERVED_TRAIN_OPTIONS = {"axial", "list", "app", "h", "help", "version"}
NO_MODEL = ("", "none", "null")


def option_list(value, key, reserved):
    """Options given as one string or a list; an option the workflow sets itself is an error."""
    if value is None:
        return []
    options = shlex.split(value) if isinstance(value, str) else [str(v) for v in value]
    for option in options:
        if not option.startswith("-"):
            raise StudyError(f"{key}: {option} is not an option (options start with -)")
        name = option.split("=", 1)[0]
        if name.lstrip("-") in reserved:
            raise StudyError(f"{key} may not set {name}: the workflow sets it")
    return options


def positive_int(config, key):
    value = config.get(key)
    try:
        number = int(value)
    except (TypeError, ValueError):
        number = 0
    if number < 1 or str(number) != str(value).strip():
        raise StudyError(f"{key} must be a whole number of 1 or more, got {value}")
    return number


class Study:
    def __init__(self, config, repo):
        """config: the workflow's configuration; repo: the repository root,
        where relative model and program paths are looked up when they are
        not found from the current folder."""
        self.repo = repo
        if not config.get("bids"):
            raise StudyError("give the BIDS dataset with --config bids=DIR")
        self.bids = str(config["bids"])
        self.out = str(config.get("out") or os.path.join(self.bids, "derivatives", "zevra"))
        self.labels = str(config.get("labels") or os.path.join(self.bids, "derivatives", "labels"))
        self.label_suffix = str(config.get("label_suffix") or "label-SC_seg")
        bin_dir = self._find(str(config.get("bin") or "build/bin"))
        self.detect_program = self._program(bin_dir, "zevra_detect")
        self.train_program = os.path.join(bin_dir, "zevra_train_svm")
        self.ctype = str(config.get("ctype") or "dpdt")
        self.detect_options = option_list(config.get("detect_options"), "detect_options", RESERVED_DETECT_OPTIONS)
        self.train_options = option_list(config.get("train_options"), "train_options", RESERVED_TRAIN_OPTIONS)
        self.detect_threads = positive_int(config, "detect_threads")
        self.train_threads = positive_int(config, "train_threads")
        self.thumbnail_width = positive_int(config, "thumbnail_width")
        self.models = self._models(config.get("models") or {})
        self.valid_images, skipped = find_images(self.bids)
        self.anat_folders = [folder for folder, _, _ in anat_folders(self.bids)]
        self.images = [image for image in self.valid_images if image.suffix in self.models]
        self.skipped = sorted(
            skipped + [Skipped(image.rel, f"no model for suffix {image.suffix} (set models.{image.suffix})")
                       for image in self.valid_images if image.suffix not in self.models],
            key=lambda s: s.rel,
        )
        self._check_models()
        self.by_prefix = {image.prefix: image for image in self.images}
        self.train_suffixes = [str(s) for s in (config.get("train_suffixes") or [])]

    # Paths -----------------------------------------------------------------

    def _find(self, path):
        """A relative path as found from the current folder, else in the repository."""
        if os.path.isabs(path) or os.path.exists(path) or os.path.exists(path + ".yml"):
            return path
        return os.path.join(self.repo, path)

    def _program(self, bin_dir, name):
        path = os.path.join(bin_dir, name)
        if not os.access(path, os.X_OK):
            raise StudyError(f"{path} not found: build the programs with scripts/build.sh or set bin=")
        return path

    def _models(self, table):
        if not isinstance(table, dict):
            raise StudyError(f"models must map suffixes to model files, got {table}")
        models = {}
        for suffix, root in table.items():
            if root is None or str(root).strip().lower() in NO_MODEL:
                continue
            root = str(root)
            root = root[:-4] if root.endswith(".yml") else root
            models[str(suffix)] = self._find(root)
        return models

    def _check_models(self):
        """Every suffix that has images needs its model file, before any work."""
        for suffix in sorted({image.suffix for image in self.images}):
            model = self.models[suffix] + ".yml"
            if not os.path.isfile(model):
                count = sum(image.suffix == suffix for image in self.images)
                images = f"{count} image" + ("s" if count > 1 else "")
                raise StudyError(
                    f"the model {model} for {suffix} ({images}) does not exist; give one with "
                    f"--config 'models={{{suffix}: ROOT}}' or leave them out with --config 'models={{{suffix}: none}}'"
                )

    def skipped_files(self):
        """The skipped files that exist, as inputs of the skipped table. Snakemake
        cannot record a name that is not UTF-8 or holds a line break (it is not
        printable); the time of its folder still counts."""
        paths = [os.path.join(self.bids, s.rel) for s in self.skipped]
        return [p for p in paths if os.path.isfile(p) and p.isprintable()]

    def path(self, prefix, kind):
        return os.path.join(self.out, derivative(prefix, kind))

    def model_file(self, image):
        return self.models[image.suffix] + ".yml"

    def used_models(self):
        """Model file -> the suffixes of the dataset that use it."""
        used = {}
        for image in self.images:
            used.setdefault(self.model_file(image), set()).add(image.suffix)
        return {model: sorted(suffixes) for model, suffixes in sorted(used.items())}

    # Detection -------------------------------------------------------------

    def options(self):
        return fixed_options(self.ctype) + self.detect_options

    def recorded_failure(self, image):
        """True when the image's failure record is newer than the image and the
        model and was written with today's model and options: the image is not
        tried again until one of them changes."""
        path = self.path(image.prefix, "failure")
        record = read_json(path)
        if not record or record.get("Status") != "failed":
            return False
        model = self.model_file(image)
        stamp = os.path.getmtime(path)
        return (
            record.get("Options") == self.options()
            and record.get("Model", {}).get("Path") == model
            and stamp >= os.path.getmtime(image.path)
            and stamp >= os.path.getmtime(model)
        )

    def detection_targets(self, image):
        """What a complete run leaves for an image: its derivatives, or its
        failure record when that is current."""
        if self.recorded_failure(image):
            return [self.path(image.prefix, "failure")]
        return [self.path(image.prefix, kind) for kind in ("mask", "csv", "qc", "sidecar")]

    def detect_mem_mb(self, image):
        return resources.detect_mem_mb(image.voxels)

    def detect_runtime_min(self, image):
        area = resources.model_pixel_area(self.model_file(image))
        return resources.detect_runtime_min(image.voxels, image.inplane_mm2, area)

    def report_rows(self):
        """What the report reads for each image."""
        return [
            {
                "source": image.rel,
                "subject": image.subject,
                "session": image.session,
                "suffix": image.suffix,
                "sidecar": self.path(image.prefix, "sidecar"),
                "qc": self.path(image.prefix, "qc"),
                "failure": self.path(image.prefix, "failure"),
                "log": self.path(image.prefix, "log"),
            }
            for image in self.images
        ]

    # Training --------------------------------------------------------------

    def label_mask(self, image):
        return os.path.join(self.labels, os.path.dirname(image.rel), f"{image.stem}_{self.label_suffix}.nii.gz")

    def training_pairs(self, suffix):
        return [(image, self.label_mask(image)) for image in self.valid_images
                if image.suffix == suffix and os.path.isfile(self.label_mask(image))]

    def trainable_suffixes(self):
        """The suffixes asked for (train_suffixes), each of which needs masks;
        else every suffix that has masks."""
        where = f"under {self.labels} (sub-*/[ses-*/]anat/<image name>_{self.label_suffix}.nii.gz)"
        for suffix in self.train_suffixes:
            if not self.training_pairs(suffix):
                raise StudyError(f"no {suffix} image of the dataset has a cord mask {where}")
        suffixes = self.train_suffixes or sorted({image.suffix for image in self.valid_images})
        trainable = [s for s in suffixes if self.training_pairs(s)]
        if not trainable:
            raise StudyError(f"no image of the dataset has a cord mask {where}")
        return trainable

    def _training_areas(self, suffix):
        return [image.voxels * image.inplane_mm2 for image, _ in self.training_pairs(suffix)]

    def train_mem_mb(self, suffix):
        return resources.train_mem_mb(self._training_areas(suffix), self.train_options)

    def train_runtime_min(self, suffix):
        return resources.train_runtime_min(self._training_areas(suffix), self.train_options)

    def model_path(self, suffix, ending):
        return os.path.join(self.out, "models", f"{suffix}{ending}")
