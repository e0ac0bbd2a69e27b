"""The container image of the release: an OCI image layout, packed as a tar
(the form that `podman pull oci-archive:` and `skopeo copy oci-archive:`
read, by a tag, as the tests do), of an image FROM scratch whose one layer holds the executable
and its licence notices, and whose entry point is the program, run as
nobody. One layer and one configuration serve every ARM variant that runs
the program, v5, v6 and v7, each named by a manifest of its own in an image
index.

The layout's index.json tags each object once: the image index with the
version (VERSION), which podman, skopeo and registries resolve to a
platform's image and which podman names as the image that it pulls; and
each variant's manifest with VERSION-VARIANT, for tools
that take one platform's image alone, as Debian's umoci does. The index
carries the annotations that registries show.

Debian's umoci cannot name a platform's variant in an index, and buildah
packs its archives with the clock's time, so the layout is written here:
the tars by GNU tar and gzip as the release's others are, the JSON with
sorted keys, each blob named by its SHA-256 (sha256sum's).
"""

import json
import os
import re
import subprocess
import time

MEDIA_TYPE = "application/vnd.oci.image."
VARIANTS = ("v5", "v6", "v7")
# nobody: the program needs no privilege.
USER = "65534:65534"
# Debian's PATH, for anything run in the container beside the entry point.
PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The SPDX names of the licences that the copyright file names by Debian's.
SPDX = {"Expat": "MIT", "MIT": "MIT", "ISC": "ISC", "BSD-2-clause": "BSD-2-Clause",
        "BSD-3-clause": "BSD-3-Clause", "GPL-3+ with GCC-exception-3.1": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "public-domain": "LicenseRef-public-domain", "permissive": "LicenseRef-permissive"}


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def sha256(data):
    return subprocess.run(["sha256sum"], input=data, capture_output=True, check=True).stdout.split()[0].decode()


def licenses(copyright_path):
    """The SPDX expression of every licence that the copyright file names."""
    with open(copyright_path, encoding="utf-8") as f:
        names = re.findall(r"^License: (.+)$", f.read(), re.M)
    spdx = []
    for name in (part for synopsis in names for part in synopsis.split(" and ")):
        if SPDX[name] not in spdx:
            spdx.append(SPDX[name])
    return " AND ".join(spdx)


def write(output, name, version, tree, entry_point, copyright_path, revision, layout, tar, gzip, layer_command):
    """Writes the image NAME:VERSION of the files under the directory tree
    (its layer), entry_point the program's path in it, by way of the new
    directory layout; tar(*options) gives GNU tar's archive of what the
    options name and gzip(data) the data compressed, as the release makes
    its archives, and layer_command says how that makes the layer.
    revision names the sources it was built from."""
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    blobs = {}

    def blob(media_type, data, **fields):
        digest = sha256(data)
        blobs[digest] = data
        return {"mediaType": MEDIA_TYPE + media_type, "digest": f"sha256:{digest}", "size": len(data), **fields}

    members = sorted(os.listdir(tree))
    layer_tar = tar("-C", tree, *members)
    layer = blob("layer.v1.tar+gzip", gzip(layer_tar))
    manifests = []
    for variant in VARIANTS:
        platform = {"architecture": "arm", "os": "linux", "variant": variant}
        config = blob("config.v1+json", canonical({
            **platform,
            "created": created,
            "config": {"User": USER, "Entrypoint": [entry_point], "Env": [PATH]},
            "rootfs": {"type": "layers", "diff_ids": [f"sha256:{sha256(layer_tar)}"]},
            "history": [{"created": created, "created_by": layer_command(*members)}],
        }))
        manifest = canonical({"schemaVersion": 2, "mediaType": MEDIA_TYPE + "manifest.v1+json",
                              "config": config, "layers": [layer]})
        manifests.append(blob("manifest.v1+json", manifest, platform=platform))
    annotations = {
        "org.opencontainers.image.title": name,
        "org.opencontainers.image.version": version,
        "org.opencontainers.image.created": created,
        "org.opencontainers.image.licenses": licenses(copyright_path),
        "org.opencontainers.image.revision": revision,
    }
    image_index = blob("index.v1+json", canonical({
        "schemaVersion": 2, "mediaType": MEDIA_TYPE + "index.v1+json", "manifests": manifests,
        "annotations": annotations,
    }), annotations={"org.opencontainers.image.ref.name": version,
                     # containerd's name for the image, which podman reads too.
                     "io.containerd.image.name": f"localhost/{name}:{version}"})
    tagged = [image_index, *({**manifest, "annotations": {"org.opencontainers.image.ref.name":
                                                           f"{version}-{manifest['platform']['variant']}"}}
                             for manifest in manifests)]

    os.makedirs(os.path.join(layout, "blobs", "sha256"))
    files = {"oci-layout": canonical({"imageLayoutVersion": "1.0.0"}),
             "index.json": canonical({"schemaVersion": 2, "mediaType": MEDIA_TYPE + "index.v1+json",
                                      "manifests": tagged}),
             **{f"blobs/sha256/{digest}": data for digest, data in blobs.items()}}
    for file_name, data in files.items():
        with open(os.path.join(layout, file_name), "wb") as f:
            f.write(data)
    with open(output, "wb") as f:
        f.write(tar("-C", layout, "blobs", "index.json", "oci-layout"))
