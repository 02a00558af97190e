#pragma once
// What a camera's label is made of.

#include <cstdint>
#include <string>
#include <utility>

class ElectronVideoDevice {
public:
    ElectronVideoDevice(std::string localizedName, std::string uniqueID, std::int32_t transportType)
        : localizedName(std::move(localizedName)), uniqueID(std::move(uniqueID)), transportType(transportType) {}

    std::string localizedName;
    std::string uniqueID;
    std::int32_t transportType; // a four-character code
};
