"""Writes the copyright file that ships with the executable, in Debian's
machine-readable format: the project's own licence, then the notice of musl,
the C library linked into the executable, as Debian's musl-dev package ships
it, so that the notice always matches the libc that is linked in.

Usage: copyright.py NAME LICENSE MUSL_COPYRIGHT MUSL_VERSION OUTPUT
"""

import re
import sys

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def field_text(text):
    """Text as the continuation lines of a field: each line indented by one
    space, and empty lines written as a lone full stop."""
    return "\n".join(f" {line}" if line else " ." for line in text.strip().split("\n"))


def own_paragraphs(name, license_path, musl_version):
    with open(license_path, encoding="utf-8") as f:
        license_text = f.read()
    match = re.search(r"^Copyright \(c\) (.+)\n\n", license_text, re.M)
    holder, permission = match.group(1), license_text[match.end():]
    return [
        f"Format: {FORMAT}\n"
        f"Upstream-Name: {name}\n"
        "Comment: The executable is statically linked against musl\n"
        f" {musl_version}. The paragraphs for musl/* are musl's notice as\n"
        " Debian's musl-dev package ships it, with musl's own source paths\n"
        " under musl/.",
        f"Files: *\nCopyright: {holder}\nLicense: Expat\n{field_text(permission)}",
    ]


def musl_paragraphs(musl_copyright_path):
    """musl's paragraphs after its header, their file patterns moved under
    musl/ so that they do not claim the project's own files."""
    with open(musl_copyright_path, encoding="utf-8") as f:
        paragraphs = f.read().strip().split("\n\n")[1:]
    moved = []
    for paragraph in paragraphs:
        lines = paragraph.split("\n")
        in_files = False
        for i, line in enumerate(lines):
            if line.startswith("Files:"):
                in_files = True
                lines[i] = "Files: " + " ".join(f"musl/{p}" for p in line[6:].split())
            elif in_files and line[:1].isspace():
                lines[i] = " " * 7 + " ".join(f"musl/{p}" for p in line.split())
            else:
                in_files = False
        moved.append("\n".join(lines))
    return moved


def main():
    name, license_path, musl_copyright_path, musl_version, output = sys.argv[1:]
    paragraphs = own_paragraphs(name, license_path, musl_version) + musl_paragraphs(musl_copyright_path)
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n\n".join(paragraphs) + "\n")


if __name__ == "__main__":
    main()
