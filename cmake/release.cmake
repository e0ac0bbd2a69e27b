# The release, which the build preset makes after the program: release.py
# makes the Debian packages, the tarball, the container image, the source
# archive, the record of the build and SHA256SUMS in build/armel/release/,
# anew each time, and names them in build/armel/release.json. The programs
# found here are the record's; release.py runs them from PATH.
find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(TAR tar REQUIRED)
list(JOIN DEBIAN_PACKAGE_ARCHITECTURES " " package_architectures)
add_custom_target(release
  COMMAND ${BUILD_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/release.py
    ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/release ${PROJECT_NAME} "${package_architectures}"
    ${CMAKE_COMMAND} ${CMAKE_CXX_COMPILER} ${CMAKE_OBJCOPY} ${CMAKE_STRIP} ${MUSL_SPECS} ${CMAKE_MAKE_PROGRAM}
    ${GZIP} ${TAR} ${DPKG_DEB}
  VERBATIM)
add_dependencies(release helloworld release_texts)
