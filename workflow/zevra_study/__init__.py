"""Running zevra over whole BIDS datasets: finding images, naming derivatives,
running and recording one detection per image, the study report and training.

The modules raise StudyError with a one-line message; only the Snakefile and
the command-line entry points turn it into an exit status.
"""


class StudyError(Exception):
    """A problem with the dataset, the configuration or one run, in one line."""
