#include "Acquisition.h"

#include "DataDrain.h"
#include "DataSender.h"
#include "FileWriter.h"
#include "PipelineCheck.h"
#include "VarekDmaReceiver.h"
#include "VarekIpReceiver.h"
#include "VarekReceiver.h"

#include <cstdio>
#include <ctime>

namespace vorqid {

namespace {

constexpr int DMA_DESCRIPTOR = 0;
constexpr bool RESET_ON_START = true;
constexpr std::uint64_t MEBIBYTE = 1048576;

std::string utcStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    return text;
}

double wallClockSeconds()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

}  // namespace

Acquisition::Acquisition(varek::rpc::PipelineConfig config, varek::rpc::RunProperties run,
                         std::filesystem::path dataRoot, LogHub& hub)
    : m_config(std::move(config))
    , m_run(std::move(run))
    , m_dataRoot(std::move(dataRoot))
    , m_hub(hub)
    , m_log(hub)
{
}

Acquisition::~Acquisition()
{
    finish();
}

bool Acquisition::start()
{
    m_started = std::chrono::steady_clock::now();
    m_startDate = utcStamp();
    m_log << "Run " << m_run.run_no() << " starting (" << m_config.streams_size() << " streams, "
          << (m_run.daq_secs() == 0 ? std::string("until stopped") : std::to_string(m_run.daq_secs()) + " s") << ")"
          << std::endl;
    m_streams.resize(m_config.streams_size());
    for (std::size_t i = 0; i < m_streams.size(); ++i) {
        if (!startReceiver(i)) {
            finish();
            return false;
        }
    }
    for (std::size_t i = 0; i < m_streams.size(); ++i) {
        if (!startConsumer(i)) {
            finish();
            return false;
        }
    }
    return true;
}

bool Acquisition::fail(const std::string& text)
{
    m_error = text;
    m_log << "### " << text << std::endl;
    return false;
}

bool Acquisition::startReceiver(std::size_t index)
{
    Stream& stream = m_streams[index];
    const varek::rpc::Receiver& configured = m_config.streams(static_cast<int>(index)).receiver();
    stream.receiverLog = std::make_unique<LogStream>(m_hub);
    const std::uint64_t bytes = ringBytes(configured.buffer_size());
    if (configured.source_case() == varek::rpc::Receiver::kPciChannel) {
        stream.receiver = std::make_unique<varek::VarekDmaReceiver>(
            static_cast<int>(configured.pci_channel()), bytes, *stream.receiverLog, DMA_DESCRIPTOR, RESET_ON_START);
    } else {
        stream.receiver = std::make_unique<varek::VarekIpReceiver>(configured.xgbe_address().host(),
                                                                   static_cast<int>(configured.xgbe_address().port()),
                                                                   bytes, *stream.receiverLog);
    }
    if (stream.receiver->hasError()) {
        return fail(stream.receiver->errorString());
    }
    stream.receiver->start();
    stream.receiver->setUseInterrupt(false);
    stream.receiver->setBytesToDaq(0);
    m_log << "Started VAREK receiver " << index << " (buffersize=" << stream.receiver->bufferSize() / MEBIBYTE << "MiB)"
          << std::endl;
    return true;
}

bool Acquisition::startConsumer(std::size_t index)
{
    Stream& stream = m_streams[index];
    stream.consumerLog = std::make_unique<LogStream>(m_hub);
    std::string kind;
    stream.consumer = makeConsumer(index, kind);
    if (!stream.consumer) {
        return fail(kind);
    }
    if (stream.consumer->hasError()) {
        return fail(stream.consumer->errorString());
    }
    stream.consumer->start();
    m_log << "Started " << kind << " " << index << std::endl;
    return true;
}

