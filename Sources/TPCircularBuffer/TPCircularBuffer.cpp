#include <TPCircularBuffer/TPCircularBuffer.h>

#include <Mach/VirtualMemory.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Failed attempts to map the storage that are tried again before giving up.
constexpr int kRetryBudget = 3;

void reportResult(kern_return_t result, const char* operation, int line) {
    std::printf("%s:%d: %s: %s\n", __FILE_NAME__, line, operation, mach_error_string(result));
    std::fflush(stdout);
}

void release(vm_address_t address, vm_size_t size) {
    vm_deallocate(mach_task_self(), address, size);
}

} // namespace

void TPCircularBufferPreconditionFailure(const char* condition) {
    // write(2) rather than stdio: this may run on an audio thread that must not take the stream lock.
    static const char prefix[] = "TPCircularBuffer: precondition failed: ";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    ignored = ::write(STDERR_FILENO, condition, std::strlen(condition));
    ignored = ::write(STDERR_FILENO, "\n", 1);
    std::abort();
}

bool _TPCircularBufferInit(TPCircularBuffer* buffer, UInt32 length, std::size_t structSize) {
    TPCircularBufferRequire(length > 0);
    if (structSize != sizeof(TPCircularBuffer)) {
        std::fprintf(stderr, "TPCircularBuffer: Header version mismatch. Check for old versions of TPCircularBuffer "
                             "in your project\n");
        std::abort();
    }
    // The fill count is signed 32-bit, so the rounded length must stay within it.
    const std::uint64_t rounded = (std::uint64_t(length) + vm_page_size - 1) / vm_page_size * vm_page_size;
    TPCircularBufferRequire(rounded <= std::uint64_t(INT32_MAX));
    const vm_size_t size = static_cast<vm_size_t>(rounded);

    int retries = kRetryBudget;
    while (true) {
        vm_address_t bufferAddress = 0;
        kern_return_t result = vm_allocate(mach_task_self(), &bufferAddress, size * 2, VM_FLAGS_ANYWHERE);
        if (result != KERN_SUCCESS) {
            if (retries-- == 0) {
                reportResult(result, "Buffer allocation", __LINE__);
                return false;
            }
            continue;
        }

        // Free the second half, to map the first half's pages there.
        result = vm_deallocate(mach_task_self(), bufferAddress + size, size);
        if (result != KERN_SUCCESS) {
            // Both halves are still mapped: release all of it, not just the first half.
            release(bufferAddress, size * 2);
            if (retries-- == 0) {
                reportResult(result, "Buffer deallocation", __LINE__);
                return false;
            }
            continue;
        }

        vm_address_t virtualAddress = bufferAddress + size;
        vm_prot_t cur = VM_PROT_NONE;
        vm_prot_t max = VM_PROT_NONE;
        result = vm_remap(mach_task_self(), &virtualAddress, size, 0, VM_FLAGS_FIXED, mach_task_self(), bufferAddress,
                          false, &cur, &max, VM_INHERIT_DEFAULT);
        if (result != KERN_SUCCESS) {
            release(bufferAddress, size);
            if (retries-- == 0) {
                reportResult(result, "Remap buffer memory", __LINE__);
                return false;
            }
            continue;
        }

        if (virtualAddress != bufferAddress + size) {
            // Another mapping took the address in between: start over.
            release(virtualAddress, size);
            release(bufferAddress, size);
            if (retries-- == 0) {
                std::printf("Couldn't map buffer memory to end of buffer\n");
                std::fflush(stdout);
                return false;
            }
            continue;
        }

        buffer->buffer = reinterpret_cast<void*>(bufferAddress); // NOLINT(performance-no-int-to-ptr): from the VM layer
        buffer->length = static_cast<UInt32>(size);
        buffer->tail = 0;
        buffer->head = 0;
        buffer->discardRequestFrames.store(0, std::memory_order_relaxed);
        buffer->fillCount.store(0, std::memory_order_release);
        buffer->atomic = true;
        return true;
    }
}

void TPCircularBufferCleanup(TPCircularBuffer* buffer) {
    release(reinterpret_cast<vm_address_t>(buffer->buffer), vm_size_t(buffer->length) * 2);
    buffer->buffer = nullptr;
    buffer->length = 0;
    buffer->tail = 0;
    buffer->head = 0;
    buffer->fillCount.store(0, std::memory_order_relaxed);
    buffer->atomic = false;
    buffer->discardRequestFrames.store(0, std::memory_order_relaxed);
}
