/*
 * Implements page-granular allocation, release and double mapping on top of memfd, mmap and
 * munmap. Each allocation gets its own memory file, and a table keyed by start address records
 * which file and offset stand behind every mapped range, which is how a remap finds what to map
 * again. The three memory calls share one path: check arguments, take the lock, ask for an
 * injected failure, make the system calls, then update the table. The lock is held throughout, so
 * table and address space change together. The machsim functions set and read the same state.
 */
#include <Mach/VirtualMemory.h>
#include <Mach/VirtualMemoryTesting.h>

#include <Foundation/Locks.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

namespace {

// One anonymous memory file; closed once no mapping of it is left.
struct Backing {
    explicit Backing(int descriptor) : fd(descriptor) {}
    ~Backing() { ::close(fd); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // reused.
    Backing(const Backing&) = delete;
    Backing& operator=(const Backing&) = delete;
    int fd;
};

// One contiguous run of whole pages. Releasing the middle of an allocation leaves two regions that
// share a backing.
struct Region {
    vm_size_t size = 0;
    // Shared by every region cut from or remapped onto the same file. A mapping survives without
    // its descriptor, but a later vm_remap needs it open.
    std::shared_ptr<Backing> backing;
    off_t offset = 0; // of the region's first byte in the backing file
};

struct Fault {
    kern_return_t status = KERN_SUCCESS;
    int times = 0;
    vm_size_t onlySize = 0; // 0: any size
};

struct State {
    ns::Lock mutex;
    std::map<vm_address_t, Region> regions OVREL_GUARDED_BY(mutex); // by start address; never overlapping
    // Indexed by the value of VmOperation, as calls is; a new operation needs both arrays to grow.
    Fault faults[3] OVREL_GUARDED_BY(mutex);
    int elsewhere OVREL_GUARDED_BY(mutex) = 0;
    int calls[3] OVREL_GUARDED_BY(mutex) = {0, 0, 0};
};

State& state() {
    static State s;
    return s;
}

constexpr mach_port_t kSelfTask = 0x103;

vm_size_t pageSize() {
    // The page size is a power of two, which the masks in roundToPages and pageAligned depend on.
    static const vm_size_t size = static_cast<vm_size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Rounds up to whole pages, or returns false when the sum would wrap around. With 4096-byte pages,
// 1 becomes 4096, 4096 stays, and 4097 becomes 8192.
bool roundToPages(vm_size_t size, vm_size_t& rounded) {
    const vm_size_t page = pageSize();
    if (size > static_cast<vm_size_t>(-1) - (page - 1)) {
        return false;
    }
    rounded = (size + page - 1) & ~(page - 1);
    return true;
}

// Addresses are integers in this interface; the system calls want pointers.
void* pointer(vm_address_t address) {
    return reinterpret_cast<void*>(address); // NOLINT(performance-no-int-to-ptr)
}

bool pageAligned(vm_address_t address) {
    return (address & (pageSize() - 1)) == 0;
}

kern_return_t statusFor(int error) {
    switch (error) {
    case ENOMEM:
    // EEXIST is what a no-replace mapping reports when the wanted range is already occupied.
    case EEXIST:
        return KERN_NO_SPACE;
    case EMFILE:
    case ENFILE:
    case EAGAIN:
        return KERN_RESOURCE_SHORTAGE;
    case EINVAL:
        return KERN_INVALID_ARGUMENT;
    case EACCES:
    case EPERM:
        return KERN_PROTECTION_FAILURE;
    default:
        return KERN_FAILURE;
    }
}

// Counts the call; an injected failure for it, or KERN_SUCCESS.
kern_return_t takeFault(State& s, machsim::VmOperation op, vm_size_t size) OVREL_REQUIRES(s.mutex) {
    const auto index = static_cast<int>(op);
    ++s.calls[index];
    Fault& fault = s.faults[index];
    // Callers pass the size already rounded to pages, so onlySize matches only if it is a whole
    // number of pages. Calls turned away by the argument checks never get here and are not
    // counted.
    if (fault.times > 0 && (fault.onlySize == 0 || fault.onlySize == size)) {
        --fault.times;
        return fault.status;
    }
    return KERN_SUCCESS;
}

// Drops [begin, end) from the table, keeping the parts of regions outside it.
void forget(State& s, vm_address_t begin, vm_address_t end) OVREL_REQUIRES(s.mutex) {
    // The region before the first one starting after begin may still reach into the range, so the
    // walk starts one step back.
    auto it = s.regions.upper_bound(begin);
    if (it != s.regions.begin()) {
        --it;
    }
    while (it != s.regions.end() && it->first < end) {
        const vm_address_t start = it->first;
        // A copy, because the erase below destroys the entry while its backing and offset are
        // still needed.
        const Region region = it->second;
        const vm_address_t stop = start + region.size;
        if (stop <= begin) {
            ++it;
            continue;
        }
        it = s.regions.erase(it);
        if (start < begin) {
            s.regions[start] = Region{begin - start, region.backing, region.offset};
        }
        // The tail starts further into the file. Forgetting [0x2000, 0x3000) of a region [0x1000,
        // 0x5000) at offset 0 leaves [0x1000, 0x2000) at offset 0 and [0x3000, 0x5000) at offset
        // 0x2000.
        if (stop > end) {
            s.regions[end] = Region{stop - end, region.backing, region.offset + static_cast<off_t>(end - start)};
        }
    }
}

// Maps `size` bytes of the backing at `offset`, at `wanted` (fixed) or anywhere (wanted 0).
kern_return_t mapBacking(const Backing& backing, off_t offset, vm_size_t size, vm_address_t wanted, bool overwrite,
                         vm_address_t& placed) {
    // MAP_SHARED is what makes two mappings of one offset show the same pages; private ones would
    // diverge at the first write.
    int flags = MAP_SHARED;
    if (wanted != 0) {
        flags |= overwrite ? MAP_FIXED : MAP_FIXED_NOREPLACE;
    }
    void* result = ::mmap(pointer(wanted), size, PROT_READ | PROT_WRITE, flags, backing.fd, offset);
    if (result == MAP_FAILED) {
        return statusFor(errno);
    }
    placed = reinterpret_cast<vm_address_t>(result);
    if (wanted != 0 && placed != wanted) {
        // Kernels without the no-replace flag take a fixed address as a hint only.
        ::munmap(result, size);
        return KERN_NO_SPACE;
    }
    return KERN_SUCCESS;
}

} // namespace

// Set during static initialisation. The functions here call pageSize() instead, which also works
// when they are called before that.
const vm_size_t vm_page_size = pageSize();

vm_map_t mach_task_self() {
    return kSelfTask;
}

kern_return_t vm_allocate(vm_map_t target, vm_address_t* address, vm_size_t size, int flags) {
    if (target != kSelfTask || address == nullptr || size == 0 || (flags & ~VM_FLAGS_ANYWHERE) != 0) {
        return KERN_INVALID_ARGUMENT;
    }
    vm_size_t rounded = 0;
    if (!roundToPages(size, rounded)) {
        return KERN_NO_SPACE;
    }
    const bool anywhere = (flags & VM_FLAGS_ANYWHERE) != 0;
    if (!anywhere && (*address == 0 || !pageAligned(*address))) {
        return KERN_INVALID_ARGUMENT;
    }
    State& s = state();
    ns::LockGuard lock(s.mutex);
    if (const kern_return_t fault = takeFault(s, machsim::VmOperation::allocate, rounded); fault != KERN_SUCCESS) {
        return fault;
    }
    const int fd = ::memfd_create("vm_allocate", MFD_CLOEXEC);
    if (fd < 0) {
        return statusFor(errno);
    }
    // Owns the descriptor from here on, so the error returns below close it.
    auto backing = std::make_shared<Backing>(fd);
    // A new memory file is empty: it needs its length before its pages can be touched, and the
    // added bytes read as zero.
    if (::ftruncate(fd, static_cast<off_t>(rounded)) != 0) {
        return statusFor(errno);
    }
    vm_address_t placed = 0;
    if (const kern_return_t kr = mapBacking(*backing, 0, rounded, anywhere ? 0 : *address, false, placed);
        kr != KERN_SUCCESS) {
        return kr;
    }
    s.regions[placed] = Region{rounded, std::move(backing), 0};
    *address = placed;
    return KERN_SUCCESS;
}

kern_return_t vm_deallocate(vm_map_t target, vm_address_t address, vm_size_t size) {
    if (target != kSelfTask || !pageAligned(address)) {
        return KERN_INVALID_ARGUMENT;
    }
    if (size == 0) {
        return KERN_SUCCESS;
    }
    vm_size_t rounded = 0;
    // The second test keeps address + rounded from wrapping around, which forget relies on for its
    // end.
    if (!roundToPages(size, rounded) || address > static_cast<vm_address_t>(-1) - rounded) {
        return KERN_INVALID_ADDRESS;
    }
    State& s = state();
    ns::LockGuard lock(s.mutex);
    if (const kern_return_t fault = takeFault(s, machsim::VmOperation::deallocate, rounded); fault != KERN_SUCCESS) {
        return fault;
    }
    if (::munmap(pointer(address), rounded) != 0) {
        return statusFor(errno);
    }
    // Only after munmap has succeeded; dropping the last region of a backing closes its file.
    forget(s, address, address + rounded);
    return KERN_SUCCESS;
}

kern_return_t vm_remap(vm_map_t target_task, vm_address_t* target_address, vm_size_t size, vm_address_t mask, int flags,
                       vm_map_t source_task, vm_address_t source_address, boolean_t copy, vm_prot_t* cur_protection,
                       vm_prot_t* max_protection, vm_inherit_t inheritance) {
    if (target_task != kSelfTask || source_task != kSelfTask || target_address == nullptr || size == 0 || mask != 0 ||
        copy || (flags & ~(VM_FLAGS_ANYWHERE | VM_FLAGS_OVERWRITE)) != 0 || inheritance > VM_INHERIT_NONE ||
        !pageAligned(source_address)) {
        return KERN_INVALID_ARGUMENT;
    }
    const bool anywhere = (flags & VM_FLAGS_ANYWHERE) != 0;
    if (!anywhere && (*target_address == 0 || !pageAligned(*target_address))) {
        return KERN_INVALID_ARGUMENT;
    }
    vm_size_t rounded = 0;
    if (!roundToPages(size, rounded)) {
        return KERN_INVALID_ADDRESS;
    }
    State& s = state();
    ns::LockGuard lock(s.mutex);
    if (const kern_return_t fault = takeFault(s, machsim::VmOperation::remap, rounded); fault != KERN_SUCCESS) {
        return fault;
    }
    // The source range must lie within one allocation: that is what can be mapped again.
    auto it = s.regions.upper_bound(source_address);
    if (it == s.regions.begin()) {
        return KERN_INVALID_ADDRESS;
    }
    --it;
    const vm_address_t start = it->first;
    // Held by value: an overwrite may remove this very entry in forget, and the backing must
    // outlive that.
    const Region source = it->second;
    // Compares with what is left of the region rather than adding, so nothing can overflow. In a
    // region of 0x3000 bytes, a source 0x1000 in leaves room for 0x2000.
    if (source_address - start > source.size || rounded > source.size - (source_address - start)) {
        return KERN_INVALID_ADDRESS;
    }
    const off_t offset = source.offset + static_cast<off_t>(source_address - start);
    const vm_address_t wanted = anywhere ? 0 : *target_address;
    // Has no effect together with VM_FLAGS_ANYWHERE, since mapBacking looks at it only for a
    // nonzero address.
    const bool overwrite = (flags & VM_FLAGS_OVERWRITE) != 0;
    vm_address_t placed = 0;
    // The injected case still returns success, and only *target_address shows that the mapping
    // went elsewhere. Whatever was at the wanted address stays, even with VM_FLAGS_OVERWRITE.
    if (!anywhere && s.elsewhere > 0) {
        --s.elsewhere;
        // Anywhere but the address asked for: while a first view holds it, a second one must go elsewhere.
        if (const kern_return_t kr = mapBacking(*source.backing, offset, rounded, 0, false, placed);
            kr != KERN_SUCCESS) {
            return kr;
        }
        if (placed == wanted) {
            vm_address_t other = 0;
            const kern_return_t kr = mapBacking(*source.backing, offset, rounded, 0, false, other);
            ::munmap(pointer(placed), rounded);
            if (kr != KERN_SUCCESS) {
                return kr;
            }
            placed = other;
        }
    } else if (const kern_return_t kr = mapBacking(*source.backing, offset, rounded, wanted, overwrite, placed);
               kr != KERN_SUCCESS) {
        return kr;
    }
    forget(s, placed, placed + rounded); // what an overwrite replaced
    s.regions[placed] = Region{rounded, source.backing, offset};
    *target_address = placed;
    if (cur_protection) {
        *cur_protection = VM_PROT_READ | VM_PROT_WRITE;
    }
    if (max_protection) {
        *max_protection = VM_PROT_READ | VM_PROT_WRITE;
    }
    return KERN_SUCCESS;
}

const char* mach_error_string(kern_return_t error_value) {
    switch (error_value) {
    case KERN_SUCCESS:
        return "success";
    case KERN_INVALID_ADDRESS:
        return "address not valid for the operation";
    case KERN_PROTECTION_FAILURE:
        return "protection does not allow the operation";
    case KERN_NO_SPACE:
        return "no room in the address space";
    case KERN_INVALID_ARGUMENT:
        return "argument not valid";
    case KERN_FAILURE:
        return "operation failed";
    case KERN_RESOURCE_SHORTAGE:
        return "out of resources";
    case KERN_NO_ACCESS:
        return "access denied";
    case KERN_MEMORY_FAILURE:
        return "memory failure";
    default:
        return "unknown error";
    }
}

namespace machsim {

void failNext(VmOperation op, kern_return_t status, int times, vm_size_t onlySize) {
    State& s = state();
    ns::LockGuard lock(s.mutex);
    // Replaces a failure still pending for this operation; it does not add to it.
    s.faults[static_cast<int>(op)] = Fault{status, times, onlySize};
}

void remapElsewhereNext(int times) {
    State& s = state();
    ns::LockGuard lock(s.mutex);
    s.elsewhere = times;
}

void clearFaults() {
    State& s = state();
    ns::LockGuard lock(s.mutex);
    // The call counts are left alone, so a test that wants a delta must read calls() before and
    // after.
    for (Fault& fault : s.faults) {
        fault = Fault{};
    }
    s.elsewhere = 0;
}

int calls(VmOperation op) {
    State& s = state();
    ns::LockGuard lock(s.mutex);
    return s.calls[static_cast<int>(op)];
}

std::size_t mappedBytes() {
    State& s = state();
    ns::LockGuard lock(s.mutex);
    std::size_t total = 0;
    // Sums rounded sizes per view: with 4096-byte pages, a one-byte allocation remapped once
    // counts as 8192.
    for (const auto& [start, region] : s.regions) {
        total += region.size;
    }
    return total;
}

} // namespace machsim
