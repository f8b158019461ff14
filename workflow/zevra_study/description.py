"""dataset_description.json of the derivatives: what made them, with which models."""
from .files import sha256, write_json


def write(path, version, used_models, options, dataset):
    """used_models: model file -> the suffixes it was applied to."""
    write_json(
        path,
        {
            "Name": "zevra spinal cord centerlines",
            "BIDSVersion": "1.8.0",
            "DatasetType": "derivative",
            "GeneratedBy": [
                {
                    "Name": "zevra",
                    "Version": version,
                    "Description": "zevra_detect " + " ".join(options) + ", one run per image",
                    "Models": [
                        {"Path": model, "Suffixes": suffixes, "SHA256": sha256(model)}
                        for model, suffixes in used_models.items()
                    ],
                }
            ],
            "SourceDatasets": [{"URL": dataset}],
        },
    )
