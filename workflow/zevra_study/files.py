"""Writing files so that a reader never sees half of one, and checksums."""
import hashlib
import json
import os
import tempfile


def write_atomic(path, data):
    """Writes bytes or text to path through a temporary file in the same folder,
    renamed into place when complete."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    binary = isinstance(data, (bytes, bytearray))
    # File names that are not UTF-8 come back as the bytes they were.
    text = {} if binary else {"encoding": "utf-8", "errors": "surrogateescape"}
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        with os.fdopen(fd, "wb" if binary else "w", **text) as f:
            f.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def write_json(path, obj):
    write_atomic(path, json.dumps(obj, indent=2) + "\n")


def read_json(path):
    """The object in a JSON file, or None when the file is missing or unreadable."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()
