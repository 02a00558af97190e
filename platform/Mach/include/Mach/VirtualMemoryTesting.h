#pragma once
// Test controls of the virtual-memory calls: injected failures, and what is mapped. Off unless a test turns them on.

#include <Mach/VirtualMemory.h>

#include <cstddef>

namespace machsim {

enum class VmOperation { allocate, deallocate, remap };

// The next `times` calls of the operation return the status without doing anything; with a size, only calls of
// that many bytes count (so that one step of a sequence fails and the others work).
void failNext(VmOperation op, kern_return_t status, int times = 1, vm_size_t onlySize = 0);
// The next `times` fixed-address remaps succeed but place their mapping elsewhere, as a racing mapping would.
void remapElsewhereNext(int times = 1);
void clearFaults();

// Calls of the operation made so far, failed ones included.
int calls(VmOperation op);
// Bytes mapped now through these calls, over both views of remapped pages.
std::size_t mappedBytes();

} // namespace machsim
