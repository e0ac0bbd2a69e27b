@ The least any program can do to print the banner: two system calls and
@ nothing else, no libc, no start-up code. Its variants account for the
@ floor's cost and the shipped executable's: built with EXIT_ALONE, it makes
@ the exit alone (what the kernel's exec, exit and wait cost by
@ themselves); with WRITABLE_SEGMENT, it has a writable segment about as
@ the shipped executable's (4 bytes of data and 1.3 KB zeroed), which it
@ writes once; with LARGE_CODE, about as much code and read-only data as
@ the shipped executable (25 KB), which it does not run; with both, it is
@ laid out about as the shipped executable is.
    .syntax unified
    .arm

    .equ stdout_fileno, 1
    .equ nr_write, 4
    .equ nr_exit_group, 248

    .section .rodata
banner:
    .ascii "Pellandrivos - Mar 21 2014\n"
    .equ banner_length, . - banner

#ifdef WRITABLE_SEGMENT
    .data
written:
    .word 0
    .bss
    .space 1340
#endif

    .text
    .global _start
_start:
#ifdef WRITABLE_SEGMENT
    ldr r3, =written
    str r3, [r3]
#endif
#ifndef EXIT_ALONE
    mov r0, #stdout_fileno
    ldr r1, =banner
    mov r2, #banner_length
    mov r7, #nr_write
    svc #0
#endif
    mov r0, #0
    mov r7, #nr_exit_group
    svc #0
    .ltorg
#ifdef LARGE_CODE
    .space 24000
#endif
