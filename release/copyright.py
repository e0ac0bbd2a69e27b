"""The copyright file that ships with the executable, in Debian's
machine-readable format, and the packages' Static-Built-Using field: both
from what the linker took code from, as its map of the link tells.

Every shipped file is the project's, under its licence; usr/bin/helloworld
holds code of other Debian packages too, statically linked: musl's C
library and start-up files (musl-dev) and libgcc's routines and start-up
files (libgcc-N-dev-armel-cross, of GCC). Their notices come from those
packages' own copyright files, in Debian's machine-readable format (musl's,
whose paragraphs for its Debian packaging alone are left out) or GCC's
(GPL-3+ with the GCC Runtime Library Exception, whose text it holds). A
linked package whose notice this cannot read stops the build, so that no
code ships without its notice.

Usage: copyright.py NAME LICENSE LINK_MAP OUTPUT
"""

import os
import re
import subprocess
import sys
import textwrap

import debian.copyright

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
GCC_EXCEPTION = "GPL-3+ with GCC-exception-3.1"


class NoticeError(Exception):
    pass


def output(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def linked_files(link_map):
    """The files that the linker took code from: each object it loaded and
    each archive that it took a member of."""
    with open(link_map, encoding="utf-8") as f:
        text = f.read()
    archives = re.findall(r"^(/[^\s(]+\.a)\(", text, re.M)
    objects = re.findall(r"^LOAD (/\S+\.o)$", text, re.M)
    return sorted({os.path.realpath(path) for path in [*archives, *objects]})


def linked_packages(link_map):
    """Binary package -> (source package, source version) of each package
    that holds a linked file."""
    owners = output("dpkg-query", "-S", *linked_files(link_map))
    packages = sorted({line.split(":")[0] for line in owners.splitlines()})
    sources = {}
    for package in packages:
        source, version = output("dpkg-query", "-W", "-f=${source:Package}\t${source:Version}",
                                 f"{package}:*" if ":" not in package else package).split("\t")
        sources[package] = (source, version)
    return sources


def static_built_using(link_map):
    return ", ".join(sorted({f"{source} (= {version})" for source, version in linked_packages(link_map).values()}))


def fill(text):
    return textwrap.fill(text, width=72, break_long_words=False, break_on_hyphens=False)


def field_text(text):
    """Text as the continuation lines of a field: each line indented by one
    space, and empty lines written as a lone full stop."""
    return "\n".join(f" {line}" if line.strip() else " ." for line in text.strip("\n").split("\n"))


def machine_readable_notice(text):
    """Holders, licence names and licence texts of a copyright file in
    Debian's format, as python3-debian reads it, but for the paragraphs of
    its Debian packaging alone."""
    holders, names, texts = [], [], {}
    notice = debian.copyright.Copyright(text.splitlines(keepends=True), strict=False)
    for paragraph in notice.all_paragraphs():
        license_ = paragraph.license
        if isinstance(paragraph, debian.copyright.FilesParagraph):
            if all(pattern.startswith("debian/") for pattern in paragraph.files):
                continue
            holders += [line.strip() for line in (paragraph.copyright or "").split("\n") if line.strip()]
            names.append(license_.synopsis if license_ else "")
        if license_ and license_.text.strip():
            texts.setdefault(license_.synopsis, license_.text)
    return holders, names, texts


def gcc_notice(text):
    """GCC's holder and the runtime exception under which libgcc is linked."""
    holder = re.search(r"^GCC is Copyright \(C\) (.+?Free Software Foundation, Inc\.)", text, re.M | re.S)
    exception = re.search(r"^GCC RUNTIME LIBRARY EXCEPTION$.*?^requirements of the license of GCC\.$", text,
                          re.M | re.S)
    if not holder or not exception:
        raise NoticeError("GCC's copyright file has no holder or runtime exception where it had")
    return [" ".join(holder.group(1).split())], [GCC_EXCEPTION], {GCC_EXCEPTION: (
        "This library is free software; you can redistribute it and/or modify it under the\n"
        "terms of the GNU General Public License as published by the Free Software\n"
        "Foundation; either version 3, or (at your option) any later version, with the\n"
        "GCC Runtime Library Exception, version 3.1, which follows.\n\n"
        "On Debian systems, the complete text of the GNU General Public License version 3\n"
        "can be found in /usr/share/common-licenses/GPL-3.\n\n" + exception.group(0))}


def notice(package):
    path = f"/usr/share/doc/{package.split(':')[0]}/copyright"
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if text.startswith("Format: " + FORMAT):
        return machine_readable_notice(text)
    if "GCC RUNTIME LIBRARY EXCEPTION" in text:
        return gcc_notice(text)
    raise NoticeError(f"{path}: a notice of a linked package that copyright.py cannot read")


def write(name, license_path, link_map, output_path):
    with open(license_path, encoding="utf-8") as f:
        license_text = f.read()
    match = re.search(r"^Copyright \(c\) (.+)\n\n", license_text, re.M)
    holder, permission = match.group(1), license_text[match.end():]
    holders, names, texts = [holder], ["Expat"], {"Expat": permission}
    linked = linked_packages(link_map)
    for package in linked:
        package_holders, package_names, package_texts = notice(package)
        for item, items in [*((h, holders) for h in package_holders), *((n, names) for n in package_names)]:
            if item not in items:
                items.append(item)
        for license_name, text in package_texts.items():
            texts.setdefault(license_name, text)
    missing = [n for n in names if n not in texts]
    if missing:
        raise NoticeError(f"no text for the licences {', '.join(missing)}")
    links = "; ".join(f"{source} (= {version}), of {package}" for package, (source, version) in sorted(linked.items()))
    comment = ("The executable holds, statically linked, code of these source packages, each under its own "
               f"licence: {links}.")
    paragraphs = [
        f"Format: {FORMAT}\nUpstream-Name: {name}",
        f"Files: *\nCopyright: {holder}\nLicense: Expat",
        f"Files: usr/bin/{name}\nCopyright: " + field_text("\n".join(holders)).lstrip()
        + f"\nLicense: {' and '.join(names)}\nComment:\n" + field_text(fill(comment)),
        *(f"License: {license_name}\n{field_text(texts[license_name])}" for license_name in names),
    ]
    with open(output_path, "w", encoding="utf-8") as f:
        f.write("\n\n".join(paragraphs) + "\n")


def main():
    try:
        if len(sys.argv) == 5:
            write(*sys.argv[1:])
        else:
            sys.exit(__doc__[__doc__.index("Usage:"):].rstrip())
    except NoticeError as error:
        sys.exit(f"copyright: {error}")


if __name__ == "__main__":
    main()
