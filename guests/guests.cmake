# What the build knows of the ARM Linux guests that the tests and the
# benchmark boot, which guests.py names: the image of the oldest kernel,
# which does not come from Debian's archive.
set(old_kernel ${PROJECT_SOURCE_DIR}/../shared/kernels/vmlinuz-2.6.32-5-versatile)
if(NOT EXISTS ${old_kernel})
  set(old_kernel "")
endif()
set(OLD_KERNEL_IMAGE ${old_kernel} CACHE FILEPATH
  "The oldest kernel the program must run on: a zImage for qemu-system-arm -M versatilepb -cpu arm926; its guest is skipped when empty")
set(OLD_KERNEL_SHA256 c339e99cd802e9e5b816f73307212a063ebeda75f63b1503ae416d3f5d22c897 CACHE STRING
  "SHA-256 of OLD_KERNEL_IMAGE, checked before it boots")
