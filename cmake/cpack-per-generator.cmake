# Read by CPack for each package it makes.

# Time stamps come from SOURCE_DATE_EPOCH, which defaults, as with Debian's
# own tools, to the date of the newest changelog entry.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND dpkg-parsechangelog -l ${CPACK_CHANGELOG} -S Timestamp
    OUTPUT_VARIABLE changelog_timestamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} ${changelog_timestamp})
endif()

# The binary tarball; the source archive installs no project.
if(CPACK_GENERATOR STREQUAL "TGZ" AND CPACK_INSTALL_CMAKE_PROJECTS)
  set(CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_RUNTIME_PROJECT})
endif()
