/*
 * Supplies a thread body that moves no bytes: run() sleeps a millisecond at a time until m_running
 * is false, while starting and the rest of stopping are left to the base class.
 */
#include "receivers/VarekScReceiver.h"

#include <chrono>
#include <thread>

namespace varek {

namespace {

constexpr auto IDLE_PERIOD = std::chrono::microseconds(1000);

const char* suffixForPort(int port)
{
    switch (port) {
    case 0:
        return "-BOT";
    case 1:
        return "-TOP";
    default:
        return "-STREAM";
    }
}

}  // namespace

VarekScReceiver::VarekScReceiver(std::string host, int port, unsigned long bufferSize, std::ostream& log)
    : VarekReceiver(bufferSize, port, log)
{
    m_name = std::string("VarekScReceiver") + suffixForPort(port);
    if (m_running) {
        m_log << m_name << " @ " << host << ":" << port << std::endl;
    }
}

VarekScReceiver::~VarekScReceiver()
{
    // The qualified call goes straight to the base's stop, so destruction adds no STOP line to the
    // log.
    VarekReceiver::stop();
}

void VarekScReceiver::start()
{
    VarekReceiver::start();
}

void VarekScReceiver::stop()
{
    m_log << "STOP\n";
    VarekReceiver::stop();
}

void VarekScReceiver::run()
{
    while (m_running) {
        std::this_thread::sleep_for(IDLE_PERIOD);
    }
}

}  // namespace varek