std::unique_ptr<varek::DataConsumer> Acquisition::makeConsumer(std::size_t index, std::string& kind)
{
    Stream& stream = m_streams[index];
    const varek::rpc::Stream& configured = m_config.streams(static_cast<int>(index));
    if (configured.consumers().empty()) {
        kind = "DataDrain";
        return std::make_unique<varek::DataDrain>(stream.receiver.get(), *stream.consumerLog);
    }
    const varek::rpc::Consumer& consumer = configured.consumers(0);
    if (consumer.has_udp_address()) {
        kind = "DataSender";
        return std::make_unique<varek::DataSender>(consumer.udp_address().host(),
                                                   static_cast<int>(consumer.udp_address().port()),
                                                   stream.receiver.get(), *stream.consumerLog);
    }
    const varek::rpc::FileDestination& file = consumer.file_destination();
    // Resolved again: the directories may have changed since the configuration was checked.
    const auto target = resolveFileTarget(file.basename(), m_dataRoot);
    if (!target) {
        kind = "streams[" + std::to_string(index) + "]: \"" + file.basename() + "\" is no longer inside the data root";
        return nullptr;
    }
    kind = "FileWriter";
    varek::FileWriter::Settings settings;
    settings.directory = target->directory;
    settings.prefix = filePrefix(target->name, file.no_date(), index);
    settings.maxFileSize = file.max_file_size() != 0 ? file.max_file_size() : varek::FileWriter::DEFAULT_MAX_FILE_SIZE;
    settings.maxWrite = file.max_chunk_size();
    settings.index = static_cast<int>(index);
    auto writer = std::make_unique<varek::FileWriter>(settings, stream.receiver.get(), *stream.consumerLog);
    stream.writer = writer.get();
    return writer;
}

std::string Acquisition::filePrefix(const std::string& name, bool noDate, std::size_t index) const
{
    char run[32];
    std::snprintf(run, sizeof run, "_run%06u_s%zu", m_run.run_no(), index);
    return name + (noDate ? "" : "_" + m_startDate) + run;
}

double Acquisition::runtime() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
}

varek::rpc::DaqStatus Acquisition::status() const
{
    varek::rpc::DaqStatus status;
    status.set_stopping(m_stopping);
    status.set_ts(wallClockSeconds());
    status.set_runtime(runtime());
    for (const Stream& stream : m_streams) {
        varek::rpc::StreamStats* stats = status.add_stream_stats();
        stats->set_received(stream.receiver ? stream.receiver->bytesReceived() : 0);
        if (!stream.consumer) {
            continue;
        }
        varek::rpc::ConsumerStats* consumer = stats->add_consumer_stats();
        consumer->set_consumed(stream.consumer->bytesHandled());
        consumer->set_userdataqueue_count(static_cast<std::uint32_t>(stream.consumer->queueUserCount()));
        if (stream.writer != nullptr) {
            for (const std::string& path : stream.writer->artifacts()) {
                consumer->add_artifacts(path);
            }
            // The status has no field for it: a failed recording says so after its files.
            const std::string error = stream.writer->writeError();
            if (!error.empty()) {
                consumer->add_artifacts("### " + error);
            }
        }
    }
    return status;
}

std::uint64_t Acquisition::progress() const
{
    std::uint64_t sum = 0;
    for (const Stream& stream : m_streams) {
        sum += stream.receiver ? stream.receiver->bytesReceived() : 0;
        sum += stream.consumer ? stream.consumer->bytesHandled() + stream.consumer->bytesFlushed() : 0;
    }
    return sum;
}

void Acquisition::checkBufferFull()
{
    for (Stream& stream : m_streams) {
        if (!stream.receiver || !stream.receiver->bufferFullOccurred()) {
            continue;
        }
        m_log << "## FULL occurred ##" << (stream.receiver->bufferFull() ? " (buffer full)" : "") << std::endl;
        stream.receiver->resetBufferFullOccurred();
        m_stopping = true;
        for (Stream& other : m_streams) {
            if (other.receiver && other.receiver != stream.receiver) {
                other.receiver->stop();
            }
        }
    }
}

void Acquisition::stopReceivers()
{
    m_stopping = true;
    for (Stream& stream : m_streams) {
        if (stream.receiver) {
            stream.receiver->stop();
        }
    }
}

varek::rpc::DaqStatus Acquisition::finish()
{
    if (m_streams.empty()) {
        return status();
    }
    stopReceivers();
    for (Stream& stream : m_streams) {
        if (stream.consumer) {
            stream.consumer->stop();
        }
    }
    varek::rpc::DaqStatus final = status();
    for (Stream& stream : m_streams) {
        stream.writer = nullptr;
        stream.consumer.reset();
    }
    for (Stream& stream : m_streams) {
        stream.receiver.reset();
    }
    m_log << "Run " << m_run.run_no() << " stopped" << std::endl;
    m_streams.clear();
    return final;
}

bool Acquisition::insertUserData(std::size_t stream, const std::string& json)
{
    if (stream >= m_streams.size() || !m_streams[stream].consumer) {
        return false;
    }
    varek::UserData data{json};
    return m_streams[stream].consumer->queueUserData(data);
}

}  // namespace vorqid
