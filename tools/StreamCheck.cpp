/*
 * Checks a received counter stream against a running position, the next byte expected. Each
 * datagram is compared at that position first, and on a mismatch it is located by its own content
 * and counted as a gap, as late or as corrupt. Trains are cut into datagrams and take the same
 * path. The verdict and the summary line are both derived from the totals gathered on the way.
 */
#include "tools/StreamCheck.h"

#include "tools/CounterPattern.h"

#include <algorithm>
#include <cstdio>

namespace varek::tools {

StreamCheck::StreamCheck(std::uint64_t start, std::uint64_t maxDatagram)
    : m_maxDatagram(maxDatagram)
{
    m_totals.next = start;
}

void StreamCheck::feed(std::span<const std::byte> datagram)
{
    if (datagram.empty()) {
        ++m_totals.empty;
        return;
    }
    const std::uint64_t size = datagram.size();
    // The minimum starts at 0, which would win every comparison, so the first datagram sets it
    // outright.
    m_totals.minDatagram = m_totals.datagrams == 0 ? size : std::min(m_totals.minDatagram, size);
    m_totals.maxDatagram = std::max(m_totals.maxDatagram, size);
    ++m_totals.datagrams;
    m_totals.bytes += size;
    if (m_maxDatagram != 0 && size > m_maxDatagram) {
        ++m_totals.oversize;
    }
    if (CounterPattern::matches(m_totals.next, datagram)) {
        m_totals.next += size;
        return;
    }
    const auto found = CounterPattern::locate(datagram);
    if (!found) {
        // Content that cannot be located is taken to fill its expected place, so the next intact
        // datagram still matches.
        ++m_totals.corrupt;
        m_totals.next += size;
        return;
    }
    // With 800 expected and 800 bytes found at 1600, 800 bytes are missing and 2400 comes next.
    if (*found > m_totals.next) {
        ++m_totals.gaps;
        m_totals.missing += *found - m_totals.next;
        m_totals.next = *found + size;
        return;
    }
    // A late or repeated datagram must not move the position back. It does not reduce the missing
    // count either.
    ++m_totals.reordered;
    m_totals.next = std::max(m_totals.next, *found + size);
}

void StreamCheck::feedTrain(std::span<const std::byte> train, std::size_t segment)
{
    if (segment == 0 || train.size() <= segment) {
        feed(train);
        return;
    }
    // A train of 2500 bytes with segment 1000 is fed as 1000, 1000 and 500.
    for (std::size_t at = 0; at < train.size(); at += segment) {
        feed(train.subspan(at, std::min(segment, train.size() - at)));
    }
}

bool StreamCheck::clean() const
{
    return m_totals.gaps == 0 && m_totals.reordered == 0 && m_totals.corrupt == 0 && m_totals.oversize == 0;
}

bool StreamCheck::passed(bool haveExpected, std::uint64_t expected) const
{
    if (!clean()) {
        return false;
    }
    return haveExpected ? m_totals.bytes == expected : m_totals.bytes > 0;
}

std::string StreamCheck::summary(bool haveExpected, std::uint64_t expected, double seconds) const
{
    const double rate = seconds > 0.0 ? static_cast<double>(m_totals.bytes) / seconds / 1e6 : 0.0;
    char line[512];
    std::snprintf(line, sizeof line,
                  "summary datagrams=%llu bytes=%llu empty=%llu gaps=%llu missing=%llu reordered=%llu "
                  "corrupt=%llu oversize=%llu min_datagram=%llu max_datagram=%llu next=%llu seconds=%.3f "
                  "rate_mbps=%.1f verdict=%s",
                  static_cast<unsigned long long>(m_totals.datagrams), static_cast<unsigned long long>(m_totals.bytes),
                  static_cast<unsigned long long>(m_totals.empty), static_cast<unsigned long long>(m_totals.gaps),
                  static_cast<unsigned long long>(m_totals.missing),
                  static_cast<unsigned long long>(m_totals.reordered),
                  static_cast<unsigned long long>(m_totals.corrupt), static_cast<unsigned long long>(m_totals.oversize),
                  static_cast<unsigned long long>(m_totals.minDatagram),
                  static_cast<unsigned long long>(m_totals.maxDatagram), static_cast<unsigned long long>(m_totals.next),
                  seconds, rate, passed(haveExpected, expected) ? "PASS" : "FAIL");
    return line;
}

}  // namespace varek::tools
