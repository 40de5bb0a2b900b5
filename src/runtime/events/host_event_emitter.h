#pragma once
// Where named UI events leave the runtime: the web API's broadcast to every browser socket implements it,
// the runtime's host adapter calls it. Kept here, below both, so either side can hold it.
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::runtime::events {

class HostEventEmitter {
 public:
  virtual ~HostEventEmitter() = default;
  // Publishes one UI event: its name ("streaming:delta") and its payload object.
  virtual Status emit(std::string name, nlohmann::json payload) = 0;
};

}  // namespace tarvo::runtime::events
