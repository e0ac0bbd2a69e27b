# Makes a guests' initramfs (cpio newc, gzip) at OUTPUT: the payload of
# the Debian package in DEB_PAYLOAD, exactly as it ships, what else the
# directory EXTRA_TREE holds, if given, and INIT as /init.
set(root ${OUTPUT}.root)
file(REMOVE_RECURSE ${root})
file(COPY ${DEB_PAYLOAD}/ DESTINATION ${root})
if(EXTRA_TREE)
  file(COPY ${EXTRA_TREE}/ DESTINATION ${root})
endif()
file(COPY_FILE ${INIT} ${root}/init)
execute_process(
  COMMAND find .
  COMMAND cpio --quiet --create --format=newc --owner=0:0
  COMMAND gzip -9n
  WORKING_DIRECTORY ${root} OUTPUT_FILE ${OUTPUT} COMMAND_ERROR_IS_FATAL ANY)
