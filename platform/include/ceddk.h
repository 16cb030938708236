// Driver support library: common (DMA) buffers.
#pragma once

#include "windows.h"

typedef enum _INTERFACE_TYPE {
  InterfaceTypeUndefined = -1,
  Internal = 0,
  Isa = 1,
} INTERFACE_TYPE;

// Adapter record: three 32-bit values.
typedef struct _DMA_ADAPTER_OBJECT {
  USHORT ObjectSize;  // sizeof(DMA_ADAPTER_OBJECT)
  USHORT Reserved;
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
} DMA_ADAPTER_OBJECT, *PDMA_ADAPTER_OBJECT;
static_assert(sizeof(DMA_ADAPTER_OBJECT) == 12);

typedef union _PHYSICAL_ADDRESS {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// A page-aligned, physically contiguous buffer of Length bytes; fills
// *LogicalAddress with its physical address. Null on failure.
PVOID HalAllocateCommonBuffer(PDMA_ADAPTER_OBJECT DmaAdapter, ULONG Length,
                              PPHYSICAL_ADDRESS LogicalAddress, BOOL CacheEnabled);
// Release must name the same adapter type, length, physical and virtual
// address that the allocation gave.
void HalFreeCommonBuffer(PDMA_ADAPTER_OBJECT DmaAdapter, ULONG Length,
                         PHYSICAL_ADDRESS LogicalAddress, PVOID VirtualAddress,
                         BOOL CacheEnabled);
