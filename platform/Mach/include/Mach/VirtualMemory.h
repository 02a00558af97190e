#pragma once
// The task's virtual memory: page-granular allocation anywhere or at a fixed address, release of any page range,
// and remapping of pages to a second address that shares them (not a copy). Every allocation is backed by its
// own anonymous memory file, so that any part of it can later be mapped a second time. These calls lock a small
// table of regions: they belong to set-up and clean-up, never to real-time threads.

#include <cstdint>

using kern_return_t = int;
using mach_port_t = unsigned int;
using vm_map_t = mach_port_t;
using vm_address_t = std::uintptr_t;
using vm_size_t = std::uintptr_t;
using vm_offset_t = std::uintptr_t;
using vm_prot_t = int;
using vm_inherit_t = unsigned int;
using boolean_t = int;

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_INVALID_ADDRESS = 1;
constexpr kern_return_t KERN_PROTECTION_FAILURE = 2;
constexpr kern_return_t KERN_NO_SPACE = 3;
constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
constexpr kern_return_t KERN_FAILURE = 5;
constexpr kern_return_t KERN_RESOURCE_SHORTAGE = 6;
constexpr kern_return_t KERN_NO_ACCESS = 8;
constexpr kern_return_t KERN_MEMORY_FAILURE = 9;

// Placement of a new mapping: at the given address (which must be free) or wherever there is room.
constexpr int VM_FLAGS_FIXED = 0x0;
constexpr int VM_FLAGS_ANYWHERE = 0x1;
// With VM_FLAGS_FIXED: replace whatever is mapped there.
constexpr int VM_FLAGS_OVERWRITE = 0x4000;

constexpr vm_prot_t VM_PROT_NONE = 0x0;
constexpr vm_prot_t VM_PROT_READ = 0x1;
constexpr vm_prot_t VM_PROT_WRITE = 0x2;
constexpr vm_prot_t VM_PROT_EXECUTE = 0x4;

constexpr vm_inherit_t VM_INHERIT_SHARE = 0;
constexpr vm_inherit_t VM_INHERIT_COPY = 1;
constexpr vm_inherit_t VM_INHERIT_NONE = 2;
constexpr vm_inherit_t VM_INHERIT_DEFAULT = VM_INHERIT_COPY;

// The page size of this machine.
extern const vm_size_t vm_page_size;

// The calling task's own address space: the only one these calls act on.
vm_map_t mach_task_self();

// Zero-filled, readable and writable pages; size is rounded up to whole pages.
kern_return_t vm_allocate(vm_map_t target, vm_address_t* address, vm_size_t size, int flags);
// Releases [address, address + size); pages that are not mapped are ignored. address must be page-aligned.
kern_return_t vm_deallocate(vm_map_t target, vm_address_t address, vm_size_t size);
// Maps the pages of [source_address, source_address + size), which must come from vm_allocate (or an earlier
// remap), a second time at *target_address (VM_FLAGS_FIXED) or anywhere (VM_FLAGS_ANYWHERE); the two views
// share their pages. copy must be false: private copies are not provided. mask must be 0.
kern_return_t vm_remap(vm_map_t target_task, vm_address_t* target_address, vm_size_t size, vm_address_t mask, int flags,
                       vm_map_t source_task, vm_address_t source_address, boolean_t copy, vm_prot_t* cur_protection,
                       vm_prot_t* max_protection, vm_inherit_t inheritance);

// A short text for a status of the calls above.
const char* mach_error_string(kern_return_t error_value);
