# What the build knows of the ARM Linux guests that the tests and the
# benchmark boot, which guests.py names: the image of the oldest kernel,
# which does not come from Debian's archive, and how the programs that run
# as the guests' /init are built.
set(old_kernel ${PROJECT_SOURCE_DIR}/../shared/kernels/vmlinuz-2.6.32-5-versatile)
if(NOT EXISTS ${old_kernel})
  set(old_kernel "")
endif()
set(OLD_KERNEL_IMAGE ${old_kernel} CACHE FILEPATH
  "The oldest kernel the program must run on: a zImage for qemu-system-arm -M versatilepb -cpu arm926; its guest is skipped when empty")
set(OLD_KERNEL_SHA256 c339e99cd802e9e5b816f73307212a063ebeda75f63b1503ae416d3f5d22c897 CACHE STRING
  "SHA-256 of OLD_KERNEL_IMAGE, checked before it boots")

# A guest's /init: a program of the tests' or the benchmark's own, built
# with flags of its own, for ARMv5TE, static and without the toolchain's
# flags for the program, so that a fault in those (another -march, a
# dynamic link) is the program's failure in a guest, not its /init's.
function(add_guest_program name source)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_CXX_COMPILER} -specs=${MUSL_SPECS} -march=armv5te -marm -mfloat-abi=soft -fno-pie -no-pie
      -static -Os -std=c++17 -Wall -Wextra -Werror -fno-exceptions -fno-rtti -I${PROJECT_SOURCE_DIR}/guests
      -o ${output} ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/guests/guest_console.h ${PROJECT_SOURCE_DIR}/guests/counted_run.h VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${output})
  set_target_properties(${name} PROPERTIES PROGRAM ${output})
endfunction()
