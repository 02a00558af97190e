/*
 * Exercises allocation, release and remapping against real memory, writing through one address and
 * reading through another to tell shared pages from copies. The fixture notes the mapped bytes and
 * open descriptors before each test and requires the same figures afterwards, so a test has to
 * release all it maps. Expected totals are therefore given relative to that starting point.
 * Injected faults are process-wide and are cleared on both sides of a test.
 */
#include <Mach/VirtualMemory.h>
#include <Mach/VirtualMemoryTesting.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

// The directory iterator opens a descriptor of its own and counts it too; this happens in both
// calls that are compared, so the difference is unaffected.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

char* at(vm_address_t address) {
    return reinterpret_cast<char*>(address); // NOLINT(performance-no-int-to-ptr)
}

// Holds the leak check around each test and the helper that builds a mirrored pair of views.
class VirtualMemory : public ::testing::Test {
protected:
    void SetUp() override {
        machsim::clearFaults();
        mapped = machsim::mappedBytes();
        descriptors = openDescriptors();
    }
    void TearDown() override {
        machsim::clearFaults();
        // Counts address ranges still in the table, while the descriptor check below catches a
        // backing file that stayed open after its regions went.
        EXPECT_EQ(machsim::mappedBytes(), mapped);
        EXPECT_EQ(openDescriptors(), descriptors); // every backing file closed with its last view
    }

