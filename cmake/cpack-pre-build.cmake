# Run by CPack once it has staged a package's files: the directories it made
# there have modes masked by the builder's umask; give them a release's.
file(CHMOD_RECURSE ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
  DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
