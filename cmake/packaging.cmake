# The release: a Debian package for each of DEBIAN_PACKAGE_ARCHITECTURES
# and a tarball, made by CPack from the install rules; the source archive
# they were built from; the record of the build host's toolchain; and
# SHA256SUMS over all of them. CPack makes the armel package and the
# tarball, and then, told the architecture, the others (the package
# presets).

# The changelog's newest entry names the version and the maintainer, and
# its date stamps every file of the release.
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
# Debian's file names for the packages (NAME_VERSION_ARCHITECTURE.deb), and
# a name for the tarball and its one top directory that says what it runs
# on.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(release_tarball_name ${PROJECT_NAME}-${PROJECT_VERSION}-linux-${DEBIAN_ARCHITECTURE})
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

# The sources as they stand, without build output or version control.
set(CPACK_SOURCE_GENERATOR TGZ)
set(release_source_name ${PROJECT_NAME}-${PROJECT_VERSION}-source)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${release_source_name})
string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" source_dir_pattern ${PROJECT_SOURCE_DIR})
set(CPACK_SOURCE_IGNORE_FILES "^${source_dir_pattern}/build/" "/\\.git/" "/__pycache__/")

# What made the release: the Debian release of the build host and the exact
# version of each package that produces its bytes, in the fields of a
# Debian .buildinfo. Made anew on every build, as an upgrade of a package
# changes no file of the project.
set(release_buildinfo_file ${PROJECT_NAME}_${PROJECT_VERSION}_${DEBIAN_ARCHITECTURE}.buildinfo)
set(CPACK_BUILDINFO_FILE ${CMAKE_BINARY_DIR}/${release_buildinfo_file})
find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)
list(JOIN DEBIAN_PACKAGE_ARCHITECTURES " " package_architectures)
add_custom_target(buildinfo ALL
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/buildinfo.py ${CPACK_BUILDINFO_FILE}
    ${PROJECT_NAME} ${PROJECT_VERSION} "${package_architectures}" ${CMAKE_CXX_COMPILER}
    ${CMAKE_OBJCOPY} ${CMAKE_STRIP} ${MUSL_SPECS} ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND}
    ${GZIP} ${DPKG_PARSECHANGELOG}
  BYPRODUCTS ${CPACK_BUILDINFO_FILE} VERBATIM)

include(CPack)
