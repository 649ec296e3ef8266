// <malloc.h> as the Windows C runtime has it: the system header plus the aligned allocation calls.
#pragma once
#include_next <malloc.h>

#include <stddef.h>

extern "C" {
void* _aligned_malloc(size_t size, size_t alignment);
void* _aligned_realloc(void* memblock, size_t size, size_t alignment);
void _aligned_free(void* memblock);
size_t _aligned_msize(void* memblock, size_t alignment, size_t offset);
}
