// libbench_malloccount.so: an LD_PRELOAD shim that counts the allocation calls of a process
// (malloc, calloc, realloc, memalign, posix_memalign, aligned_alloc; operator new goes through
// malloc) and hands them to glibc's allocator. With BENCH_MALLOC_COUNTER=FILE the count lives
// in FILE, mapped shared, so the benchmark driver reads it while the process runs; frees are
// not counted.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<unsigned long> early{0};
// Set once, by the constructor, before the process starts any thread.
std::atomic<unsigned long>* counter = &early;

inline void counted()
{
    counter->fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void mapCounter()
{
    const char* path = std::getenv("BENCH_MALLOC_COUNTER");
    if (!path || !*path)
        return;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    void* shared = MAP_FAILED;
    if (::ftruncate(fd, 4096) == 0)
        shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (shared == MAP_FAILED)
        return;
    auto* mapped = static_cast<std::atomic<unsigned long>*>(shared);
    mapped->store(early.load());
    counter = mapped;
}

} // namespace

extern "C" {

void* malloc(std::size_t size)
{
    counted();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    counted();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size)
{
    counted();
    return __libc_realloc(pointer, size);
}

void free(void* pointer)
{
    __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    counted();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* pointer = __libc_memalign(alignment, size);
    if (!pointer)
        return ENOMEM;
    *out = pointer;
    return 0;
}

} // extern "C"
