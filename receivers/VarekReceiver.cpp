#include "VarekReceiver.h"

#include "ContiguousSegment.h"
#include "HeapMemory.h"

#include <chrono>
#include <exception>

namespace varek {

namespace {

constexpr std::uint64_t MEBIBYTES = 1048576;
constexpr std::uint64_t SIMULATED_STEP = 65536;
constexpr auto SIMULATED_PERIOD = std::chrono::milliseconds(400);
constexpr unsigned char FILL_BYTE = 0xFF;

unsigned long ringSize(unsigned long requested)
{
    return requested == 0 ? VarekReceiver::DEFAULT_BUFFER_SIZE : requested;
}

}  // namespace

VarekReceiver::VarekReceiver(unsigned long size, int id, std::ostream& log)
    : m_log(log)
    , m_id(id)
    , m_ring(allocateRing(ringSize(size), id))
{
    if (m_ring.size() != 0) {
        m_memory->fill(FILL_BYTE);
    } else {
        addToErrorString("Failed to allocate requested buffer size (" + std::to_string(ringSize(size) / MEBIBYTES) +
                         "MB)");
        m_running = false;
    }
}

VarekReceiver::~VarekReceiver()
{
    VarekReceiver::stop();
    cmemDeallocate(m_memory ? m_memory->data() : nullptr);
}

std::span<char> VarekReceiver::allocateRing(unsigned long size, int id)
{
    char* buffer = cmemAllocate(size, id);
    if (buffer == nullptr) {
        return {};
    }
    return {buffer, size};
}

char* VarekReceiver::cmemAllocate(unsigned long size, int id)
{
    const std::string segmentName = id >= 0 ? "VarekReceiver" + std::to_string(id) : "VarekReceiver";
    m_memory = ContiguousSegment::allocate(size, segmentName);
    if (m_memory) {
        return m_memory->data();
    }
    m_log << m_name << ": No buffer allocation from /dev/cmem_rcc; "
          << "now allocating on heap" << std::endl;
    clearErrorString();
    try {
        m_memory = std::make_unique<HeapMemory>(size);
    } catch (const std::exception& e) {
        m_log << m_name << ": Failed to allocate buffer from heap" << std::endl;
        addToErrorString(e.what());
        return nullptr;
    }
    return m_memory->data();
}

void VarekReceiver::cmemDeallocate(char* buffer)
{
    if (buffer != nullptr) {
        m_memory.reset();
    }
}

const ContiguousSegment* VarekReceiver::contiguousSegment() const
{
    return dynamic_cast<const ContiguousSegment*>(m_memory.get());
}

void VarekReceiver::start()
{
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { run(); });
    }
}

void VarekReceiver::stop()
{
    m_running = false;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void VarekReceiver::run()
{
    if (m_running) {
        m_log << "(VarekReceiver thread started)" << std::endl;
    }
    while (m_running) {
        std::this_thread::sleep_for(SIMULATED_PERIOD);
        // The simulated source holds still while the ring is full; the ring drops the step once
        // it has stopped taking data.
        if (!m_ring.full()) {
            m_ring.publish(SIMULATED_STEP);
        }
    }
}

bool VarekReceiver::almostFullCheck(unsigned long proposedOffset)
{
    return m_ring.fullCheck(proposedOffset);
}

int VarekReceiver::addConsumer()
{
    return m_ring.addReader();
}

bool VarekReceiver::hasData(int reader) const
{
    return m_ring.hasData(reader);
}

std::uint64_t VarekReceiver::bytesAvailable(int reader)
{
    return m_ring.readable(reader).size();
}

char* VarekReceiver::data(int reader) const
{
    return m_ring.front(reader);
}

std::uint64_t VarekReceiver::bytesUnread(int reader) const
{
    return m_ring.unread(reader);
}

void VarekReceiver::waitForData(int reader, std::uint64_t have, std::chrono::steady_clock::time_point until)
{
    m_ring.waitForData(reader, have, until);
}

void VarekReceiver::wakeConsumers()
{
    m_ring.wakeReaders();
}

void VarekReceiver::updateBytesConsumed(unsigned long n)
{
    updateBytesConsumed(0, n);
}

void VarekReceiver::updateBytesConsumed(int reader, unsigned long n)
{
    const std::uint64_t returned = m_ring.release(reader, n);
    if (returned != 0) {
        spaceReturned(returned);
    }
}

void VarekReceiver::spaceReturned(std::uint64_t)
{
}

std::string VarekReceiver::errorString()
{
    if (m_errorText.empty()) {
        return "";
    }
    return m_name + ": " + m_errorText;
}

void VarekReceiver::addToErrorString(const char* text)
{
    if (!m_errorText.empty()) {
        m_errorText += "; ";
    }
    m_errorText += text;
}

void VarekReceiver::addToErrorString(const std::string& text)
{
    addToErrorString(text.c_str());
}

void VarekReceiver::clearErrorString()
{
    m_errorText.clear();
}

bool VarekReceiver::hasError()
{
    return !m_errorText.empty();
}

std::string VarekReceiver::debugString()
{
    return "";
}

void VarekReceiver::setUseInterrupt(bool)
{
}

int VarekReceiver::id()
{
    return m_id;
}

bool VarekReceiver::bufferFull() const
{
    return m_ring.full();
}

bool VarekReceiver::bufferFullOccurred() const
{
    return m_ring.fullOccurred();
}

void VarekReceiver::resetBufferFullOccurred()
{
    m_ring.resetFullOccurred();
}

std::uint64_t VarekReceiver::bytesReceived() const
{
    return m_ring.bytesReceived();
}

int VarekReceiver::bufferWrapCount() const
{
    return m_ring.wrapCount();
}

std::uint64_t VarekReceiver::bufferSize() const
{
    return m_ring.size();
}

std::uint64_t VarekReceiver::bufferFullPercentage()
{
    return m_ring.fullPercentage();
}

std::uint64_t VarekReceiver::bufferUsedBytes()
{
    return m_ring.usedBytes();
}

void VarekReceiver::setBytesToDaq(unsigned long bytes)
{
    m_ring.setByteLimit(bytes);
}

bool VarekReceiver::streamFailed() const
{
    return m_streamFailed.load(std::memory_order_acquire);
}

std::string VarekReceiver::failureText() const
{
    return streamFailed() ? m_failureText : std::string();
}

void VarekReceiver::failStream(const std::string& text)
{
    m_log << "### " << m_name << ": " << text << std::endl;
    if (!m_streamFailed.load(std::memory_order_relaxed)) {
        m_failureText = m_name + ": " + text;
        m_streamFailed.store(true, std::memory_order_release);
    }
    m_running = false;
}

}  // namespace varek
