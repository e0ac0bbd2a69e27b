# The release: the Debian packages, the tarball, the container image, the
# source archive, the records of the build and SHA256SUMS, made anew in
# release/ of the build tree and named in its release.json.
#
# In the armel preset, release/make.py makes it from this build, on this host:
# the development loop. In the package preset (RELEASE_IN_SYSTEM), the
# release system makes it, the one system that makes every release,
# whatever the host: this tree's source archive is built in it, sandboxed
# (script/in-debian --release-build), and this build only tests that.
set(RELEASE_SYSTEM trixie CACHE STRING
  "The Debian release of the system that makes every release")
option(RELEASE_IN_SYSTEM "Make the release in the release system, and test that one" OFF)
# The Debian release whose toolchain builds the release's executable: the
# release system's, or this host's. The instruction goals belong to it.
if(RELEASE_IN_SYSTEM)
  set(RELEASE_TOOLCHAIN ${RELEASE_SYSTEM})
else()
  cmake_host_system_information(RESULT RELEASE_TOOLCHAIN QUERY DISTRIB_VERSION_CODENAME)
endif()
list(JOIN DEBIAN_PACKAGE_ARCHITECTURES " " package_architectures)
if(RELEASE_IN_SYSTEM)
  # This build tests the release system's release alone: this host's
  # program and notices are not built.
  set_target_properties(helloworld release_texts PROPERTIES EXCLUDE_FROM_ALL TRUE)
  set(sources ${CMAKE_BINARY_DIR}/sources.tar.gz)
  add_custom_target(release
    COMMAND ${BUILD_PYTHON} ${PROJECT_SOURCE_DIR}/release/make.py --source-archive ${PROJECT_SOURCE_DIR} ${sources}
    COMMAND ${PROJECT_SOURCE_DIR}/script/in-debian --release-build ${RELEASE_SYSTEM} ${sources} ${CMAKE_BINARY_DIR}
    VERBATIM)
else()
  add_custom_target(release
    COMMAND ${BUILD_PYTHON} ${PROJECT_SOURCE_DIR}/release/make.py
      ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/release ${PROJECT_NAME} "${package_architectures}"
      ${CMAKE_COMMAND} ${LINK_MAP}
    VERBATIM)
  add_dependencies(release helloworld release_texts)
endif()
