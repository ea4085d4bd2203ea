#include "emu/EmuConfig.h"

#include <cstdlib>
#include <sstream>

namespace emu {

namespace {

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void readNumber(const char* name, uint64_t& target) {
  if (const char* value = variable(name)) {
    target = std::strtoull(value, nullptr, 0);
  }
}

template <typename T>
void readSmall(const char* name, T& target) {
  uint64_t value = static_cast<uint64_t>(target);
  readNumber(name, value);
  target = static_cast<T>(value);
}

}  // namespace

uint64_t EmuConfig::tagWord(const std::string& text) {
  uint64_t word = 0;
  for (size_t i = 0; i < text.size() && i < 8; ++i) {
    word |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
  }
  return word;
}

EmuConfig EmuConfig::fromEnvironment() {
  EmuConfig config;
  readSmall("VORQI_EMU_DEVICES", config.devices);
  if (config.devices < 0 || config.devices > EMU_MAX_DEVICES) {
    config.devices = EMU_MAX_DEVICES;
  }
  if (const char* list = variable("VORQI_EMU_ENDPOINTS")) {
    std::istringstream items(list);
    std::string item;
    for (int i = 0; i < EMU_MAX_DEVICES && std::getline(items, item, ','); ++i) {
      config.endpoints[i] = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 0));
    }
  }
  if (const char* cmem = variable("VORQI_EMU_CMEM")) {
    config.cmemPresent = std::strtol(cmem, nullptr, 0) != 0;
  }
  readNumber("VORQI_EMU_CMEM_CAPACITY", config.cmemCapacity);
  readSmall("VORQI_EMU_TLP_EXPONENT", config.tlpExponent);
  readNumber("VORQI_EMU_REGMAP_VERSION", config.regMapVersion);
  readNumber("VORQI_EMU_CARD_TYPE", config.cardType);
  if (const char* tag = variable("VORQI_EMU_GIT_TAG")) {
    config.gitTag = tagWord(tag);
  }
  readNumber("VORQI_EMU_GIT_COMMIT_NUMBER", config.gitCommitNumber);
  readNumber("VORQI_EMU_TIMESTAMP", config.boardIdTimestamp);
  readNumber("VORQI_EMU_NUMBER_OF_ENDPOINTS", config.numberOfEndpoints);
  readNumber("VORQI_EMU_DMA_RATE", config.dmaRate);
  readNumber("VORQI_EMU_DMA_BYTES", config.dmaBytes);
  readSmall("VORQI_EMU_DMA_IRQ", config.dmaIrq);
  if (const char* polled = variable("VORQI_EMU_BAR0_POLLED")) {
    config.bar0Polled = std::strtol(polled, nullptr, 0) != 0;
  }
  if (const char* state = variable("VORQI_EMU_STATE")) {
    config.stateFile = state;
  }
  if (const char* faults = variable("VORQI_EMU_FAIL")) {
    config.faults = faults;
  }
  return config;
}

}  // namespace emu
