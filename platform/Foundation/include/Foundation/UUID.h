#pragma once
// Random (version 4) UUIDs.

#include <array>
#include <cstdint>
#include <string>

namespace ns {

class UUID {
public:
    UUID(); // a fresh random UUID
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Upper-case, hyphenated: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool operator==(const UUID&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_;
};

} // namespace ns
