# The release: `cmake --build --preset release` builds the program and runs
# release.py, which makes the Debian packages, the tarball, the source
# archive, the record of the build and SHA256SUMS in build/armel/release/,
# and names them in build/armel/release.json.
find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(TAR tar REQUIRED)
list(JOIN DEBIAN_PACKAGE_ARCHITECTURES " " package_architectures)
add_custom_target(release
  COMMAND ${BUILD_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/release.py
    ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/release "${package_architectures}"
    ${CMAKE_COMMAND} ${CMAKE_CXX_COMPILER} ${CMAKE_OBJCOPY} ${CMAKE_STRIP} ${MUSL_SPECS} ${CMAKE_MAKE_PROGRAM}
    ${GZIP} ${TAR} ${DPKG_DEB}
  VERBATIM)
add_dependencies(release helloworld release_texts)
