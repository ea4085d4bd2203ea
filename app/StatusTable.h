#pragma once
// The once-per-second status lines and the totals lines of a run, with the previous totals each
// rate is measured against (one entry per stream, for any number of streams). Main thread only.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace varek::app {

struct StreamSample {
    int port = 0;
    std::uint64_t received = 0;
    std::uint64_t handled = 0;
    std::uint64_t bufferPercent = 0;
    int wraps = 0;
};

class StatusTable {
public:
    explicit StatusTable(std::size_t streams);

    // Prints the lines of one second (the header first at seconds 1, 21, 41, ...) and remembers
    // the totals the next second's rates are measured against.
    void print(std::ostream& out, int seconds, const std::vector<StreamSample>& samples);

    static std::vector<std::string> header();
    static std::string row(int seconds, const StreamSample& sample, double receivedRate, double sentRate);
    // A byte count up to 999999 as an integer, from 1000000 on as megabytes with one decimal.
    static std::string megabytes(std::uint64_t bytes);
    static std::string totals(std::size_t index, std::uint64_t received, std::uint64_t handled);

private:
    std::vector<std::uint64_t> m_previousReceived;
    std::vector<std::uint64_t> m_previousHandled;
};

}  // namespace varek::app
