# Run by CPack after it made a package: makes its bytes independent of the
# build machine, puts the record of the build's toolchain beside it, then
# records the SHA-256 of both in SHA256SUMS there, in place of the lines of
# an earlier build of the same files, so that `sha256sum -c SHA256SUMS`
# checks the whole release. The lines are sorted by file name, as release
# checksums usually are.
set(sums_file ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS)
set(names "")
if(EXISTS ${sums_file})
  file(STRINGS ${sums_file} lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([0-9a-f]+)  (.+)$")
      list(APPEND names ${CMAKE_MATCH_2})
      set(sum_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_PYTHON_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/reproducible_package.py ${package}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(COPY ${CPACK_BUILDINFO_FILE} DESTINATION ${CPACK_PACKAGE_DIRECTORY})
get_filename_component(buildinfo_name ${CPACK_BUILDINFO_FILE} NAME)
foreach(file IN LISTS CPACK_PACKAGE_FILES ITEMS ${CPACK_PACKAGE_DIRECTORY}/${buildinfo_name})
  get_filename_component(name ${file} NAME)
  file(SHA256 ${file} sum_${name})
  list(APPEND names ${name})
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(text "")
foreach(name IN LISTS names)
  string(APPEND text "${sum_${name}}  ${name}\n")
endforeach()
file(WRITE ${sums_file} "${text}")
