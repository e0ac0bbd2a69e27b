# The release: a Debian package and a tarball, made by CPack from the
# install rules, with SHA256SUMS beside them.

# The changelog's newest entry names the version and the maintainer, and
# its date stamps every file in both packages.
execute_process(
  COMMAND dpkg-parsechangelog -l ${PROJECT_SOURCE_DIR}/changelog -S Version
  OUTPUT_VARIABLE changelog_version OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND dpkg-parsechangelog -l ${PROJECT_SOURCE_DIR}/changelog -S Maintainer
  OUTPUT_VARIABLE changelog_maintainer OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/changelog)
if(NOT changelog_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "changelog: newest entry is ${changelog_version}, the project is ${PROJECT_VERSION}")
endif()
set(CPACK_CHANGELOG ${PROJECT_SOURCE_DIR}/changelog)

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_VERBATIM_VARIABLES ON)
# Debian's file name for the package, and a name for the tarball and its
# one top directory that says what it runs on.
set(release_deb_file ${PROJECT_NAME}_${PROJECT_VERSION}_${DEBIAN_ARCHITECTURE}.deb)
set(release_tarball_name ${PROJECT_NAME}-${PROJECT_VERSION}-linux-${DEBIAN_ARCHITECTURE})
set(CPACK_DEBIAN_FILE_NAME ${release_deb_file})
set(CPACK_PACKAGE_FILE_NAME ${release_tarball_name})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "writes the Pellandrivos banner line to standard output")
set(CPACK_PACKAGE_DESCRIPTION [[
A command-line program that writes one fixed line to standard output,
"Pellandrivos - Mar 21 2014", and exits: with status 0 when the line got
there, 1 when it did not. It ignores its arguments, standard input and the
environment.

The executable is static (linked against musl) and needs no program
interpreter or shared library. It runs on 32-bit ARM from ARMv5TE on
(EABI version 5, soft-float) and on Linux 2.6.32 and later.]])

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEBIAN_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${changelog_maintainer})

# The tarball holds only what every release holds: no Debian files.
set(CPACK_RUNTIME_PROJECT ${CMAKE_BINARY_DIR} ${PROJECT_NAME} runtime /)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-per-generator.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-pre-build.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-post-build.cmake)
set(CPACK_PYTHON_EXECUTABLE ${Python3_EXECUTABLE})

include(CPack)
