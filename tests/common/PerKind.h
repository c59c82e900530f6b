// One value per module kind, in module order. Unlike a plain array it takes
// no fewer values than there are kinds, so that a table written for eight
// kinds stops compiling when a ninth comes instead of reading 0 for it.
#pragma once

#include <array>
#include <type_traits>

#include "common/ModuleKinds.h"

namespace inkflash::test {

template <typename T>
struct PerKind : std::array<T, kModuleKindCount> {
    constexpr PerKind() : std::array<T, kModuleKindCount>{} {}

    template <typename... Values,
              typename = std::enable_if_t<(std::is_convertible_v<Values, T> && ...)>>
    constexpr PerKind(Values... values)
        : std::array<T, kModuleKindCount>{{static_cast<T>(values)...}} {
        static_assert(sizeof...(Values) == kModuleKindCount, "one value per module kind");
    }
};

}  // namespace inkflash::test
