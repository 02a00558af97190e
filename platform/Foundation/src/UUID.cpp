/*
 * Fills bytes_ with random data, stamps the version and variant bits over it, and prints the
 * result as uppercase hex in 8-4-4-4-12 groups.
 */
#include "Foundation/UUID.h"

#include <sys/random.h>

#include <cstdio>
#include <random>

namespace ns {

UUID::UUID() {
    std::size_t got = 0;
    while (got < bytes_.size()) {
        // The kernel may hand over fewer bytes than asked for, so each round continues at offset
        // got.
        const ssize_t n = ::getrandom(bytes_.data() + got, bytes_.size() - got, 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < bytes_.size()) { // no kernel randomness: still unique enough for folder names
        std::random_device rd;
        for (auto& b : bytes_)
            b = static_cast<std::uint8_t>(rd());
    }
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40); // version 4
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80); // RFC 4122 variant
}

std::string UUID::uuidString() const {
    // 32 digits, four hyphens and the terminator.
    char buf[37];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes_[0],
                  bytes_[1], bytes_[2], bytes_[3], bytes_[4], bytes_[5], bytes_[6], bytes_[7], bytes_[8], bytes_[9],
                  bytes_[10], bytes_[11], bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    return buf;
}

} // namespace ns
