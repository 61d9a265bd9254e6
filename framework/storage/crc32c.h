// CRC-32C (Castagnoli), the checksum of the backup image format. Uses the
// SSE4.2 instruction when the processor has it, a table otherwise; both
// give the same values. Thread-safe.
#ifndef FRAMEWORK_STORAGE_CRC32C_H
#define FRAMEWORK_STORAGE_CRC32C_H

#include <cstddef>
#include <cstdint>

// Extends `crc` (0 to start) with `length` bytes of `data`.
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t length);
// The same with the table only, whatever the processor (checks the fast path).
std::uint32_t crc32c_portable(std::uint32_t crc, const void* data, std::size_t length);

#endif
