/*
 * Formats the periodic status rows and the final totals. print() derives each rate from the
 * difference to the totals stored by the previous call, then replaces them; the formatting
 * functions are static and keep no state. No elapsed time is measured, so the rates hold only if
 * calls come one second apart.
 */
#include "app/StatusTable.h"

#include "pipeline/StatusWords.h"

#include <iomanip>
#include <sstream>

namespace varek::app {

namespace {

constexpr std::uint64_t MEGA = 1000000;
constexpr int HEADER_PERIOD = 20;

// A fresh stream for each row keeps the number format and widths from leaking into the caller's
// stream.
std::ostringstream fixedStream()
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(1);
    return text;
}

// Converts before subtracting, so a total that went down gives a negative rate instead of
// wrapping. From 1000000 to 3500000 bytes gives 2.5.
double perSecond(std::uint64_t now, std::uint64_t before)
{
    return (static_cast<double>(now) - static_cast<double>(before)) / static_cast<double>(MEGA);
}

}  // namespace

StatusTable::StatusTable(std::size_t streams)
    : m_previousReceived(streams, 0)
    , m_previousHandled(streams, 0)
{
}

void StatusTable::print(std::ostream& out, int seconds, const std::vector<StreamSample>& samples)
{
    // A stream seen for the first time starts from 0, so its first rate covers everything received
    // so far.
    if (samples.size() > m_previousReceived.size()) {
        m_previousReceived.resize(samples.size(), 0);
        m_previousHandled.resize(samples.size(), 0);
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const StreamSample& sample = samples[i];
        const double receivedRate = perSecond(sample.received, m_previousReceived[i]);
        const double sentRate = perSecond(sample.handled, m_previousHandled[i]);
        m_previousReceived[i] = sample.received;
        m_previousHandled[i] = sample.handled;
        // The test on i prints the header once per call rather than once per stream.
        if (i == 0 && seconds % HEADER_PERIOD == 1) {
            for (const auto& line : header()) {
                out << line << std::endl;
            }
        }
        out << row(seconds, sample, receivedRate, sentRate) << std::endl;
    }
}

std::vector<std::string> StatusTable::header()
{
    return {std::string(" Secs | Port | Recvd[MB/s] | Sent[MB/s] | ") + "Tot[(M)B] | Sent[(M)B] | Buf[%]| Wrap ",
            std::string("------|------|-------------|------------|-") + "----------|-----------|-------|------"};
}

// The widths follow the columns of header(), so change both together. They are minimums: a longer
// value shifts the rest of its row.
std::string StatusTable::row(int seconds, const StreamSample& sample, double receivedRate, double sentRate)
{
    auto text = fixedStream();
    text << std::setw(5) << seconds << "  " << std::setw(5) << sample.port << "   " << std::setw(9) << receivedRate
         << "   " << std::setw(10) << sentRate << "   " << std::setw(11) << megabytes(sample.received) << "   "
         << std::setw(9) << megabytes(sample.handled) << "  " << std::setw(5) << sample.bufferPercent << "    "
         << std::setw(4) << sample.wraps;
    return text.str();
}

std::string StatusTable::megabytes(std::uint64_t bytes)
{
    return megabytesText(bytes);
}

std::string StatusTable::totals(std::size_t index, std::uint64_t received, std::uint64_t handled)
{
    // Integer division rounds down, so 1999999 bytes show as 1 MB beside the exact count.
    std::ostringstream text;
    text << "-> Totals #" << index << ": "
         << "Recvd " << received / MEGA << " MB "
         << "(" << received << " B), "
         << "Sent " << handled / MEGA << " MB "
         << "(" << handled << " B)";
    return text.str();
}

}  // namespace varek::app
