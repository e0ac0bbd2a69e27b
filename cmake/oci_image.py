"""The container image of the release: an OCI image layout, packed as a tar
(the form `podman load`, `docker load` and `skopeo copy oci-archive:` read),
of an image FROM scratch whose one layer holds the executable and its
licence notices, and whose entry point is the program, run as nobody. One
layer and one configuration serve every ARM variant that runs the program,
v5, v6 and v7, each named by a manifest of its own in an image index, which
the layout's index.json tags with the version and names as the image that
`podman load` makes of it.

Debian's umoci cannot name a platform's variant in an index, and buildah
packs its archives with the clock's time, so the layout is written here:
the tars by GNU tar and gzip as the release's others are, the JSON with
sorted keys, each blob named by its SHA-256 (sha256sum's).
"""

import json
import os
import subprocess
import time

MEDIA_TYPE = "application/vnd.oci.image."
VARIANTS = ("v5", "v6", "v7")
# nobody: the program needs no privilege.
USER = "65534:65534"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def sha256(data):
    return subprocess.run(["sha256sum"], input=data, capture_output=True, check=True).stdout.split()[0].decode()


def write(output, name, version, tree, entry_point, layout, tar, gzip):
    """Writes the image NAME:VERSION of the files under the directory tree
    (its layer), entry_point the program's path in it, by way of the new
    directory layout; tar(*options) gives GNU tar's archive of what the
    options name and gzip(data) the data compressed, as the release makes
    its archives."""
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    blobs = {}

    def blob(media_type, data, **fields):
        digest = sha256(data)
        blobs[digest] = data
        return {"mediaType": MEDIA_TYPE + media_type, "digest": f"sha256:{digest}", "size": len(data), **fields}

    layer_tar = tar("-C", tree, *sorted(os.listdir(tree)))
    layer = blob("layer.v1.tar+gzip", gzip(layer_tar))
    manifests = []
    for variant in VARIANTS:
        platform = {"architecture": "arm", "os": "linux", "variant": variant}
        config = blob("config.v1+json", canonical({
            **platform,
            "created": created,
            "config": {"User": USER, "Entrypoint": [entry_point]},
            "rootfs": {"type": "layers", "diff_ids": [f"sha256:{sha256(layer_tar)}"]},
            "history": [{"created": created, "created_by": f"{name} {version}"}],
        }))
        manifest = canonical({"schemaVersion": 2, "mediaType": MEDIA_TYPE + "manifest.v1+json",
                              "config": config, "layers": [layer]})
        manifests.append(blob("manifest.v1+json", manifest, platform=platform))
    # The variants in an index of their own, which the layout tags: tagged
    # side by side, one tag would name three images.
    image_index = blob("index.v1+json", canonical({
        "schemaVersion": 2, "mediaType": MEDIA_TYPE + "index.v1+json", "manifests": manifests,
        "annotations": {"org.opencontainers.image.version": version, "org.opencontainers.image.created": created},
    }), annotations={"org.opencontainers.image.ref.name": version,
                     # containerd's name for the image, which podman reads too.
                     "io.containerd.image.name": f"localhost/{name}:{version}"})

    os.makedirs(os.path.join(layout, "blobs", "sha256"))
    files = {"oci-layout": canonical({"imageLayoutVersion": "1.0.0"}),
             "index.json": canonical({"schemaVersion": 2, "mediaType": MEDIA_TYPE + "index.v1+json",
                                      "manifests": [image_index]}),
             **{f"blobs/sha256/{digest}": data for digest, data in blobs.items()}}
    for name, data in files.items():
        with open(os.path.join(layout, name), "wb") as f:
            f.write(data)
    with open(output, "wb") as f:
        f.write(tar("-C", layout, "blobs", "index.json", "oci-layout"))
