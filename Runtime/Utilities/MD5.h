// The MD5 message digest (RFC 1321), for the stored reports' meta files.
#pragma once
#include <cstdint>

void Md5Digest(const void* bytes, int32_t length, uint8_t digest[16]);
