// A growable array of raw bytes for the one-shot command line.
//
// It grows with realloc rather than by allocate-copy-free: glibc moves a large
// block by remapping its pages, so reading a large piped content never holds
// two copies of it at once.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace vlm::sh {

class byte_buffer {
public:
    const unsigned char *data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Appends bytes; throws std::bad_alloc when memory runs out.
    void append(const void *bytes, std::size_t length);

    // Room for at least length more bytes after the end, to be filled and
    // then made part of the buffer with commit. Throws std::bad_alloc.
    unsigned char *prepare(std::size_t length);
    void commit(std::size_t length) { size_ += length; }

private:
    struct release {
        void operator()(unsigned char *bytes) const { std::free(bytes); }
    };

    std::unique_ptr<unsigned char, release> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace vlm::sh
