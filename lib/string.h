// Freestanding string and memory routines shared by the boot core, the UEFI
// stub and the libraries. They have their standard meanings and work byte by
// byte: the boot core may run with the MMU off, where unaligned or multi-byte
// tricks buy nothing and cost correctness on the oldest cores.
#pragma once

#include <stddef.h>

extern "C" {
void* memcpy(void* dest, const void* src, size_t n);
void* memmove(void* dest, const void* src, size_t n);
void* memset(void* dest, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
}
