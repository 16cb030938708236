// Host-side controls of the driver support library stand-in (common
// buffers), for tests, tools and the USB host stand-in. Nothing in driver/ or
// dialer/ includes this header.
//
// Behaviour of HalAllocateCommonBuffer / HalFreeCommonBuffer (ceddk.h):
// - The adapter record must say ObjectSize 12 and an interface type other
//   than InterfaceTypeUndefined; a null record, a null LogicalAddress or a
//   length of 0 fails with ERROR_INVALID_PARAMETER, a length over 64 MiB
//   with ERROR_NOT_ENOUGH_MEMORY (no contiguous memory that large). A failed
//   allocation returns null, sets LogicalAddress (when given) to 0 and the
//   last error, and prints a line for a bad argument.
// - The buffer is page-aligned (page size from GetSystemInfo at the time of
//   the call), rounded up to whole pages and filled with 0xCD, so that a part
//   read before anything was written into it shows.
// - Physical addresses lie below 4 GiB (HighPart 0), page-aligned and unique
//   among live buffers, with at least one unused page between two buffers;
//   so the 32-bit low part that the driver hands to the USB stack names the
//   buffer alone. Freed ranges are handed out again only after the space
//   wrapped around.
// - Caching on (TRUE) is accepted and remembered; the release must repeat it.
// - The release must repeat the allocation's interface type, bus number,
//   length, physical and virtual address and caching flag. Any difference,
//   a record that is not 12 bytes, or an address that is not a live buffer
//   (freed twice): the buffer is left as it is, the refusal is counted and a
//   line "HalFreeCommonBuffer: refused ..." naming the fields that differ
//   goes to the debug output.
// - Both calls are thread-safe.
#pragma once

#include <ceddk.h>

#include <cstddef>

namespace ceddk_host {

// The next `count` allocations that pass the argument checks fail with
// ERROR_NOT_ENOUGH_MEMORY (0: none). Calls refused for bad arguments do not
// use up the count.
void FailNextAllocations(DWORD count);

// Common buffers allocated and not yet released.
size_t OutstandingBuffers();

// Releases refused since the start or the last ResetCounters.
size_t RefusedReleases();

// Clears the refusal count and pending allocation failures; live buffers
// stay (they belong to whoever allocated them).
void ResetCounters();

// The virtual address of `physical` when [physical, physical + length) lies
// inside one live buffer's first Length bytes (the length it was allocated
// with); null otherwise. For the USB host stand-in, which gets physical
// addresses of transfer buffers.
void* PhysicalToVirtual(ULONGLONG physical, size_t length);

}  // namespace ceddk_host
