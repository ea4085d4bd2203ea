#include "DataDrain.h"

#include "VarekReceiver.h"

#include <string>

namespace varek {

namespace {

constexpr int DRAIN_CONSUMER_TYPE = 0;

}  // namespace

DataDrain::DataDrain(VarekReceiver* receiver, std::ostream& log)
    : DataConsumer(receiver, log)
{
    m_name = "DataDrain";
    if (m_receiver != nullptr) {
        m_name += std::to_string(m_receiver->id());
    }
}

DataDrain::~DataDrain()
{
    DataConsumer::stop();
}

int DataDrain::consumerType()
{
    return DRAIN_CONSUMER_TYPE;
}

std::string DataDrain::threadName() const
{
    return "drain" + std::to_string(m_receiver->id());
}

}  // namespace varek
