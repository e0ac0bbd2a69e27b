@ The least any program can do to print the banner: two system calls and
@ nothing else, no libc, no start-up code. Built with EXIT_ALONE, it makes
@ the exit alone: what the kernel's exec, exit and wait cost by themselves.
    .syntax unified
    .arm

    .equ stdout_fileno, 1
    .equ nr_write, 4
    .equ nr_exit_group, 248

    .section .rodata
banner:
    .ascii "Pellandrivos - Mar 21 2014\n"
    .equ banner_length, . - banner

    .text
    .global _start
_start:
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
