// Host builds of lib/string.cc give the routines these names, so that a test
// executable holds them beside the C library's own. Include this, then
// "lib/string.h", after every system header.
#pragma once

#define memcpy morva_memcpy
#define memmove morva_memmove
#define memset morva_memset
#define memcmp morva_memcmp
#define memchr morva_memchr
#define strlen morva_strlen
#define strnlen morva_strnlen
#define strcmp morva_strcmp
#define strncmp morva_strncmp
#define strrchr morva_strrchr
#define strstr morva_strstr
