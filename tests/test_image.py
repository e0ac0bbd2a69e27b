"""The container image as the container tools read it: skopeo resolves each
linux/arm variant to a configuration of its own and finds no arm64 image
(an arm64 host names the platform); the layer holds exactly the executable
and the licence notices as the Debian package holds them, owned by root;
umoci makes of it a runtime bundle that runs the program as nobody;
oci-image-tool finds the layout valid; and the README's command pushes all
of it to a registry (Debian's docker-registry, on loopback).

Each tag names one object; each configuration runs the executable as
nobody with PATH among its environment; the index's annotations hold the
licences in SPDX's terms and the source archive's SHA-256 as the
revision; umoci unpacks a variant's tag from the archive as it is
unpacked; and, where this host made the release, the layer is made again
by the command that its history names."""

import hashlib
import io
import json
import os
import socket
import subprocess
import tarfile
import tempfile
import time
import unittest

import harness
from harness import DEB_PAYLOAD, FILES, RELEASE_DIR, RELEASE_IN_SYSTEM, SOURCE_ARCHIVE, VERSION

IMAGE = os.path.join(RELEASE_DIR, FILES["image"])
REFERENCE = f"oci-archive:{IMAGE}:{VERSION}"
VARIANTS = ("v5", "v6", "v7")
LAYER_FILES = [
    ("usr/", 0o755), ("usr/bin/", 0o755), ("usr/bin/helloworld", 0o755), ("usr/share/", 0o755),
    ("usr/share/doc/", 0o755), ("usr/share/doc/helloworld/", 0o755), ("usr/share/doc/helloworld/copyright", 0o644),
]


def skopeo(*args):
    return subprocess.run(["skopeo", *args], capture_output=True, text=True, check=False)


def copy_variant(variant, destination):
    """The image of one variant, copied by skopeo into an OCI layout
    directory, as a container engine pulls it."""
    result = skopeo("copy", "--quiet", "--override-arch", "arm", "--override-variant", variant, REFERENCE,
                    f"oci:{destination}:{VERSION}")
    if result.returncode != 0:
        raise AssertionError(result.stderr)


def blob(layout, descriptor):
    with open(os.path.join(layout, "blobs", *descriptor["digest"].split(":")), "rb") as f:
        return f.read()


class PlatformTest(unittest.TestCase):
    def test_each_variant_resolves_to_its_own_configuration(self):
        configurations = set()
        for variant in VARIANTS:
            with self.subTest(variant):
                result = skopeo("inspect", "--config", "--override-arch", "arm", "--override-variant", variant,
                                REFERENCE)
                self.assertEqual(result.returncode, 0, result.stderr)
                config = json.loads(result.stdout)
                self.assertEqual((config["os"], config["architecture"], config["variant"]), ("linux", "arm", variant))
                self.assertEqual(config["config"], {
                    "User": "65534:65534", "Entrypoint": ["/usr/bin/helloworld"],
                    "Env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]})
                configurations.add(result.stdout)
        self.assertEqual(len(configurations), len(VARIANTS))

    def test_arm64_finds_no_image_unless_it_names_the_platform(self):
        result = skopeo("inspect", "--override-arch", "arm64", REFERENCE)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r'no image found in image index for architecture \W*arm64')

    def test_each_tag_names_one_object_the_version_the_index_named_for_podman(self):
        with tarfile.open(IMAGE) as archive:
            index = json.load(archive.extractfile("index.json"))
        self.assertEqual([(m["mediaType"].rsplit(".", 2)[-2], m["annotations"]) for m in index["manifests"]],
                         [("index", {"org.opencontainers.image.ref.name": VERSION,
                                     "io.containerd.image.name": f"localhost/helloworld:{VERSION}"}),
                          *(("manifest", {"org.opencontainers.image.ref.name": f"{VERSION}-{variant}"})
                            for variant in VARIANTS)])
        self.assertEqual([m.get("platform", {}).get("variant") for m in index["manifests"]], [None, *VARIANTS])

    def test_the_index_carries_the_annotations_that_registries_show(self):
        raw = skopeo("inspect", "--raw", REFERENCE)
        self.assertEqual(raw.returncode, 0, raw.stderr)
        annotations = json.loads(raw.stdout)["annotations"]
        with open(SOURCE_ARCHIVE, "rb") as f:
            revision = f"sha256:{hashlib.sha256(f.read()).hexdigest()}"
        self.assertEqual({key.removeprefix("org.opencontainers.image."): value for key, value in annotations.items()},
                         {"title": "helloworld", "version": VERSION, "revision": revision,
                          "created": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                   time.gmtime(int(harness.changelog_field("Timestamp")))),
                          "licenses": annotations.get("org.opencontainers.image.licenses")})
        licences = annotations["org.opencontainers.image.licenses"].split(" AND ")
        for licence in ("MIT", "GPL-3.0-or-later WITH GCC-exception-3.1"):
            self.assertIn(licence, licences)


class LayerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.layouts = {}
        cls.top = tempfile.TemporaryDirectory()
        for variant in VARIANTS:
            layout = os.path.join(cls.top.name, variant)
            copy_variant(variant, layout)
            with open(os.path.join(layout, "index.json"), encoding="utf-8") as f:
                manifest = json.loads(blob(layout, json.load(f)["manifests"][0]))
            cls.layouts[variant] = (layout, manifest)

    @classmethod
    def tearDownClass(cls):
        cls.top.cleanup()

    def test_every_variant_has_the_same_one_layer(self):
        layers = {json.dumps(manifest["layers"]) for _, manifest in self.layouts.values()}
        self.assertEqual(len(layers), 1)
        self.assertEqual(len(self.layouts["v5"][1]["layers"]), 1)

    def test_layer_holds_the_executable_and_the_notices_owned_by_root(self):
        layout, manifest = self.layouts["v7"]
        with tarfile.open(fileobj=io.BytesIO(blob(layout, manifest["layers"][0]))) as layer:
            members = layer.getmembers()
            self.assertEqual([(m.name + ("/" if m.isdir() else ""), m.mode) for m in members], LAYER_FILES)
            self.assertEqual({(m.uid, m.gid) for m in members}, {(0, 0)})
            self.assertEqual({m.mtime for m in members}, {int(harness.changelog_field("Timestamp"))})
            for member in members:
                if member.isfile():
                    with self.subTest(member.name), open(os.path.join(DEB_PAYLOAD, member.name), "rb") as f:
                        self.assertEqual(layer.extractfile(member).read(), f.read())


# Where this host's tar made the release's: another tar (Debian 12's 1.34
# and 13's 1.35 fill ustar's device fields apart) makes other bytes.
if not RELEASE_IN_SYSTEM:
    class HistoryTest(unittest.TestCase):
        def test_the_layer_s_history_is_the_command_that_makes_it(self):
            with tempfile.TemporaryDirectory() as top:
                copy_variant("v7", os.path.join(top, "image"))
                with open(os.path.join(top, "image", "index.json"), encoding="utf-8") as f:
                    manifest = json.loads(blob(os.path.join(top, "image"), json.load(f)["manifests"][0]))
                config = json.loads(blob(os.path.join(top, "image"), manifest["config"]))
                command = config["history"][0]["created_by"]
                self.assertRegex(command, r"^tar --create .* \| gzip -9n$")
                files = os.path.join(top, "files")
                os.makedirs(files)
                with tarfile.open(fileobj=io.BytesIO(blob(os.path.join(top, "image"), manifest["layers"][0]))) as l:
                    l.extractall(files)
                made = subprocess.run(["sh", "-c", command], cwd=files, capture_output=True, check=True).stdout
                self.assertEqual(f"sha256:{hashlib.sha256(made).hexdigest()}", manifest["layers"][0]["digest"])


class BundleTest(unittest.TestCase):
    def test_umoci_makes_of_a_variant_s_tag_a_bundle_that_runs_the_program_as_nobody(self):
        with tempfile.TemporaryDirectory() as top:
            layout = os.path.join(top, "image")
            os.makedirs(layout)
            subprocess.run(["tar", "-xf", IMAGE, "-C", layout], check=True)
            rootless = [] if os.geteuid() == 0 else ["--rootless"]
            result = subprocess.run(["umoci", "unpack", *rootless, "--image", f"{layout}:{VERSION}-v5",
                                     os.path.join(top, "bundle")], capture_output=True, text=True, check=False)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(top, "bundle", "config.json"), encoding="utf-8") as f:
                process = json.load(f)["process"]
            self.assertEqual(process["args"], ["/usr/bin/helloworld"])
            self.assertEqual((process["user"]["uid"], process["user"]["gid"]), (65534, 65534))
            self.assertEqual(harness.run(executable=os.path.join(top, "bundle", "rootfs", "usr", "bin",
                                                                 "helloworld"))[:3], (harness.BANNER, b"", 0))


class LintTest(unittest.TestCase):
    def test_oci_image_tool_finds_the_layout_valid(self):
        with tempfile.TemporaryDirectory() as layout:
            subprocess.run(["tar", "-xf", IMAGE, "-C", layout], check=True)
            result = subprocess.run(["oci-image-tool", "validate", "--type", "image", layout],
                                    capture_output=True, text=True, check=False)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("Validation succeeded", result.stdout)


class RegistryTest(unittest.TestCase):
    def setUp(self):
        top = tempfile.TemporaryDirectory()
        self.addCleanup(top.cleanup)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.address = f"127.0.0.1:{probe.getsockname()[1]}"
        config = os.path.join(top.name, "config.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n"
                    f"    rootdirectory: {top.name}/storage\nhttp:\n  addr: {self.address}\n")
        registry = subprocess.Popen(["docker-registry", "serve", config], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
        self.addCleanup(registry.wait)
        self.addCleanup(registry.kill)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(self.address.split(":"), timeout=1).close()
                break
            except OSError:
                if registry.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError(f"docker-registry did not start: {registry.stderr.read()}") from None
                time.sleep(0.1)

    def test_the_readme_s_command_pushes_every_variant(self):
        block = harness.readme_blocks()["# push it, every variant, to a registry of yours"]
        # A registry on loopback speaks plain HTTP.
        command = block.replace("REGISTRY", self.address).replace("skopeo copy",
                                                                  "skopeo copy --dest-tls-verify=false")
        result = subprocess.run(["sh", "-e", "-c", command], cwd=RELEASE_DIR, capture_output=True, text=True,
                                check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        pushed = f"docker://{self.address}/helloworld:{VERSION}"
        index = skopeo("inspect", "--tls-verify=false", "--raw", pushed)
        self.assertEqual(index.returncode, 0, index.stderr)
        self.assertEqual([m["platform"]["variant"] for m in json.loads(index.stdout)["manifests"]], list(VARIANTS))
        with tarfile.open(IMAGE) as archive:
            image_index = json.load(archive.extractfile("index.json"))["manifests"][0]
        self.assertEqual(f"sha256:{hashlib.sha256(index.stdout.encode()).hexdigest()}", image_index["digest"],
                         "the registry holds the image's index byte for byte")


if __name__ == "__main__":
    harness.main()
