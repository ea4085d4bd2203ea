#pragma once

#include "consumers/DataConsumer.h"

#include <ostream>
#include <string>

namespace varek {

// Consumer that only drains its receiver and counts every byte as handled: the partner of a
// receiver when no destination is given. Same thread contract as DataConsumer.
class DataDrain : public DataConsumer {
public:
    DataDrain(StreamSource* receiver, std::ostream& log);
    ~DataDrain() override;

    int consumerType() override;

protected:
    std::string threadName() const override;
};

}  // namespace varek
