# Makes the release into RELEASE_DIR with CPack, as script/package does,
# and unpacks both packages there as users would, so that the tests run the
# executable and read the files as they ship.
file(REMOVE_RECURSE ${RELEASE_DIR})
foreach(config IN ITEMS ${CPACK_CONFIG} ${CPACK_SOURCE_CONFIG})
  execute_process(COMMAND ${CPACK} --config ${config} -B ${RELEASE_DIR}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND dpkg-deb -x ${DEB_FILE} deb
  WORKING_DIRECTORY ${RELEASE_DIR} COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY ${RELEASE_DIR}/tarball)
execute_process(COMMAND tar -xf ../${TARBALL_FILE}
  WORKING_DIRECTORY ${RELEASE_DIR}/tarball COMMAND_ERROR_IS_FATAL ANY)
