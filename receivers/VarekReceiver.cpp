#include "VarekReceiver.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

namespace varek {

namespace {

constexpr std::uint64_t MEBIBYTES = 1048576;
constexpr std::uint64_t SIMULATED_STEP = 65536;
constexpr auto SIMULATED_PERIOD = std::chrono::milliseconds(400);
// Heap rings are aligned to the huge-page size so the kernel can back them with huge pages.
constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;
constexpr unsigned char FILL_BYTE = 0xFF;

} // namespace

VarekReceiver::VarekReceiver(unsigned long size, int id, std::ostream& log) : log_(log), id_(id)
{
    if (size == 0) {
        size = DEFAULT_BUFFER_SIZE;
    }
    buffer_ = cmemAllocate(size, id);
    if (buffer_ != nullptr) {
        std::memset(buffer_, FILL_BYTE, size);
        size_ = size;
        margin_ = size / 8;
    } else {
        addToErrorString("Failed to allocate requested buffer size (" + std::to_string(size / MEBIBYTES) +
                         "MB)");
        running_ = false;
    }
}

VarekReceiver::~VarekReceiver()
{
    VarekReceiver::stop();
    cmemDeallocate(buffer_);
}

void VarekReceiver::start()
{
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

void VarekReceiver::stop()
{
    running_ = false;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void VarekReceiver::run()
{
    if (running_) {
        log_ << "(VarekReceiver thread started)" << std::endl;
    }
    bool accepting = true;
    while (running_) {
        std::this_thread::sleep_for(SIMULATED_PERIOD);
        if (full_) {
            continue;
        }
        std::uint64_t step = SIMULATED_STEP;
        const std::uint64_t writeOffset = writeOffset_.load(std::memory_order_relaxed);
        if (writeOffset + step >= size_) {
            ++wrapCount_;
        }
        const std::uint64_t proposed = (writeOffset + step) % size_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (almostFullCheck(proposed) && fullOccurred_ && stopOnFull_) {
                accepting = false;
            }
            if (accepting) {
                writeOffset_ = proposed;
            } else {
                step = 0;
            }
        }
        const std::uint64_t limit = bytesToDaq_;
        if (limit != 0 && bytesReceived_ >= limit) {
            accepting = false;
        }
        bytesReceived_ += step;
    }
}

std::uint64_t VarekReceiver::freeSpaceFrom(std::uint64_t p) const
{
    const std::uint64_t readOffset = readOffset_;
    return p <= readOffset ? readOffset - p : readOffset - p + size_;
}

bool VarekReceiver::almostFullCheck(unsigned long proposedOffset)
{
    if (freeSpaceFrom(proposedOffset) >= margin_) {
        return false;
    }
    const bool justSet = !full_;
    full_ = true;
    fullOccurred_ = true;
    return justSet;
}

bool VarekReceiver::hasData() const
{
    return writeOffset_ != readOffset_ || full_;
}

std::uint64_t VarekReceiver::bytesAvailable()
{
    std::uint64_t readOffset = 0;
    std::uint64_t writeOffset = 0;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readOffset = readOffset_;
        writeOffset = writeOffset_;
        full = full_;
    }
    if (readOffset < writeOffset) {
        return writeOffset - readOffset;
    }
    if (readOffset == writeOffset && !full) {
        return 0;
    }
    return size_ - readOffset;
}

char* VarekReceiver::data() const
{
    return buffer_ + readOffset_.load(std::memory_order_relaxed);
}

void VarekReceiver::updateBytesConsumed(unsigned long n)
{
    if (n == 0) {
        return;
    }
    std::uint64_t newReadOffset = readOffset_.load(std::memory_order_relaxed) + n;
    if (newReadOffset == size_) {
        newReadOffset = 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (full_) {
        const std::uint64_t writeOffset = writeOffset_;
        std::uint64_t freeSpace = size_;
        if (newReadOffset != writeOffset) {
            freeSpace = writeOffset <= newReadOffset ? newReadOffset - writeOffset
                                                     : newReadOffset - writeOffset + size_;
        }
        if (freeSpace >= margin_) {
            full_ = false;
        }
    }
    readOffset_ = newReadOffset;
}

std::string VarekReceiver::errorString()
{
    if (errorText_.empty()) {
        return "";
    }
    return name_ + ": " + errorText_;
}

void VarekReceiver::addToErrorString(const char* text)
{
    if (!errorText_.empty()) {
        errorText_ += "; ";
    }
    errorText_ += text;
}

void VarekReceiver::addToErrorString(const std::string& text)
{
    addToErrorString(text.c_str());
}

void VarekReceiver::clearErrorString()
{
    errorText_.clear();
}

bool VarekReceiver::hasError()
{
    return !errorText_.empty();
}

std::string VarekReceiver::debugString()
{
    return "";
}

void VarekReceiver::setUseInterrupt(bool) {}

int VarekReceiver::id()
{
    return id_;
}

bool VarekReceiver::bufferFull() const
{
    return full_;
}

bool VarekReceiver::bufferFullOccurred() const
{
    return fullOccurred_;
}

void VarekReceiver::resetBufferFullOccurred()
{
    fullOccurred_ = false;
}

std::uint64_t VarekReceiver::bytesReceived() const
{
    return bytesReceived_.load(std::memory_order_relaxed);
}

int VarekReceiver::bufferWrapCount() const
{
    return wrapCount_.load(std::memory_order_relaxed);
}

std::uint64_t VarekReceiver::bufferSize() const
{
    return size_;
}

std::uint64_t VarekReceiver::bufferFullPercentage()
{
    if (size_ == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t readOffset = readOffset_;
    const std::uint64_t writeOffset = writeOffset_;
    std::uint64_t used = 0;
    if (readOffset == writeOffset) {
        used = full_ ? size_ : 0;
    } else if (readOffset < writeOffset) {
        used = writeOffset - readOffset;
    } else {
        used = size_ - readOffset + writeOffset;
    }
    return (used * 100 + size_ / 2) / size_;
}

void VarekReceiver::setBytesToDaq(unsigned long bytes)
{
    bytesToDaq_ = bytes;
}

bool VarekReceiver::streamFailed() const
{
    return streamFailed_.load(std::memory_order_relaxed);
}

void VarekReceiver::failStream(const std::string& text)
{
    log_ << "### " << name_ << ": " << text << std::endl;
    streamFailed_ = true;
    running_ = false;
}

char* VarekReceiver::cmemAllocate(unsigned long size, int id)
{
    char* buffer = cmemDriverAllocate(size, id);
    if (buffer != nullptr) {
        return buffer;
    }
    log_ << name_ << ": No buffer allocation from /dev/cmem_rcc; " << "now allocating on heap" << std::endl;
    clearErrorString();
    return heapAllocate(size);
}

char* VarekReceiver::cmemDriverAllocate(unsigned long size, int id)
{
    UniqueFd fd(::open(CMEM_DEVICE, O_RDWR));
    if (!fd.valid()) {
        return nullptr;
    }
    CmemRequest request;
    if (id >= 0) {
        std::snprintf(request.name, sizeof request.name, "VarekReceiver%d", id);
    } else {
        std::snprintf(request.name, sizeof request.name, "VarekReceiver");
    }
    request.size = size;
    request.word32 = 0;
    request.word40 = 4;
    request.word52 = 0;
    if (::ioctl(fd.get(), CMEM_RCC_GET, &request) != 0) {
        return nullptr;
    }
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(),
                           static_cast<off_t>(request.physicalAddress));
    if (mapping != MAP_FAILED) {
        request.userAddress = reinterpret_cast<std::uintptr_t>(mapping);
        if (::ioctl(fd.get(), CMEM_RCC_SETUADDR, &request) == 0) {
            cmemRequest_ = request;
            cmemFd_ = std::move(fd);
            physStart_ = request.physicalAddress;
            physEnd_ = physStart_ + size;
            return static_cast<char*>(mapping);
        }
        ::munmap(mapping, size);
    }
    // The segment was granted but cannot be used: give it back before falling back to the heap.
    ::ioctl(fd.get(), CMEM_RCC_FREE, &request.handle);
    return nullptr;
}

char* VarekReceiver::heapAllocate(unsigned long size)
{
    cmemFd_.reset();
    try {
        void* memory = ::operator new[](size, std::align_val_t(HUGE_PAGE));
        ::madvise(memory, size, MADV_HUGEPAGE);
        return static_cast<char*>(memory);
    } catch (const std::exception& e) {
        log_ << name_ << ": Failed to allocate buffer from heap" << std::endl;
        addToErrorString(e.what());
        return nullptr;
    }
}

void VarekReceiver::cmemDeallocate(char* buffer)
{
    if (buffer == nullptr) {
        return;
    }
    if (!cmemFd_.valid()) {
        ::operator delete[](buffer, std::align_val_t(HUGE_PAGE));
        return;
    }
    ::munmap(reinterpret_cast<void*>(cmemRequest_.userAddress), cmemRequest_.size);
    ::ioctl(cmemFd_.get(), CMEM_RCC_FREE, &cmemRequest_.handle);
    cmemFd_.reset();
}

} // namespace varek
