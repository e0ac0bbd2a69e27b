# Makes the release into RELEASE_DIR with CPack, as script/package does,
# and unpacks the armel package and the tarball there as users would, so that the tests run the
# executable and read the files as they ship.
file(REMOVE_RECURSE ${RELEASE_DIR})
# As the package presets make them: the packages for the toolchain's
# architecture and the tarball, the packages for the other architectures,
# and the source archive.
execute_process(COMMAND ${CPACK} --config ${CPACK_CONFIG} -B ${RELEASE_DIR}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
foreach(architecture IN LISTS OTHER_DEB_ARCHITECTURES)
  execute_process(COMMAND ${CPACK} --config ${CPACK_CONFIG} -G DEB
      -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE=${architecture} -B ${RELEASE_DIR}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND ${CPACK} --config ${CPACK_SOURCE_CONFIG} -B ${RELEASE_DIR}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND dpkg-deb -x ${DEB_FILE} deb
  WORKING_DIRECTORY ${RELEASE_DIR} COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY ${RELEASE_DIR}/tarball)
execute_process(COMMAND tar -xf ../${TARBALL_FILE}
  WORKING_DIRECTORY ${RELEASE_DIR}/tarball COMMAND_ERROR_IS_FATAL ANY)
