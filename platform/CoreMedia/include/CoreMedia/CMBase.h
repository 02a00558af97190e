#pragma once
// Scalar types shared by the Core Media headers.

#include <CoreAudioTypes/CoreAudioTypes.h>

using CMItemCount = long;
using CMItemIndex = long;
