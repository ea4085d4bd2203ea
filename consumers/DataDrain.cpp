#include "consumers/DataDrain.h"


#include <string>

namespace varek {

namespace {

constexpr int DRAIN_CONSUMER_TYPE = 0;

}  // namespace

DataDrain::DataDrain(StreamSource* receiver, std::ostream& log)
    : DataConsumer(receiver, log)
{
    m_name = "DataDrain";
    if (m_stream != nullptr) {
        m_name += std::to_string(m_stream->id());
    }
}

DataDrain::~DataDrain()
{
    // Joins the thread while the object is still a complete DataDrain.
    DataConsumer::stop();
}

int DataDrain::consumerType()
{
    return DRAIN_CONSUMER_TYPE;
}

std::string DataDrain::threadName() const
{
    return "drain" + std::to_string(m_stream->id());
}

}  // namespace varek