    // Two views of the same pages back to back, made the way a mirrored ring makes them.
    vm_address_t mirror(vm_size_t half) {
        vm_address_t base = 0;
        // Allocates both halves at once to find an address range with room for the two views side
        // by side.
        EXPECT_EQ(vm_allocate(mach_task_self(), &base, 2 * half, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
        // The upper half has to be free first, since a fixed remap without the overwrite flag
        // refuses an occupied range.
        EXPECT_EQ(vm_deallocate(mach_task_self(), base + half, half), KERN_SUCCESS);
        vm_address_t second = base + half;
        vm_prot_t cur = 0, max = 0;
        EXPECT_EQ(vm_remap(mach_task_self(), &second, half, 0, VM_FLAGS_FIXED, mach_task_self(), base, false, &cur,
                           &max, VM_INHERIT_DEFAULT),
                  KERN_SUCCESS);
        EXPECT_EQ(second, base + half);
        EXPECT_EQ(cur, VM_PROT_READ | VM_PROT_WRITE);
        return base;
    }

    std::size_t mapped = 0;
    std::size_t descriptors = 0;
};

TEST_F(VirtualMemory, AllocationIsZeroedWholePagesAndReleasedExactly) {
    vm_address_t a = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &a, 100, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    EXPECT_EQ(a % vm_page_size, 0u);
    // The 100 bytes asked for take up one whole page.
    EXPECT_EQ(machsim::mappedBytes(), mapped + vm_page_size);
    for (vm_size_t i = 0; i < vm_page_size; ++i) {
        ASSERT_EQ(at(a)[i], 0) << i;
    }
    // Fills the page to its last byte, showing that the rounded-up part is writable as well.
    std::memset(at(a), 0x5a, vm_page_size);

    // Releasing the middle page of three keeps the outer ones and their contents.
    vm_address_t b = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &b, 3 * vm_page_size, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    at(b)[0] = 1;
    at(b)[2 * vm_page_size] = 3;
    ASSERT_EQ(vm_deallocate(mach_task_self(), b + vm_page_size, vm_page_size), KERN_SUCCESS);
    // One page from a and the two outer pages of b.
    EXPECT_EQ(machsim::mappedBytes(), mapped + 3 * vm_page_size);
    EXPECT_EQ(at(b)[0], 1);
    EXPECT_EQ(at(b)[2 * vm_page_size], 3);

    // A remap may not span the hole, but the page after it still maps again, with its contents.
    vm_address_t view = 0;
    // After the release, the region at b is one page long, so two pages do not fit, although the
    // page beyond the hole has the same backing file.
    EXPECT_EQ(vm_remap(mach_task_self(), &view, 2 * vm_page_size, 0, VM_FLAGS_ANYWHERE, mach_task_self(), b, false,
                       nullptr, nullptr, VM_INHERIT_DEFAULT),
              KERN_INVALID_ADDRESS);
    ASSERT_EQ(vm_remap(mach_task_self(), &view, vm_page_size, 0, VM_FLAGS_ANYWHERE, mach_task_self(),
                       b + 2 * vm_page_size, false, nullptr, nullptr, VM_INHERIT_DEFAULT),
              KERN_SUCCESS);
    // The 3 was written two pages into b, so reading it here shows that the split kept the right
    // file offset.
    EXPECT_EQ(at(view)[0], 3);

    EXPECT_EQ(vm_deallocate(mach_task_self(), view, vm_page_size), KERN_SUCCESS);
    EXPECT_EQ(vm_deallocate(mach_task_self(), b, 3 * vm_page_size), KERN_SUCCESS); // the hole is ignored
    EXPECT_EQ(vm_deallocate(mach_task_self(), a, 1), KERN_SUCCESS);                // rounded up to the page
}

TEST_F(VirtualMemory, RemappedPagesAreSharedNotCopied) {
    const vm_size_t half = 2 * vm_page_size;
    const vm_address_t base = mirror(half);
    // Both views count, although they show the same half of the backing file.
    EXPECT_EQ(machsim::mappedBytes(), mapped + 2 * half);

    // A write that runs off the end of the first view lands at the start of the same pages.
    const char text[] = "across the seam";
    // The text is 16 bytes with its terminator: "across" fills the last 6 bytes of the first view,
    // and the other 10 go through the second view, so they must appear at base.
    std::memcpy(at(base) + half - 6, text, sizeof text);
    EXPECT_EQ(std::memcmp(at(base), text + 6, sizeof text - 6), 0);
    at(base)[1] = '#';
    EXPECT_EQ(at(base)[half + 1], '#');

    // Releasing the first view leaves the second, which still holds the data.
    ASSERT_EQ(vm_deallocate(mach_task_self(), base, half), KERN_SUCCESS);
    // The second region holds its own share of the backing, so the file and its pages outlast the
    // first view.
    EXPECT_EQ(at(base)[half + 1], '#');
    EXPECT_EQ(vm_deallocate(mach_task_self(), base + half, half), KERN_SUCCESS);
}

TEST_F(VirtualMemory, FixedPlacementNeverReplacesUnlessAsked) {
    const vm_size_t page = vm_page_size;
    vm_address_t a = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &a, 2 * page, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    // A marker in the second page; it must survive the two refused calls below.
    at(a)[page] = 7;
    vm_address_t target = a + page;
    EXPECT_EQ(vm_remap(mach_task_self(), &target, page, 0, VM_FLAGS_FIXED, mach_task_self(), a, false, nullptr, nullptr,
                       VM_INHERIT_DEFAULT),
              KERN_NO_SPACE);
    EXPECT_EQ(at(a)[page], 7);
    vm_address_t fixed = a;
    EXPECT_EQ(vm_allocate(mach_task_self(), &fixed, page, VM_FLAGS_FIXED), KERN_NO_SPACE);

    at(a)[0] = 9;
    // Puts a second view of the first page over the second, so the 9 written at the start replaces
    // the 7 seen there.
    ASSERT_EQ(vm_remap(mach_task_self(), &target, page, 0, VM_FLAGS_FIXED | VM_FLAGS_OVERWRITE, mach_task_self(), a,
                       false, nullptr, nullptr, VM_INHERIT_DEFAULT),
              KERN_SUCCESS);
    EXPECT_EQ(at(a)[page], 9);
    // Unchanged, because the overwrite removed the old page's entry before adding the new one.
    EXPECT_EQ(machsim::mappedBytes(), mapped + 2 * page);
    // One release covers two separate regions, the shortened allocation and the view placed over
    // its second half.
    EXPECT_EQ(vm_deallocate(mach_task_self(), a, 2 * page), KERN_SUCCESS);
}

TEST_F(VirtualMemory, RefusesWhatItCannotDo) {
    const vm_size_t page = vm_page_size;
    vm_address_t a = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &a, page, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    struct Case {
        const char* what;
        vm_map_t task;
        vm_size_t size;
        int flags;
        vm_address_t source;
        boolean_t copy;
        kern_return_t expected;
    };
    const vm_map_t self = mach_task_self();
    // Each row spoils one condition of an otherwise valid remap. The task column is passed as the
    // source task; the target task stays valid throughout.
    const Case cases[] = {
        {"another task", self + 1, page, VM_FLAGS_ANYWHERE, a, false, KERN_INVALID_ARGUMENT},
        {"a private copy", self, page, VM_FLAGS_ANYWHERE, a, true, KERN_INVALID_ARGUMENT},
        {"no size", self, 0, VM_FLAGS_ANYWHERE, a, false, KERN_INVALID_ARGUMENT},
        {"an unaligned source", self, page, VM_FLAGS_ANYWHERE, a + 1, false, KERN_INVALID_ARGUMENT},
        {"a fixed address of 0", self, page, VM_FLAGS_FIXED, a, false, KERN_INVALID_ARGUMENT},
        {"more than was allocated", self, 2 * page, VM_FLAGS_ANYWHERE, a, false, KERN_INVALID_ADDRESS},
        {"memory not from these calls", self, page, VM_FLAGS_ANYWHERE, page, false, KERN_INVALID_ADDRESS},
    };
    for (const Case& c : cases) {
        // Reset for each case; the zero also serves as the fixed address that the VM_FLAGS_FIXED
        // row expects to be refused.
        vm_address_t target = 0;
        EXPECT_EQ(
            vm_remap(self, &target, c.size, 0, c.flags, c.task, c.source, c.copy, nullptr, nullptr, VM_INHERIT_DEFAULT),
            c.expected)
            << c.what;
    }
    vm_address_t none = 0;
    EXPECT_EQ(vm_allocate(self, &none, 0, VM_FLAGS_ANYWHERE), KERN_INVALID_ARGUMENT);
    // Rounding this size up to a page would wrap, so it is refused before a memory file is
    // created.
    EXPECT_EQ(vm_allocate(self, &none, vm_size_t(-1), VM_FLAGS_ANYWHERE), KERN_NO_SPACE);
    EXPECT_EQ(vm_deallocate(self, a + 1, page), KERN_INVALID_ARGUMENT);
    // Just the page at a is left, so the refused calls mapped and released nothing.
    EXPECT_EQ(machsim::mappedBytes(), mapped + page);
    EXPECT_STRNE(mach_error_string(KERN_NO_SPACE), mach_error_string(KERN_INVALID_ARGUMENT));
    EXPECT_EQ(vm_deallocate(self, a, page), KERN_SUCCESS);
}

TEST_F(VirtualMemory, InjectedFaultsStopTheCallAndAreCounted) {
    const vm_size_t page = vm_page_size;
    // Clearing faults does not reset the counters, so the test measures from here.
    const int allocations = machsim::calls(machsim::VmOperation::allocate);
    machsim::failNext(machsim::VmOperation::allocate, KERN_NO_SPACE, 2);
    vm_address_t a = 0;
    EXPECT_EQ(vm_allocate(mach_task_self(), &a, page, VM_FLAGS_ANYWHERE), KERN_NO_SPACE);
    EXPECT_EQ(vm_allocate(mach_task_self(), &a, page, VM_FLAGS_ANYWHERE), KERN_NO_SPACE);
    EXPECT_EQ(machsim::mappedBytes(), mapped);
    ASSERT_EQ(vm_allocate(mach_task_self(), &a, 2 * page, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    // Two injected failures and one success all count.
    EXPECT_EQ(machsim::calls(machsim::VmOperation::allocate), allocations + 3);

    // A fault for one size leaves calls of other sizes alone.
    machsim::failNext(machsim::VmOperation::deallocate, KERN_INVALID_ADDRESS, 1, page);
    vm_address_t other = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &other, 2 * page, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    // Passes because its two pages do not match the fault, which stays pending for the one-page
    // call below.
    EXPECT_EQ(vm_deallocate(mach_task_self(), other, 2 * page), KERN_SUCCESS);
    EXPECT_EQ(vm_deallocate(mach_task_self(), a + page, page), KERN_INVALID_ADDRESS);
    EXPECT_EQ(machsim::mappedBytes(), mapped + 2 * page); // nothing released
    // The fault was used up by the failed call, so the same release now works; it also frees the
    // address that the remaps below aim at.
    ASSERT_EQ(vm_deallocate(mach_task_self(), a + page, page), KERN_SUCCESS);

    machsim::failNext(machsim::VmOperation::remap, KERN_RESOURCE_SHORTAGE);
    vm_address_t target = a + page;
    // The fault returns before the placement step, so target keeps its value and can be used again
    // below.
    EXPECT_EQ(vm_remap(mach_task_self(), &target, page, 0, VM_FLAGS_FIXED, mach_task_self(), a, false, nullptr, nullptr,
                       VM_INHERIT_DEFAULT),
              KERN_RESOURCE_SHORTAGE);
    machsim::remapElsewhereNext();
    ASSERT_EQ(vm_remap(mach_task_self(), &target, page, 0, VM_FLAGS_FIXED, mach_task_self(), a, false, nullptr, nullptr,
                       VM_INHERIT_DEFAULT),
              KERN_SUCCESS);
    // The call reports success, so a caller that needs the fixed address has to compare what it
    // got back with what it asked for.
    EXPECT_NE(target, a + page);
    at(a)[0] = 4;
    EXPECT_EQ(at(target)[0], 4); // elsewhere, but still the same pages
    // Released at the address handed back, since nothing was mapped at a + page.
    EXPECT_EQ(vm_deallocate(mach_task_self(), target, page), KERN_SUCCESS);
    EXPECT_EQ(vm_deallocate(mach_task_self(), a, page), KERN_SUCCESS);
}

} // namespace
