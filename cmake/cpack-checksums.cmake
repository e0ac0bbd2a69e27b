# Run by CPack after it made a package: records the package's SHA-256 in
# SHA256SUMS beside it, in place of the line of an earlier build of the same
# file, so that `sha256sum -c SHA256SUMS` checks every package there.
set(sums_file ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS)
set(lines "")
if(EXISTS ${sums_file})
  file(STRINGS ${sums_file} lines)
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  file(SHA256 ${package} sum)
  list(FILTER lines EXCLUDE REGEX "^[0-9a-f]+  ${name}$")
  list(APPEND lines "${sum}  ${name}")
endforeach()
list(SORT lines)
list(JOIN lines "\n" text)
file(WRITE ${sums_file} "${text}\n")
