/*
 * Runs the thread that drains one reader of a receiver's ring, and supplies defaults for what
 * subclasses may override. The constructor takes the reader, start() launches run(), and stop()
 * clears m_running and joins. Once m_flushing is set, run() still releases data, so the ring does
 * not fill up, but counts it as flushed.
 */
#include "DataConsumer.h"

#include "VarekReceiver.h"

#include <chrono>

namespace varek {

namespace {

constexpr auto EMPTY_POLL = std::chrono::milliseconds(20);

}  // namespace

DataConsumer::DataConsumer(VarekReceiver* receiver, std::ostream& log)
    : m_log(log)
    , m_receiver(receiver)
    , m_reader(receiver != nullptr ? receiver->addConsumer() : 0)
{
    // A negative reader means the receiver refused; with m_running cleared, a later start() yields
    // a thread that ends at once. A null receiver gets reader 0 and no error here.
    if (m_reader < 0) {
        m_errorText = "the stream has as many consumers as its ring takes";
        m_running = false;
    }
}

DataConsumer::~DataConsumer()
{
    // The qualified call shows that no override runs here. A subclass with its own run() must stop
    // the thread in its own destructor, before its members go.
    DataConsumer::stop();
}

void DataConsumer::start()
{
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { run(); });
    }
}

// May be called repeatedly. Data still in the ring is left there, and the join can wait out one
// EMPTY_POLL sleep.
void DataConsumer::stop()
{
    m_running = false;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool DataConsumer::queueUserData(UserData&)
{
    return false;
}

bool DataConsumer::queueUserNotEmpty()
{
    return false;
}

std::size_t DataConsumer::queueUserCount()
{
    return 0;
}

void DataConsumer::run()
{
    if (m_receiver == nullptr) {
        m_running = false;
    }
    while (m_running) {
        if (!m_receiver->hasData(m_reader)) {
            std::this_thread::sleep_for(EMPTY_POLL);
            continue;
        }
        // Exactly this amount is counted and released, so bytes arriving meanwhile wait for the
        // next pass.
        const std::uint64_t n = m_receiver->bytesAvailable(m_reader);
        if (m_flushing) {
            m_receiver->updateBytesConsumed(m_reader, n);
            m_bytesFlushed += n;
        } else {
            m_bytesHandled += n;
            m_receiver->updateBytesConsumed(m_reader, n);
        }
    }
}

std::uint64_t DataConsumer::bytesHandled() const
{
    return m_bytesHandled.load(std::memory_order_relaxed);
}

std::uint64_t DataConsumer::bytesFlushed() const
{
    return m_bytesFlushed.load(std::memory_order_relaxed);
}

bool DataConsumer::hasError() const
{
    return !m_errorText.empty();
}

std::string DataConsumer::errorString() const
{
    if (m_errorText.empty()) {
        return "";
    }
    return m_name + ": " + m_errorText;
}

std::string DataConsumer::debugString() const
{
    return "";
}

std::vector<std::string> DataConsumer::artifacts() const
{
    return {};
}

std::string DataConsumer::writeError() const
{
    return "";
}

std::uint64_t DataConsumer::bytesDurable() const
{
    return 0;
}

std::vector<RecordedFile> DataConsumer::recordedFiles() const
{
    return {};
}

std::string DataConsumer::userDataPath() const
{
    return "";
}

std::uint64_t DataConsumer::bytesDropped() const
{
    return m_bytesDropped.load(std::memory_order_relaxed);
}

bool DataConsumer::mayDrop() const
{
    return false;
}

void DataConsumer::stopDelivery(const std::string& line, const std::string& error)
{
    if (!keepDeliveryError(error)) {
        return;
    }
    m_log << "### " << line << "; now flushing data" << std::endl;
    m_flushing = true;
}

// Test and store happen under one lock, so of several threads failing together just one gets true
// and logs. An empty error would count as none kept.
bool DataConsumer::keepDeliveryError(const std::string& error)
{
    std::lock_guard<std::mutex> lock(m_deliveryLock);
    if (!m_deliveryError.empty()) {
        return false;
    }
    m_deliveryError = error;
    return true;
}

std::string DataConsumer::deliveryError() const
{
    std::lock_guard<std::mutex> lock(m_deliveryLock);
    return m_deliveryError;
}

}  // namespace varek
