// The fixed values both ends of the remote-control protocol must share: the HKDF info texts and
// the associated-data labels of the two directions. A phone client has to use exactly these
// bytes (README, "Phone developers"). Changing any of them breaks every paired phone.
#pragma once

#include <string_view>

namespace ovik::remote {

// HKDF-Expand info inputs, 17 ASCII bytes each.
inline constexpr std::string_view kInfoPhoneToDesktop = "ovik-remote-p2d-1";
inline constexpr std::string_view kInfoDesktopToPhone = "ovik-remote-d2p-1";
static_assert(kInfoPhoneToDesktop.size() == 17 && kInfoDesktopToPhone.size() == 17);

// AES-GCM associated data of each box, 3 ASCII bytes each.
inline constexpr std::string_view kLabelPhoneToDesktop = "p2d";
inline constexpr std::string_view kLabelDesktopToPhone = "d2p";
static_assert(kLabelPhoneToDesktop.size() == 3 && kLabelDesktopToPhone.size() == 3);

// Reject reasons ("why" of a reject frame).
inline constexpr std::string_view kWhyExpired = "expired";
inline constexpr std::string_view kWhyRemoved = "removed";
inline constexpr std::string_view kWhyBadKey = "bad key";

}  // namespace ovik::remote
