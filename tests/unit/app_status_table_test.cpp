// Status lines: the (M)B form, column widths, the header every 20 seconds, rates and the idle rule.

#include "pipeline/LostLine.h"
#include "app/StatusTable.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using varek::app::StatusTable;
using varek::app::StreamSample;

// The tests here compare formatted status text with literal strings, from single numbers and rows
// up to whole printed tables and the lines about lost data. StatusTable::print writes to a string
// stream, and this helper cuts the text into lines so that rows and headers can be counted and
// indexed; a final newline adds no empty line. A table remembers the samples of its previous
// print, so the tests of headers and rates depend on the order of their print calls.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Below 1000000 the plain byte count is shown; from there on it is decimal megabytes with one
// digit after the point, so 1234567 gives 1.2. The point is what tells the two units apart.
TEST(AppStatusTable, MegabyteForm)
{
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0"}, {999999, "999999"}, {1000000, "1.0"}, {1234567, "1.2"}, {2500000000ULL, "2500.0"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(StatusTable::megabytes(bytes), text) << bytes;
    }
}

// Widths are minimums: the six digits of second 123456 overflow the five-character column and push
// the rest of the row right by one, but no digit is cut.
TEST(AppStatusTable, RowColumnsAndWidths)
{
    const StreamSample sample{8192, 1234567, 999, 37, 2};
    EXPECT_EQ(StatusTable::row(3, sample, 12.34, 4.5),
              "    3   8192        12.3          4.5           1.2         999     37       2");
    const StreamSample wide{65535, 123456789012ULL, 98765432100ULL, 100, 12345};
    EXPECT_EQ(StatusTable::row(123456, wide, 1234567.0, 0.0),
              "123456  65535   1234567.0          0.0      123456.8     98765.4    100    12345");
}

TEST(AppStatusTable, HeaderLines)
{
    EXPECT_EQ(
        StatusTable::header(),
        (std::vector<std::string>{" Secs | Port | Recvd[MB/s] | Sent[MB/s] | Tot[(M)B] | Sent[(M)B] | Buf[%]| Wrap ",
                                  "------|------|-------------|------------|-----------|-----------|-------|------"}));
}

TEST(AppStatusTable, HeaderBeforeFirstRowOfSecondsOneTwentyOneFortyOne)
{
    StatusTable table(3);
    std::ostringstream out;
    const std::vector<StreamSample> samples(3);
    for (int second = 1; second <= 45; ++second) {
        table.print(out, second, samples);
    }
    const auto lines = splitLines(out.str());
    // 45 prints of 3 rows make 135 lines, and three headers of 2 lines each bring that to 141.
    ASSERT_EQ(lines.size(), 45u * 3 + 3 * 2);
    std::vector<int> headerSeconds;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == StatusTable::header()[0]) {
            // Keeps the two lookups after the header line inside the vector.
            ASSERT_LT(i + 2, lines.size());
            EXPECT_EQ(lines[i + 1], StatusTable::header()[1]);
            // The first row after a header tells when it was printed: its first five characters
            // are the seconds, and stoi skips the padding.
            headerSeconds.push_back(std::stoi(lines[i + 2].substr(0, 5)));
        }
    }
    EXPECT_EQ(headerSeconds, (std::vector<int>{1, 21, 41}));
}

TEST(AppStatusTable, RatesAreDifferencesSincePreviousLineForEveryStream)
{
    constexpr std::size_t streams = 10;
    StatusTable table(streams);
    std::vector<StreamSample> samples(streams);
    std::ostringstream first;
    // This print only sets the baseline of zero bytes for second 2; its text is not examined.
    table.print(first, 2, samples);
    // In the one second since the baseline the last stream gains 5500000 bytes received and
    // 3000000 sent, hence the rates 5.5 and 3.0 below.
    samples[9] = {9, 5500000, 3000000, 0, 0};
    std::ostringstream second;
    table.print(second, 3, samples);
    const auto lines = splitLines(second.str());
    // Only rows are expected, as second 3 is not due for a header.
    ASSERT_EQ(lines.size(), streams);
    EXPECT_EQ(lines[9], StatusTable::row(3, samples[9], 5.5, 3.0));
    EXPECT_EQ(lines[0], StatusTable::row(3, samples[0], 0.0, 0.0));
}

// Megabytes are cut off, not rounded: 2500000 bytes read as 2 MB and 999999 as 0 MB, with the
// exact count beside them.
TEST(AppStatusTable, TotalsLine)
{
    EXPECT_EQ(StatusTable::totals(0, 2500000, 2400000), "-> Totals #0: Recvd 2 MB (2500000 B), Sent 2 MB (2400000 B)");
    EXPECT_EQ(StatusTable::totals(12, 999999, 0), "-> Totals #12: Recvd 0 MB (999999 B), Sent 0 MB (0 B)");
}

// A part whose count is zero is left out along with its comma. The byte figure belongs to the cut
// datagrams and appears only with them.
TEST(AppStatusTable, LostLineNamesOnlyWhatWasLost)
{
    EXPECT_EQ(varek::lostLine(0, 1234, 5, 2210, 1, 0),
              "-> Lost #0: 1234 datagrams dropped by the kernel (receive buffer full), 5 cut to 16384 bytes (2210 B), "
              "1 empty");
    EXPECT_EQ(varek::lostLine(3, 7, 0, 0, 0, 0), "-> Lost #3: 7 datagrams dropped by the kernel (receive buffer full)");
    EXPECT_EQ(varek::lostLine(1, 0, 2, 3617, 0, 0), "-> Lost #1: 2 cut to 16384 bytes (3617 B)");
    EXPECT_EQ(varek::lostLine(2, 0, 0, 0, 4, 0), "-> Lost #2: 4 empty");
    EXPECT_EQ(varek::lostLine(4, 9, 0, 0, 0, 12),
              "-> Lost #4: 9 datagrams dropped by the kernel (receive buffer full), 12 refused by the full ring");
}

// A drop the kernel counts may have been a coalesced train: once trains were read, the line counts
// trains and bounds the datagrams; until then it reads as it always has.
TEST(AppStatusTable, LostLineBoundsTheDatagramsOfDroppedTrains)
{
    // The upper bound is drops times longest train: 19838 * 8 = 158704 and 3 * 64 = 192. A longest
    // train of 0 or 1 keeps the datagram wording, and without kernel drops trains are not
    // mentioned.
    const struct {
        std::uint64_t kernelDropped;
        std::uint64_t cut;
        std::uint64_t longestTrain;
        const char* line;
    } cases[] = {
        {7, 0, 0, "-> Lost #0: 7 datagrams dropped by the kernel (receive buffer full)"},
        {7, 0, 1, "-> Lost #0: 7 datagrams dropped by the kernel (receive buffer full)"},
        {19838, 0, 8,
         "-> Lost #0: 19838 trains dropped by the kernel (receive buffer full; up to 158704 datagrams at up to 8 per "
         "train)"},
        {3, 2, 64,
         "-> Lost #0: 3 trains dropped by the kernel (receive buffer full; up to 192 datagrams at up to 64 per train), "
         "2 cut to 16384 bytes (3617 B)"},
        {0, 2, 8, "-> Lost #0: 2 cut to 16384 bytes (3617 B)"},
    };
    for (const auto& c : cases) {
        // The 3617 bytes are passed only for rows with cut datagrams, which matches the figure in
        // their expected lines.
        EXPECT_EQ(varek::lostLine(0, c.kernelDropped, c.cut, c.cut == 0 ? 0 : 3617, 0, 0, c.longestTrain), c.line);
    }
}

}  // namespace
