/*
 * Builds a byte stream on ring memory and runs one thread that fills it. The constructor tries a
 * contiguous segment first and the heap second, then takes the stream's producer and first reader,
 * through which publishing and consuming go. A derived source replaces run(), which start()
 * launches on the thread; a running flag shared by both sides ends it, and stop() joins it. Setup
 * errors collect in a text, while a failure of the running stream is kept apart as a status that
 * other threads can read.
 */
#include "receivers/VarekReceiver.h"

#include "ring/ContiguousSegment.h"
#include "ring/HeapMemory.h"

#include <chrono>
#include <exception>

namespace varek {

namespace {

constexpr std::uint64_t MEBIBYTES = 1048576;
constexpr std::uint64_t SIMULATED_STEP = 65536;
constexpr auto SIMULATED_PERIOD = std::chrono::milliseconds(400);
constexpr unsigned char FILL_BYTE = 0xFF;

// A request of 0 becomes the default of 1073741824 bytes, which the allocation error below would
// print as 1024MB.
unsigned long ringSize(unsigned long requested)
{
    return requested == 0 ? VarekReceiver::DEFAULT_BUFFER_SIZE : requested;
}

}  // namespace

// Members are initialised in declaration order: allocation uses the log, the name and the error
// text, so these must stay declared before the producer, and the reader after it, since it needs
// the stream that makeStream() creates.
VarekReceiver::VarekReceiver(unsigned long size, int id, std::ostream& log)
    : m_log(log)
    , m_id(id)
    , m_producer(makeStream(ringSize(size), id))
    , m_firstReader(stream()->firstReader())
{
    if (stream()->size() == 0) {
        addToErrorString("Failed to allocate requested buffer size (" + std::to_string(ringSize(size) / MEBIBYTES) +
                         "MB)");
        m_running = false;
    }
}

// By the time this runs the derived members are gone, so a class that overrides run() must stop
// the thread in its own destructor.
VarekReceiver::~VarekReceiver()
{
    VarekReceiver::stop();
}

StreamProducer VarekReceiver::makeStream(unsigned long size, int id)
{
    std::unique_ptr<RingMemory> memory = cmemAllocate(size, id);
    if (memory) {
        memory->fill(FILL_BYTE);
    }
    // The stream is made even when memory is null, so the accessors still have one to ask.
    own(std::make_unique<ByteStream>(std::move(memory), id));
    return stream()->producer();
}

std::unique_ptr<RingMemory> VarekReceiver::cmemAllocate(unsigned long size, int id)
{
    const std::string segmentName = id >= 0 ? "VarekReceiver" + std::to_string(id) : "VarekReceiver";
    if (std::unique_ptr<RingMemory> segment = ContiguousSegment::allocate(size, segmentName)) {
        return segment;
    }
    m_log << m_name << ": No buffer allocation from /dev/cmem_rcc; "
          << "now allocating on heap" << std::endl;
    clearErrorString();
    try {
        return std::make_unique<HeapMemory>(size);
    } catch (const std::exception& e) {
        m_log << m_name << ": Failed to allocate buffer from heap" << std::endl;
        addToErrorString(e.what());
        return nullptr;
    }
}

const ContiguousSegment* VarekReceiver::contiguousSegment() const
{
    return dynamic_cast<const ContiguousSegment*>(stream()->memory());
}

void VarekReceiver::start()
{
    // After stop() the thread is no longer joinable, so another start() does launch one, but run()
    // finds the flag cleared and returns.
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { run(); });
    }
}

// The flag must fall before the join, or run() would never return. The receiver thread must not
// call this, as it cannot join itself.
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
    // The flag is tested only before the sleep, so stop() can wait about 400 ms and one more step
    // may still be published.
    while (m_running) {
        std::this_thread::sleep_for(SIMULATED_PERIOD);
        // The simulated source holds still while the ring is full; the ring drops the step once
        // it has stopped taking data.
        if (!m_producer.full()) {
            m_producer.publish(SIMULATED_STEP);
        }
    }
}

bool VarekReceiver::almostFullCheck(unsigned long proposedOffset)
{
    return m_producer.fullCheck(proposedOffset);
}

bool VarekReceiver::hasData() const
{
    return m_firstReader.hasData();
}

std::uint64_t VarekReceiver::bytesAvailable()
{
    return m_firstReader.readable().size();
}

char* VarekReceiver::data() const
{
    return m_firstReader.front();
}

void VarekReceiver::updateBytesConsumed(unsigned long n)
{
    m_firstReader.release(n);
}

std::optional<VarekReceiver::Loss> VarekReceiver::lossRecord() const
{
    return std::nullopt;
}

std::string VarekReceiver::errorString()
{
    if (m_errorText.empty()) {
        return "";
    }
    // The name is added on reading, so text recorded during base construction appears under the
    // name a derived constructor sets later.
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
    return stream()->full();
}

bool VarekReceiver::bufferFullOccurred() const
{
    return stream()->fullOccurred();
}

void VarekReceiver::resetBufferFullOccurred()
{
    stream()->resetFullOccurred();
}

std::uint64_t VarekReceiver::bytesReceived() const
{
    return stream()->bytesReceived();
}

int VarekReceiver::bufferWrapCount() const
{
    return stream()->wrapCount();
}

std::uint64_t VarekReceiver::bufferSize() const
{
    return stream()->size();
}

std::uint64_t VarekReceiver::bufferFullPercentage()
{
    return stream()->fullPercentage();
}

std::uint64_t VarekReceiver::bufferUsedBytes()
{
    return stream()->usedBytes();
}

void VarekReceiver::setBytesToDaq(unsigned long bytes)
{
    stream()->setByteLimit(bytes);
}

Status VarekReceiver::streamStatus() const
{
    return m_streamFailed.load(std::memory_order_acquire) ? m_failure : Status();
}

void VarekReceiver::failStream(const Status& failure)
{
    m_log << "### " << m_name << ": " << failure.message() << std::endl;
    // Only the receiver thread sets this flag, so a relaxed load is enough here. A later failure
    // is logged but does not replace the first, which other threads may already be reading.
    if (!m_streamFailed.load(std::memory_order_relaxed)) {
        m_failure = failure.withContext(m_name + ": ");
        m_streamFailed.store(true, std::memory_order_release);
    }
    m_running = false;
}

}  // namespace varek
