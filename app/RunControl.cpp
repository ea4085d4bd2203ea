#include "RunControl.h"

#include "DataDrain.h"
#include "DataSender.h"
#include "VarekDmaReceiver.h"
#include "VarekIpReceiver.h"
#include "VarekReceiver.h"
#include "VarekScReceiver.h"

#include <exception>
#include <iomanip>
#include <thread>

namespace vorqi {

namespace {

constexpr int DMA_DESCRIPTOR = 0;
constexpr bool RESET_ON_START = true;
constexpr int IDLE_LINES_TO_END = 2;
// A flood of drops warns once per stream in this many seconds.
constexpr int DROP_WARNING_GAP = 10;
constexpr int NEVER = -DROP_WARNING_GAP;

}  // namespace

RunControl::RunControl(const Settings& settings, std::ostream& out, std::atomic<bool>& running,
                       const std::atomic<bool>& interrupted)
    : m_settings(settings)
    , m_out(out)
    , m_running(running)
    , m_interrupted(interrupted)
    , m_table(settings.sourceNumbers.size())
    , m_kernelDrops(settings.sourceNumbers.size(), 0)
    , m_dropWarnedAt(settings.sourceNumbers.size(), NEVER)
{
}

RunControl::~RunControl()
{
    tearDown();
}

int RunControl::execute()
{
    if (!setUp()) {
        tearDown();
        return 1;
    }
    m_out << std::fixed << std::setprecision(1);
    supervise();
    if (m_interrupted.load(std::memory_order_relaxed)) {
        m_out << " CTRL-C pressed" << std::endl;
    }
    m_out << "**STOP**" << std::endl;
    for (std::size_t i = 0; i < m_receivers.size(); ++i) {
        m_out << StatusTable::totals(i, m_receivers[i]->bytesReceived(), m_consumers[i]->bytesHandled()) << std::endl;
    }
    printLosses();
    // A stream that ended on an error has said so with a "### " line; the run did not do its job.
    bool anyFailed = false;
    for (const auto& receiver : m_receivers) {
        anyFailed = anyFailed || receiver->streamFailed();
    }
    tearDown();
    m_out << "Exiting.." << std::endl;
    return anyFailed || m_cardFailed ? 1 : 0;
}

bool RunControl::setUp()
{
    for (std::size_t i = 0; i < m_settings.sourceNumbers.size(); ++i) {
        auto receiver = makeReceiver(m_settings.sourceNumbers[i]);
        if (receiver->hasError()) {
            m_out << "### " << receiver->errorString() << std::endl;
            return false;
        }
        // Kept before it starts, so that whatever it got going is stopped again if a step fails.
        m_receivers.push_back(std::move(receiver));
        varek::VarekReceiver& started = *m_receivers.back();
        if (!guarded([&] {
                started.start();
                started.setUseInterrupt(m_settings.useInterrupts);
                started.setBytesToDaq(m_settings.bytesToAcquire);
            })) {
            return false;
        }
        m_out << "Started VAREK receiver " << i << " (buffersize=" << started.bufferSize() / MEBIBYTES << "MiB)"
              << std::endl;
    }
    for (std::size_t i = 0; i < m_receivers.size(); ++i) {
        auto consumer = makeConsumer(i);
        if (consumer->hasError()) {
            m_out << "### " << consumer->errorString() << std::endl;
            return false;
        }
        consumer->start();
        m_out << (m_settings.destinations.empty() ? "Started DataDrain " : "Started DataSender ") << i << std::endl;
        m_consumers.push_back(std::move(consumer));
    }
    return true;
}

std::unique_ptr<varek::VarekReceiver> RunControl::makeReceiver(int number) const
{
    switch (m_settings.kind) {
    case SourceKind::SlowControl:
        return std::make_unique<varek::VarekScReceiver>(m_settings.sourceAddress, number, m_settings.bufferSize, m_out);
    case SourceKind::Udp:
        return std::make_unique<varek::VarekIpReceiver>(m_settings.sourceAddress, number, m_settings.bufferSize, m_out);
    case SourceKind::PcieDma:
        break;
    }
    return std::make_unique<varek::VarekDmaReceiver>(number, m_settings.bufferSize, m_out, DMA_DESCRIPTOR,
                                                     RESET_ON_START);
}

std::unique_ptr<varek::DataConsumer> RunControl::makeConsumer(std::size_t index) const
{
    varek::VarekReceiver* receiver = m_receivers[index].get();
    if (m_settings.destinations.empty()) {
        return std::make_unique<varek::DataDrain>(receiver, m_out);
    }
    const Destination& destination = m_settings.destinations[index];
    return std::make_unique<varek::DataSender>(destination.host, destination.port, receiver, m_out);
}

void RunControl::supervise()
{
    const std::int64_t stopTick = 2 * static_cast<std::int64_t>(m_settings.duration);
    int tick = 0;
    int idleCountdown = IDLE_LINES_TO_END;
    while (m_running.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(TICK);
        if (tick % 2 == 0) {
            checkBufferFull();
        }
        ++tick;
        bool idle = false;
        if (tick % 2 == 0) {
            idle = printStatus(tick);
            if (!idle) {
                idleCountdown = IDLE_LINES_TO_END;
            }
        }
        if (idle && --idleCountdown == 0) {
            m_running.store(false, std::memory_order_relaxed);
        }
        if (tick >= stopTick) {
            stopReceiversOnce();
        }
    }
}

void RunControl::checkBufferFull()
{
    for (auto& receiver : m_receivers) {
        if (!receiver->bufferFullOccurred()) {
            continue;
        }
        m_out << "## FULL occurred ##" << (receiver->bufferFull() ? " (buffer full)" : "") << std::endl;
        receiver->resetBufferFullOccurred();
        if (m_settings.debug) {
            continue;
        }
        m_stopping = true;
        for (auto& other : m_receivers) {
            if (other != receiver) {
                stopReceiver(*other);
            }
        }
    }
}

bool RunControl::printStatus(int tick)
{
    std::vector<StreamSample> samples;
    samples.reserve(m_receivers.size());
    for (std::size_t i = 0; i < m_receivers.size(); ++i) {
        varek::VarekReceiver& receiver = *m_receivers[i];
        samples.push_back({receiver.id(), receiver.bytesReceived(), m_consumers[i]->bytesHandled(),
                           receiver.bufferFullPercentage(), receiver.bufferWrapCount()});
    }
    const bool idle = m_table.print(m_out, tick / 2, samples, m_stopping, m_settings.bytesToAcquire);
    warnOfKernelDrops(tick / 2);
    return idle;
}

void RunControl::warnOfKernelDrops(int seconds)
{
    for (std::size_t i = 0; i < m_receivers.size(); ++i) {
        const auto* receiver = dynamic_cast<const varek::VarekIpReceiver*>(m_receivers[i].get());
        if (receiver == nullptr) {
            continue;
        }
        const std::uint64_t drops = receiver->loss().kernelDropped;
        if (drops == m_kernelDrops[i] || seconds - m_dropWarnedAt[i] < DROP_WARNING_GAP) {
            continue;
        }
        m_out << "### Warning: stream #" << i << ": the kernel dropped " << drops - m_kernelDrops[i]
              << " datagrams (receive buffer full) by second " << seconds
              << "; raise net.core.rmem_max to avoid losing datagrams" << std::endl;
        m_kernelDrops[i] = drops;
        m_dropWarnedAt[i] = seconds;
    }
}

void RunControl::printLosses()
{
    for (std::size_t i = 0; i < m_receivers.size(); ++i) {
        const auto* receiver = dynamic_cast<const varek::VarekIpReceiver*>(m_receivers[i].get());
        if (receiver == nullptr) {
            continue;
        }
        const varek::VarekIpReceiver::Loss loss = receiver->loss();
        if (!loss.any()) {
            continue;
        }
        m_out << StatusTable::lost(i, loss.kernelDropped, loss.cut, loss.cutBytes, loss.empty, loss.refused) << std::endl;
        if (loss.kernelDropped != 0) {
            m_out << "### Warning: stream #" << i
                  << ": the receive buffer overflowed; raise net.core.rmem_max to avoid losing datagrams" << std::endl;
        }
    }
}

void RunControl::stopReceivers()
{
    for (auto& receiver : m_receivers) {
        stopReceiver(*receiver);
    }
}

void RunControl::stopReceiversOnce()
{
    if (!m_stopping) {
        stopReceivers();
    }
    m_stopping = true;
}

void RunControl::stopReceiver(varek::VarekReceiver& receiver)
{
    guarded([&] { receiver.stop(); });
}

bool RunControl::guarded(const std::function<void()>& step)
{
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        // A card that refuses a request must not take the program down with its DMA running:
        // report it, end the run and let the teardown stop everything in order.
        m_out << "### " << e.what() << std::endl;
    }
    m_cardFailed = true;
    m_running.store(false, std::memory_order_relaxed);
    return false;
}

void RunControl::tearDown()
{
    stopReceivers();
    for (auto& consumer : m_consumers) {
        consumer->stop();
    }
    for (auto& consumer : m_consumers) {
        consumer.reset();
    }
    for (auto& receiver : m_receivers) {
        receiver.reset();
    }
    m_consumers.clear();
    m_receivers.clear();
}

}  // namespace vorqi
